#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <regex>
#include <sys/resource.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "app/event_store.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace {

namespace fs = std::filesystem;

// A write right after a change to a store path may still meet the file as it was: the watch sees
// the change a moment later (and then makes the file whole from memory where it has an image).
void Settle() { ASSERT_TRUE(Wait_Until(platform::Kept_Files_Watch_Idle, 30000)); }

// Loads korvel.dat into store as the start does: the text the start logs (a note, or the failure).
std::string Load_Text(TEvent_Store &store) {
    const platform::TSys_Result<std::string> loaded = store.Load();
    return loaded.Ok() ? loaded.Value : loaded.Message;
}

std::vector<char> Bytes_Of(const TReceiver_Settings &s) {
    const char *p = reinterpret_cast<const char *>(&s);
    return std::vector<char>(p, p + sizeof s);
}

// ---- korvel.cfg -------------------------------------------------------------------------

enum class Cfg_Start { Missing, Empty, Mark_1601, Sized, Unopenable };

struct Cfg_Case {
    const char *name;
    Cfg_Start start;
    // Sized: the file holds the first size bytes of a saved record (mark 1601), 'x' after 256.
    size_t size = 0;
    // What the load says after "Settings file <path>" (red), or nothing.
    const char *said = "";
};

void PrintTo(const Cfg_Case &c, std::ostream *os) { *os << c.name; }

class Settings_File : public ::testing::TestWithParam<Cfg_Case> {};

TEST_P(Settings_File, Loads_Or_Creates_As_The_Rules_Say) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.cfg");
    TReceiver_Settings custom;
    Set_Default_Settings(custom);
    custom.DC9_Port = 1234;
    custom.Format_Mark = 1601;
    std::vector<char> original;
    const Cfg_Case &c = GetParam();

    switch (c.start) {
    case Cfg_Start::Missing: break;
    case Cfg_Start::Empty: original = {}; Write_File(path, original); break;
    case Cfg_Start::Mark_1601: original = Bytes_Of(custom); Write_File(path, original); break;
    case Cfg_Start::Sized:
        original = Bytes_Of(custom);
        original.resize(c.size, 'x');
        Write_File(path, original);
        break;
    case Cfg_Start::Unopenable: fs::create_directory(path); break;
    }

    TReceiver_Settings s;
    std::memset(&s, 0xEE, sizeof s);
    const platform::TStatus loaded = Load_Settings_File(path, s);
    const std::string error = loaded.Message;
    if (c.start == Cfg_Start::Unopenable) {
        EXPECT_EQ("Settings file " + path + " cannot be read (Is a directory): every setting is zero, and settings cannot be saved.",
                  error);
        EXPECT_EQ(EISDIR, loaded.Error);
    } else if (*c.said != '\0') {
        // Said in red: settings were lost.
        EXPECT_EQ("Settings file " + path + c.said, error);
        EXPECT_FALSE(loaded.Ok());
    } else {
        EXPECT_EQ("", error);
        EXPECT_TRUE(loaded.Ok());
    }

    TReceiver_Settings expected{};
    switch (c.start) {
    case Cfg_Start::Missing: {
        Set_Default_Settings(expected);
        EXPECT_EQ(Bytes_Of(expected), Read_File(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        break;
    }
    case Cfg_Start::Empty:
        expected.Format_Mark = 1602;
        EXPECT_EQ(Bytes_Of(expected), Read_File(path));
        break;
    case Cfg_Start::Mark_1601:
        expected = custom;
        EXPECT_EQ(original, Read_File(path)) << "the file must not be written";
        break;
    case Cfg_Start::Sized:
        // The delivered bytes fill the record from its start; a mark left 0 is written back.
        std::memcpy(&expected, &custom, std::min(c.size, sizeof expected));
        if (expected.Format_Mark == 0) {
            expected.Format_Mark = 1602;
            EXPECT_EQ(Bytes_Of(expected), Read_File(path));
        } else {
            EXPECT_EQ(original, Read_File(path)) << "the file must not be written";
        }
        break;
    case Cfg_Start::Unopenable:
        EXPECT_TRUE(fs::is_directory(path));
        break;
    }
    EXPECT_EQ(Bytes_Of(expected), Bytes_Of(s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Settings_File,
    ::testing::Values(
        Cfg_Case{"Missing", Cfg_Start::Missing},
        // An empty file is what a crash right after the create leaves: no first start.
        Cfg_Case{"Empty", Cfg_Start::Empty, 0,
                 " is empty (0 bytes, not 256): every setting was set to zero, not to the defaults; the settings "
                 "were written back as 256 bytes at the start of the file."},
        Cfg_Case{"Mark_1601", Cfg_Start::Mark_1601},
        Cfg_Case{"Short_10", Cfg_Start::Sized, 10,
                 " is 10 bytes long, not 256: the settings after its first 10 bytes were set to zero; the settings "
                 "were written back as 256 bytes at the start of the file."},
        Cfg_Case{"Short_100", Cfg_Start::Sized, 100,
                 " is 100 bytes long, not 256: the settings after its first 100 bytes were set to zero; the file was "
                 "left as it is."},
        Cfg_Case{"Short_255", Cfg_Start::Sized, 255,
                 " is 255 bytes long, not 256: the settings after its first 255 bytes were set to zero; the file was "
                 "left as it is."},
        Cfg_Case{"Exact_256", Cfg_Start::Sized, 256},
        Cfg_Case{"Long_257", Cfg_Start::Sized, 257,
                 " is 257 bytes long, not 256: its first 256 bytes were taken and the rest ignored; the file was left "
                 "as it is."},
        Cfg_Case{"Long_300", Cfg_Start::Sized, 300,
                 " is 300 bytes long, not 256: its first 256 bytes were taken and the rest ignored; the file was left "
                 "as it is."},
        Cfg_Case{"Unopenable", Cfg_Start::Unopenable}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Settings_Defaults, Are_The_Documented_Values) {
    TReceiver_Settings s;
    Set_Default_Settings(s);
    EXPECT_EQ(0, s.DC9_Port_Enable);
    EXPECT_EQ(7777u, uint32_t{s.DC9_Port});
    EXPECT_EQ(30u, uint32_t{s.DC9_Conn_Timeout});
    EXPECT_EQ(AES_Off, s.DC9_AES_Mode);
    for (uint8_t b : s.DC9_Encoding_Key) EXPECT_EQ(0, b);
    EXPECT_EQ(Mon_Port_Closed, s.Mon_Port_Mode);
    EXPECT_EQ(TCP_Server, s.Mon_TCP_Role);
    EXPECT_EQ(9999u, uint32_t{s.Mon_Port});
    EXPECT_EQ(1, s.Test_Rec_Nr);
    EXPECT_STREQ("127.0.0.1", s.Out_IP);
    EXPECT_STREQ("", s.COM_Nr);
    EXPECT_EQ(9600u, uint32_t{s.COM_Baud});
    EXPECT_EQ(30u, uint32_t{s.Test_Heartbeat_Period});
    EXPECT_EQ(0, s.Report_Format);
    EXPECT_EQ(0, s.Time_Synch);
    EXPECT_EQ(1602u, uint32_t{s.Format_Mark});
    EXPECT_EQ(0, s.Start_In_Background);
}

// ---- korvel.dat and latevn.dat size checks --------------------------------------------------

struct Store_Case {
    const char *name;
    bool events;            // korvel.dat, else latevn.dat
    long long start_size;   // -1: missing, -2: unopenable (a folder)
    bool recreated;
};

void PrintTo(const Store_Case &c, std::ostream *os) { *os << c.name; }

class Store_File : public ::testing::TestWithParam<Store_Case> {};

// The dated copies of path kept beside it ("<path>.<date>..."), sorted.
std::vector<std::string> Kept_Copies(const std::string &path) {
    std::vector<std::string> kept;
    for (const auto &entry : fs::directory_iterator(fs::path(path).parent_path())) {
        const std::string name = entry.path().string();
        if (name.size() > path.size() && name.compare(0, path.size() + 1, path + ".") == 0) kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

TEST_P(Store_File, Size_Check_Recreates_And_Reports) {
    const Store_Case &c = GetParam();
    Temp_Dir dir;
    const std::string path = dir.Path(c.events ? "korvel.dat" : "latevn.dat");
    const size_t expected_size = c.events ? 327684 : 880000;
    std::vector<char> junk;
    if (c.start_size == -2) {
        fs::create_directory(path);
    } else if (c.start_size >= 0) {
        junk.resize(static_cast<size_t>(c.start_size));
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7 + 1);
        Write_File(path, junk);
    }

    std::string error = "stale";
    bool red = true;
    TEvent_Store store(path);
    auto &block = store.Event_Block;
    auto table = std::make_unique<TDC9_Object[]>(Object_Count);
    if (c.events) {
        error = Load_Text(store);
        red = !store.Load_Result().Ok();
    } else {
        const platform::TStatus loaded = Load_Object_Table(path, table.get());
        error = loaded.Message;
        red = !loaded.Ok();
    }

    if (c.start_size == -2) {
        // Said in red instead of starting empty in silence; nothing is written there.
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ("File " + path + " is not a regular file: nothing can be stored in it.", error);
        EXPECT_TRUE(red);
        return;
    }
    EXPECT_FALSE(red);
    EXPECT_EQ(expected_size, fs::file_size(path));
    const std::vector<std::string> kept = Kept_Copies(path);
    // What the damaged file still held whole is loaded and written into the new file: the
    // header (write index) and every whole record present.
    const size_t first = c.events ? 4 : 0, record = c.events ? 80 : 88;
    size_t whole = 0;
    std::vector<char> expected(expected_size, 0);
    if (c.recreated && static_cast<size_t>(c.start_size) >= first) {
        whole = (std::min(static_cast<size_t>(c.start_size), expected_size) - first) / record;
        std::copy(junk.begin(), junk.begin() + static_cast<long>(first + whole * record), expected.begin());
    }
    // Every status byte of the pattern is 0x?D: stored, both final marks, not on disk, a byte the
    // program never writes there. The load sets each whole record's to 0x?F (refused) in the file
    // too, and says so.
    const size_t records = c.recreated ? whole : c.start_size > 0 ? Event_Slot_Count : 0;
    std::string repaired;
    if (c.events && records > 0) {
        for (size_t i = 0; i < whole; ++i) expected[first + i * record] |= Evt_On_Disk;
        repaired = " File " + path + " held " + std::to_string(records) + (records == 1 ? " record" : " records") +
                   " in a state the program does not leave, found at start: " + std::to_string(records) +
                   (records == 1 ? " was" : " were") + " set to refused.";
    }
    if (c.recreated) {
        // The old file stays beside the new one, byte for byte, under a dated name.
        ASSERT_EQ(1u, kept.size());
        EXPECT_TRUE(std::regex_match(kept[0], std::regex(".*\\.dat\\.\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d")))
            << kept[0];
        EXPECT_EQ(junk, Read_File(kept[0]));
        const std::string created =
            whole == 0   ? "new file created"
            : whole == 1 ? "new file created with the 1 whole record found in it"
                         : "new file created with the " + std::to_string(whole) + " whole records found in it";
        EXPECT_EQ("File " + path + " size (" + std::to_string(c.start_size) + "->" + std::to_string(expected_size) +
                      ") error, " + created + ". The old file is kept as " + kept[0] + "." + repaired,
                  error);
    } else {
        EXPECT_EQ(repaired.empty() ? "" : repaired.substr(1), error);
        EXPECT_TRUE(kept.empty());
    }
    if (c.recreated || c.start_size == -1) {
        EXPECT_EQ(expected, Read_File(path));
        if (c.events) {
            uint32_t index = 0;
            std::memcpy(&index, expected.data(), 4);
            EXPECT_EQ(index % 4096, block->Write_Index);
            EXPECT_EQ(0, std::memcmp(block->Slots, expected.data() + 4, sizeof block->Slots));
        } else {
            // (The countdowns are restarted at every load.)
            for (size_t i = 0; i < Object_Count; ++i) {
                int64_t time;
                std::memcpy(&time, expected.data() + 88 * i, 8);
                ASSERT_EQ(time, table[i].Rx_Time) << i;
            }
            if (whole > 0) {
                EXPECT_NE(0, table[whole - 1].Rx_Time);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Store_File,
    ::testing::Values(Store_Case{"Events_Missing", true, -1, false}, Store_Case{"Events_100_Bytes", true, 100, true},
                      Store_Case{"Events_Empty", true, 0, true}, Store_Case{"Events_Oversized", true, 327685, true},
                      Store_Case{"Events_Cut_In_A_Slot", true, 4 + 80 * 2048 + 41, true},
                      Store_Case{"Events_Cut_In_The_Index", true, 3, true},
                      Store_Case{"Events_Exact_Random", true, 327684, false},
                      Store_Case{"Events_Unopenable", true, -2, false},
                      Store_Case{"Objects_Missing", false, -1, false}, Store_Case{"Objects_Empty", false, 0, true},
                      Store_Case{"Objects_One_Short", false, 879999, true},
                      Store_Case{"Objects_Exact_Random", false, 880000, false},
                      Store_Case{"Objects_Unopenable", false, -2, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Store_File_Kept, Each_Wrong_Size_Start_Keeps_Its_Own_Copy) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    TEvent_Store store(path);
    std::string error;
    for (char fill : {'a', 'b'}) { // within one second: the second copy gets a name of its own
        Write_File(path, std::vector<char>(3000 * 80, fill));
        error = Load_Text(store);
        EXPECT_NE(std::string::npos, error.find(". The old file is kept as ")) << error;
    }
    std::vector<std::string> kept = Kept_Copies(path);
    ASSERT_EQ(2u, kept.size());
    std::vector<std::vector<char>> contents{Read_File(kept[0]), Read_File(kept[1])};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(std::vector<char>(3000 * 80, 'a'), contents[0]);
    EXPECT_EQ(std::vector<char>(3000 * 80, 'b'), contents[1]);
    EXPECT_EQ(327684u, fs::file_size(path));
}

// A disk that cannot hold a store file, made by a file size limit below the store's size.
class Small_Disk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_));
        previous_ = signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
        rlimit small = saved_;
        small.rlim_cur = 100000;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

TEST_F(Small_Disk, A_Store_File_That_Does_Not_Fit_Is_Reported_And_Not_Left_Short) {
    struct Case { const char *name; bool events; long long start_size; };
    for (Case c : {Case{"korvel.dat missing", true, -1}, Case{"latevn.dat missing", false, -1},
                   Case{"korvel.dat of 100 bytes", true, 100}}) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        const std::string path = dir.Path(c.events ? "korvel.dat" : "latevn.dat");
        const std::string size = c.events ? "327684" : "880000";
        if (c.start_size >= 0) Write_File(path, std::vector<char>(static_cast<size_t>(c.start_size), 'x'));
        std::string error;
        TEvent_Store store(path);
        auto table = std::make_unique<TDC9_Object[]>(Object_Count);
        if (c.events) error = Load_Text(store);
        else error = Load_Object_Table(path, table.get()).Message;
        EXPECT_FALSE(fs::exists(path)); // no short file for the next start to take for a damaged one
        const std::string cannot = "could not be created (" + size + " bytes): File too large.";
        if (c.start_size < 0) {
            EXPECT_EQ("File " + path + " " + cannot, error);
        } else {
            std::vector<std::string> kept = Kept_Copies(path);
            ASSERT_EQ(1u, kept.size());
            EXPECT_EQ(std::vector<char>(100, 'x'), Read_File(kept[0]));
            EXPECT_EQ("File " + path + " size (100->" + size + ") error, the old file is kept as " + kept[0] +
                          "; a new file " + cannot,
                      error);
        }
    }
}

// ---- Storing an accepted event --------------------------------------------------------------

TDC9_Event Accepted_Record(const char *account) {
    TDC9_Event rec{};
    rec.Status = Evt_Stored;
    std::strcpy(rec.Account, account);
    std::strcpy(rec.Event_Code, "1130");
    rec.Rx_Time = 1700000000;
    return rec;
}

TEST(Store_Event, Record_And_Index_Are_On_Disk_And_Then_In_Memory) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    TEvent_Store store(path);
    auto &block = store.Event_Block;
    std::string error = Load_Text(store);
    block->Write_Index = 4095;
    for (const char *account : {"AAAA", "BBBB"}) ASSERT_EQ(0, store.Store_Event(Accepted_Record(account)).Error);

    // 4095 wraps to 0 in memory and on disk.
    EXPECT_EQ(1u, block->Write_Index);
    EXPECT_STREQ("AAAA", block->Slots[4095].Account);
    EXPECT_EQ(Evt_Stored, Evt_Status(block->Slots[0]));
    std::vector<char> file = Read_File(path);
    ASSERT_EQ(327684u, file.size());
    uint32_t disk_index;
    std::memcpy(&disk_index, file.data(), 4);
    EXPECT_EQ(1u, disk_index);
    EXPECT_EQ(0, std::memcmp(file.data() + 4 + 80 * 4095, &block->Slots[4095], 80));
    EXPECT_EQ(0, std::memcmp(file.data() + 4, &block->Slots[0], 80));

    // What the next start loads is what was stored: status 1, to be written again and forwarded.
    TEvent_Store reloaded_store(path);
    auto &reloaded = reloaded_store.Event_Block;
    error = Load_Text(reloaded_store);
    EXPECT_EQ("", error);
    EXPECT_EQ(0, std::memcmp(reloaded.get(), block.get(), sizeof(TEvent_Block)));
}

TEST(Store_Event, A_File_That_Cannot_Be_Written_Leaves_The_Store_Unchanged) {
    struct Case { const char *name; int error; };
    for (Case c : {Case{"in a missing folder", ENOENT}, Case{"a folder", EISDIR}, Case{"read-only", EACCES},
                   Case{"a link to a device", ENOTSUP}}) {
        SCOPED_TRACE(c.name);
        if (c.error == EACCES && geteuid() == 0) continue; // root writes read-only files anyway
        Temp_Dir dir;
        const std::string path = c.error == ENOENT ? dir.Path("gone/korvel.dat") : dir.Path("korvel.dat");
        if (c.error == EISDIR) fs::create_directory(path);
        // A device takes every byte and keeps none: no store, so no acknowledgement.
        if (c.error == ENOTSUP) fs::create_symlink("/dev/null", path);
        if (c.error == EACCES) {
            Write_File(path, std::vector<char>(327684, 0));
            fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
        }
        TEvent_Store store(path);
        store.Event_Block = std::make_unique<TEvent_Block>();
        auto &block = store.Event_Block;
        block->Write_Index = 7;
        EXPECT_EQ(c.error, store.Store_Event(Accepted_Record("1234")).Error);
        EXPECT_EQ(7u, block->Write_Index);
        EXPECT_EQ(0, Evt_Status(block->Slots[7]));
    }
}

// The account of a slot of the korvel.dat image in file; "?" when the file is not whole.
std::string Account_On_Disk(const std::string &file, uint32_t slot) {
    std::vector<char> bytes = Read_File(file);
    return bytes.size() == 327684 ? std::string(bytes.data() + 4 + 80 * slot + 15) : std::string("?");
}

// korvel.dat's descriptor is kept open between stores: a file replaced at the path gets the whole
// store and the next record, a deleted one is made again from memory before the next record.
TEST(Store_Event, Follows_The_File_At_The_Path_When_It_Is_Replaced_Or_Deleted) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    const std::string aside = dir.Path("korvel.old");
    TEvent_Store store(path);
    auto &block = store.Event_Block;
    std::string error = Load_Text(store);
    ASSERT_EQ(0, store.Store_Event(Accepted_Record("AAAA")).Error);
    fs::rename(path, aside);
    Write_File(path, std::vector<char>(327684, 0));
    Settle();
    ASSERT_EQ(0, store.Store_Event(Accepted_Record("BBBB")).Error);
    EXPECT_EQ("BBBB", Account_On_Disk(path, 1));
    EXPECT_EQ("AAAA", Account_On_Disk(path, 0)) << "the new file gets the whole store from memory";
    EXPECT_EQ("", Account_On_Disk(aside, 1));
    EXPECT_EQ("AAAA", Account_On_Disk(aside, 0));

    fs::remove(path);
    Settle();
    EXPECT_EQ(0, store.Store_Event(Accepted_Record("CCCC")).Error);
    EXPECT_EQ(3u, block->Write_Index);
    for (const char *account : {"AAAA", "BBBB", "CCCC"})
        EXPECT_EQ(account, Account_On_Disk(path, static_cast<uint32_t>(account[0] - 'A')));
    EXPECT_EQ("", Account_On_Disk(aside, 2));
}

// The writes of one message look at the paths once; the next message looks again and finds a
// file replaced in between.
TEST(Store_Event, Each_Message_Looks_At_The_Path_Again) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    TEvent_Store store(path);
    auto &block = store.Event_Block;
    std::string error = Load_Text(store);
    for (const char *account : {"AAAA", "BBBB", "CCCC"}) {
        SCOPED_TRACE(account);
        {
            const TStore_Paths_Look one_look;
            ASSERT_EQ(0, store.Store_Event(Accepted_Record(account)).Error);
        }
        const uint32_t slot = (block->Write_Index + 4095) % 4096;
        std::vector<char> file = Read_File(path);
        ASSERT_EQ(327684u, file.size());
        EXPECT_EQ(std::string(account), std::string(file.data() + 4 + 80 * slot + 15));
        fs::remove(path);
        Write_File(path, std::vector<char>(327684, 0));
        Settle();
    }
}

// The stores write through a mapping of the file where it reaches. A file cut short or grown
// behind the program's back gets the whole store from memory before the next record (else the
// next start takes it for damaged and every waiting event is lost), and that is told once; a
// file made write-only still gets each record where a write call would put it.
TEST(Store_Event, A_File_Changed_In_Place_Is_Made_Whole_From_Memory_First) {
    struct Case { const char *name; off_t size; bool write_only; bool restored; };
    const Case cases[] = {
        {"cut to nothing", 0, false, true},
        {"cut before the slots", 4 + 80 * 1 - 10, false, true},
        {"cut to half", 327684 / 2, false, true},
        {"grown", 327684 * 2, false, true},
        {"write-only", 327684, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        const std::string path = dir.Path("korvel.dat");
        std::vector<std::string> told;
        Store_File_Report = [&](const std::string &text, TColor) { told.push_back(text); };
        TEvent_Store store(path);
        auto &block = store.Event_Block;
        std::string error = Load_Text(store);
        ASSERT_EQ(0, store.Store_Event(Accepted_Record("AAAA")).Error);
        ASSERT_EQ(0, truncate(path.c_str(), c.size));
        if (c.write_only) fs::permissions(path, fs::perms::owner_write, fs::perm_options::replace);
        Settle();
        ASSERT_EQ(0, store.Store_Event(Accepted_Record("BBBB")).Error);
        ASSERT_EQ(0, store.Store_Event(Accepted_Record("CCCC")).Error);
        Store_File_Report = nullptr;
        if (c.write_only) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::vector<char> file = Read_File(path);
        ASSERT_EQ(327684u, file.size());
        uint32_t disk_index;
        std::memcpy(&disk_index, file.data(), 4);
        EXPECT_EQ(3u, disk_index);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(0, std::memcmp(file.data() + 4 + 80 * i, &block->Slots[i], 80)) << i;
        if (c.restored) {
            ASSERT_EQ(1u, told.size());
            EXPECT_EQ("File " + path + " size (" + std::to_string(c.size) +
                          "->327684) changed while running: the whole store was written again from memory.",
                      told[0]);
        } else {
            EXPECT_TRUE(told.empty());
        }
        // The next start finds every record.
        TEvent_Store reloaded_store(path);
        auto &reloaded = reloaded_store.Event_Block;
        error = Load_Text(reloaded_store);
        EXPECT_EQ("", error);
        EXPECT_EQ(0, std::memcmp(reloaded.get(), block.get(), sizeof(TEvent_Block)));
    }
}

// Without a watch (the user's inotify watches used up) nothing reports a change of the path, so
// it is looked at before every write: a file deleted or replaced after the first writes is seen
// (a deleted one is made again from memory).
TEST(Store_Event, Without_Watches_Every_Write_Looks_At_The_Path) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    const std::string aside = dir.Path("korvel.old");
    TEvent_Store store(path);
    auto &block = store.Event_Block;
    std::string error = Load_Text(store);
    Store_Watch_Add = [](int, const char *, uint32_t) { return platform::TSys_Result<int>{-1, ENOSPC}; };
    for (const char *account : {"AAAA", "BBBB", "CCCC"}) ASSERT_EQ(0, store.Store_Event(Accepted_Record(account)).Error);

    fs::rename(path, aside);
    Write_File(path, std::vector<char>(327684, 0));
    const int replaced = store.Store_Event(Accepted_Record("DDDD")).Error;
    fs::remove(path);
    const int deleted = store.Store_Event(Accepted_Record("EEEE")).Error;
    Store_Watch_Add = platform::Sys_Inotify_Add_Watch;

    EXPECT_EQ(0, replaced);
    EXPECT_EQ("", Account_On_Disk(aside, 3)) << "written into the file moved aside";
    EXPECT_EQ(0, deleted);
    EXPECT_EQ(5u, block->Write_Index);
    EXPECT_EQ("AAAA", Account_On_Disk(path, 0));
    EXPECT_EQ("EEEE", Account_On_Disk(path, 4));
}

// A folder above the store's folder renamed, or swapped with a copy, leads the path elsewhere
// with nothing changed in the store's folder itself: writes go where the path now leads.
TEST(Store_Event, A_Folder_Above_Renamed_Or_Swapped_Leads_The_Writes_Where_The_Path_Now_Leads) {
    struct Case { const char *name; bool copy_back; };
    for (const Case c : {Case{"moved away", false}, Case{"swapped with a copy", true}}) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        const std::string home = dir.Path("data");
        fs::create_directories(home + "/Ravex Korvel");
        const std::string path = home + "/Ravex Korvel/korvel.dat";
        TEvent_Store store(path);
        auto &block = store.Event_Block;
        std::string error = Load_Text(store);
        ASSERT_EQ(0, store.Store_Event(Accepted_Record("AAAA")).Error);
        ASSERT_EQ(0, store.Store_Event(Accepted_Record("BBBB")).Error);

        fs::rename(home, dir.Path("data.old"));
        if (c.copy_back) fs::copy(dir.Path("data.old"), home, fs::copy_options::recursive);
        Settle();
        const int result = store.Store_Event(Accepted_Record("CCCC")).Error;

        const std::string old_path = dir.Path("data.old") + "/Ravex Korvel/korvel.dat";
        EXPECT_EQ("", std::string(Read_File(old_path).data() + 4 + 80 * 2 + 15)) << "written into the renamed folder";
        if (c.copy_back) {
            EXPECT_EQ(0, result);
            std::vector<char> file = Read_File(path);
            ASSERT_EQ(327684u, file.size());
            EXPECT_EQ("CCCC", std::string(file.data() + 4 + 80 * 2 + 15));
        } else {
            EXPECT_EQ(ENOENT, result);
            EXPECT_EQ(2u, block->Write_Index);
        }
    }
}

// The output thread's korvel.dat writes report the failing write's own error (a record torn by a
// short write is not taken for written), and whether the file could be opened at all.
TEST(Write_Events_File, Reports_Its_Own_Error_And_Which_Step_Failed) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    Write_File(path, {});
    constexpr rlim_t Limit = 100; // a file size limit makes a write across it short
    struct Case { const char *name; std::string file; off_t at; size_t size; int error; bool open_failed; };
    const Case cases[] = {
        {"whole", path, 0, 80, 0, false},
        {"short", path, Limit - 40, 80, EFBIG, false},
        {"nothing written", path, Limit, 1, EFBIG, false},
        {"no file", dir.Path("missing.dat"), 0, 80, ENOENT, true},
    };
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    low.rlim_cur = Limit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &low));
    const char bytes[80] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool open_failed = !c.open_failed;
        errno = EINTR; // left over from an earlier call
        TEvent_Store store(c.file);
        EXPECT_EQ(c.error, store.Write_Parts({{bytes, c.size, c.at}}, true, &open_failed).Error);
        EXPECT_EQ(c.open_failed, open_failed);
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
}

TEST(Event_Store, Write_Index_From_File_Is_Taken_Modulo_4096) {
    struct Index_Case { uint32_t stored; uint32_t loaded; };
    for (Index_Case c : {Index_Case{0, 0}, Index_Case{4095, 4095}, Index_Case{4096, 0}, Index_Case{4100, 4},
                         Index_Case{0xFFFFFFFFu, 4095}}) {
        Temp_Dir dir;
        std::vector<char> img(327684, 0);
        std::memcpy(img.data(), &c.stored, 4);
        Write_File(dir.Path("korvel.dat"), img);
        TEvent_Store store(dir.Path("korvel.dat"));
        auto &block = store.Event_Block;
        std::string error = Load_Text(store);
        EXPECT_EQ(c.loaded, block->Write_Index) << "stored " << c.stored;
    }
}

TEST(Event_Store, Slots_Load_From_Packed_File_Offsets) {
    Temp_Dir dir;
    std::vector<char> img(327684, 0);
    uint32_t idx = 4100;
    std::memcpy(img.data(), &idx, 4);
    img[4 + 80 * 3] = 1;                               // slot 3 status
    std::memcpy(img.data() + 4 + 80 * 3 + 15, "1234", 4); // slot 3 account
    img[4 + 80 * 4095 + 32] = 'N';                     // last slot, event code
    Write_File(dir.Path("korvel.dat"), img);
    TEvent_Store store(dir.Path("korvel.dat"));
    auto &block = store.Event_Block;
    std::string error = Load_Text(store);
    EXPECT_EQ(1, Evt_Status(block->Slots[3]));
    EXPECT_STREQ("1234", block->Slots[3].Account);
    EXPECT_EQ('N', block->Slots[4095].Event_Code[0]);

    // The next appends go to slots 4 and 5; 4095 wraps to 0.
    TDC9_Event rec{};
    rec.Status = Evt_Stored;
    std::strcpy(rec.Account, "A1");
    store.Append_Event(rec);
    EXPECT_STREQ("A1", block->Slots[4].Account);
    EXPECT_EQ(5u, block->Write_Index);
    block->Write_Index = 4095;
    store.Append_Event(rec);
    EXPECT_EQ(Evt_Stored, Evt_Status(block->Slots[4095]));
    EXPECT_EQ(0u, block->Write_Index);

    // The image written back has the same packed layout.
    ASSERT_TRUE(TEvent_Store::Write_Event_Store(dir.Path("out.dat"), *block).Ok());
    std::vector<char> out = Read_File(dir.Path("out.dat"));
    ASSERT_EQ(327684u, out.size());
    EXPECT_EQ(0, std::memcmp(out.data() + 4 + 80 * 4 + 15, "A1", 3));
}

// The output thread reads the write index while the receiver appends: once it sees an index,
// the record before it is complete. (A plain write of the index is a data race that a race
// detector reports here.)
TEST(Event_Store, Write_Index_Is_Published_After_Its_Record) {
    TEvent_Store store;
    store.Event_Block = std::make_unique<TEvent_Block>();
    auto &block = store.Event_Block;
    std::memset(block.get(), 0, sizeof *block);
    constexpr uint32_t Appends = Event_Slot_Count - 1; // no slot is refilled
    std::thread receiver([&] {
        TDC9_Event rec{};
        rec.Status = Evt_Stored;
        for (uint32_t i = 0; i < Appends; ++i) store.Append_Event(rec);
    });
    uint32_t seen = 0, torn = 0;
    while (seen < Appends) {
        seen = std::atomic_ref<uint32_t>(block->Write_Index).load(std::memory_order_acquire);
        if (seen > 0 && Evt_Status(block->Slots[seen - 1]) != Evt_Stored) ++torn;
    }
    receiver.join();
    EXPECT_EQ(0u, torn);
}

TEST(Object_Table, Countdowns_Restart_At_Load_And_Flags_Stay) {
    Temp_Dir dir;
    std::vector<char> img(880000, 0);
    auto put = [&](uint32_t i, int64_t t, uint32_t minutes, uint32_t countdown, uint8_t flags) {
        std::memcpy(img.data() + 88 * i, &t, 8);
        img[88 * i + 73] = static_cast<char>(flags);
        std::memcpy(img.data() + 88 * i + 76, &minutes, 4);
        std::memcpy(img.data() + 88 * i + 80, &countdown, 4);
    };
    put(0, 1700000000, 70, 12, Obj_Ping_Lost | Obj_Report_Pending);
    put(1, 1700000001, 6, 999999, 0);
    put(2, 1700000002, 0, 77, 0);
    // Time-outs whose seconds do not fit 32 bits saturate instead of wrapping to a short countdown.
    put(3, 1700000004, 71582788, 5, 0);
    put(4, 1700000005, 71582789, 5, 0);
    put(9999, 1700000003, 0x7FFFFFFF, 1, 0);
    Write_File(dir.Path("latevn.dat"), img);
    auto table = std::make_unique<TDC9_Object[]>(Object_Count);
    Load_Object_Table(dir.Path("latevn.dat"), table.get());
    EXPECT_EQ(4200u, table[0].Ping_Countdown_Sec);
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Obj_Flags(table[0]));
    EXPECT_EQ(360u, table[1].Ping_Countdown_Sec);
    EXPECT_EQ(0u, table[2].Ping_Countdown_Sec);
    EXPECT_EQ(4294967280u, table[3].Ping_Countdown_Sec);
    EXPECT_EQ(UINT32_MAX, table[4].Ping_Countdown_Sec);
    EXPECT_EQ(UINT32_MAX, table[9999].Ping_Countdown_Sec);
}

TEST(Object_Table, Record_Write_Lands_At_Its_Offset_And_Makes_A_Missing_File) {
    Temp_Dir dir;
    const std::string path = dir.Path("latevn.dat");
    Write_File(path, std::vector<char>(880000, 0));
    auto table = std::make_unique<TDC9_Object[]>(Object_Count);
    table[9999].Rx_Time = 42;
    std::strcpy(table[9999].Account, "FFFF");
    TObject_Store objects(table.get());
    objects.Set_Path(path);
    objects.Write_Entry(9999);
    objects.Write_Entry(10000); // outside the table: nothing
    std::vector<char> file = Read_File(path);
    ASSERT_EQ(880000u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data() + 88 * 9999, &table[9999], 88));

    objects.Set_Path(dir.Path("missing.dat"));
    EXPECT_TRUE(objects.Write_Entry(0).Ok());
    file = Read_File(dir.Path("missing.dat"));
    ASSERT_EQ(880000u, file.size()) << "made whole from memory";
    EXPECT_EQ(0, std::memcmp(file.data() + 88 * 9999, &table[9999], 88));
}

// latevn.dat cut short while running gets the whole table from memory before the next entry.
TEST(Object_Table, A_File_Cut_Short_Is_Made_Whole_From_Memory_First) {
    Temp_Dir dir;
    const std::string path = dir.Path("latevn.dat");
    auto table = std::make_unique<TDC9_Object[]>(Object_Count);
    TObject_Store objects(table.get());
    ASSERT_TRUE(objects.Load(path).Ok());
    ASSERT_TRUE(objects.Write_Image().Ok()); // opened, as the start-up opens it
    std::vector<std::string> told;
    Store_File_Report = [&](const std::string &text, TColor) { told.push_back(text); };
    for (uint32_t i = 0; i < 3; ++i) {
        table[i].Rx_Time = 100 + i;
        objects.Write_Entry(i);
    }
    ASSERT_EQ(0, truncate(path.c_str(), 880000 / 2));
    Settle();
    table[3].Rx_Time = 103;
    objects.Write_Entry(3);
    Store_File_Report = nullptr;

    std::vector<char> file = Read_File(path);
    ASSERT_EQ(880000u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), table.get(), 880000));
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ("File " + path + " size (440000->880000) changed while running: the whole store was written again from memory.",
              told[0]);
}

// The object file's descriptor is kept open between writes; what each write does must still be
// what an open of the path at that moment would give.
TEST(Object_Table, Writes_Follow_The_File_At_The_Path_When_It_Is_Deleted_Or_Replaced) {
    Temp_Dir dir;
    const std::string path = dir.Path("latevn.dat");
    const std::string aside = dir.Path("latevn.old");
    auto table = std::make_unique<TDC9_Object[]>(Object_Count);
    TObject_Store objects(table.get());
    objects.Set_Path(path);
    auto write_entry = [&](uint32_t i, int64_t time) {
        table[i].Rx_Time = time;
        objects.Write_Entry(i);
    };
    auto entry_time = [](const std::string &file, uint32_t i) {
        std::vector<char> bytes = Read_File(file);
        int64_t t = -1;
        if (bytes.size() >= 88 * (i + 1)) std::memcpy(&t, bytes.data() + 88 * i, 8);
        return t;
    };
    Write_File(path, std::vector<char>(880000, 0));
    write_entry(1, 11);
    write_entry(2, 12);
    EXPECT_EQ(11, entry_time(path, 1));
    EXPECT_EQ(12, entry_time(path, 2));

    // Replaced: the new file gets the write, the old one (kept elsewhere) does not.
    fs::rename(path, aside);
    Write_File(path, std::vector<char>(880000, 0));
    Settle();
    write_entry(3, 13);
    EXPECT_EQ(13, entry_time(path, 3));
    EXPECT_EQ(11, entry_time(path, 1)) << "the new file gets the whole table from memory";
    EXPECT_EQ(0, entry_time(aside, 3));

    // Deleted: made again from memory, with the write.
    fs::remove(path);
    Settle();
    write_entry(4, 14);
    EXPECT_EQ(14, entry_time(path, 4));
    EXPECT_EQ(11, entry_time(path, 1));
    EXPECT_EQ(0, entry_time(aside, 4));

    // Back again: written.
    Write_File(path, std::vector<char>(880000, 0));
    Settle();
    write_entry(5, 15);
    EXPECT_EQ(15, entry_time(path, 5));

    // The whole-table write shares the descriptor and follows a replacement the same way.
    fs::rename(path, aside);
    Write_File(path, std::vector<char>(880000, 0));
    Settle();
    table[6].Rx_Time = 16;
    EXPECT_TRUE(objects.Write_Image().Ok());
    EXPECT_EQ(16, entry_time(path, 6));
    EXPECT_EQ(0, entry_time(aside, 6));
    fs::remove(path);
    Settle();
    EXPECT_TRUE(objects.Write_Image().Ok());
    EXPECT_EQ(16, entry_time(path, 6));
}

// ---- A store file gone while running ----------------------------------------------------------

struct Told_Line {
    std::string text;
    TColor color;
    bool operator==(const Told_Line &) const = default;
};
void PrintTo(const Told_Line &l, std::ostream *os) { *os << (l.color == clRed ? "red: " : "black: ") << l.text; }

// What the store reporter is told, from any thread.
class Store_Lines {
public:
    Store_Lines() {
        Store_File_Report = [this](const std::string &text, TColor color) {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back({text, color});
        };
    }
    ~Store_Lines() { Store_File_Report = nullptr; }
    std::vector<Told_Line> Lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<Told_Line> lines_;
};

// Either store, loaded and watched as the program does it, with one record or entry in memory.
struct Watched_Store {
    virtual ~Watched_Store() = default;
    virtual std::string Path() = 0;
    virtual std::vector<char> Memory() = 0;
    virtual platform::TStatus Store(const char *account) = 0;
};

struct Watched_Events : Watched_Store {
    explicit Watched_Events(const std::string &path) : store(path) {
        EXPECT_EQ("", Load_Text(store));
        store.Start_Watching();
    }
    ~Watched_Events() override { store.Close_File(); }
    std::string Path() override { return store.File_Name(); }
    std::vector<char> Memory() override {
        std::lock_guard<std::mutex> g(store.Events_File_Lock);
        std::vector<char> image(327684);
        std::memcpy(image.data(), &store.Event_Block->Write_Index, 4);
        std::memcpy(image.data() + 4, store.Event_Block->Slots, 327680);
        return image;
    }
    platform::TStatus Store(const char *account) override { return store.Store_Event(Accepted_Record(account)); }
    TEvent_Store store;
};

struct Watched_Objects : Watched_Store {
    explicit Watched_Objects(const std::string &path) : table(std::make_unique<TDC9_Object[]>(Object_Count)), store(table.get()) {
        EXPECT_TRUE(store.Load(path).Ok());
        store.Watch();
    }
    ~Watched_Objects() override { store.Close(); }
    std::string Path() override { return store.Path(); }
    std::vector<char> Memory() override {
        platform::TMutex_Guard g(store.Lock());
        const char *bytes = reinterpret_cast<const char *>(table.get());
        return std::vector<char>(bytes, bytes + Object_Table_Image_Size);
    }
    platform::TStatus Store(const char *account) override {
        TDC9_Event rec = Accepted_Record(account);
        return platform::Status_Of(store.Update_Object(rec, "", 1700000000));
    }
    std::unique_ptr<TDC9_Object[]> table;
    TObject_Store store;
};

std::unique_ptr<Watched_Store> Watched(bool events, const std::string &folder) {
    if (events) return std::make_unique<Watched_Events>(folder + "/korvel.dat");
    return std::make_unique<Watched_Objects>(folder + "/latevn.dat");
}

// Removed or moved away while running: the file is made again from memory at once, without a
// record of the program's own, and one red line names what happened.
TEST(Store_File_Gone, Is_Made_Again_From_Memory_And_Said_Once) {
    struct Case { const char *name; bool events; bool moved; };
    for (const Case c : {Case{"korvel.dat removed", true, false}, Case{"korvel.dat moved away", true, true},
                         Case{"latevn.dat removed", false, false}, Case{"latevn.dat moved away", false, true}}) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        Store_Lines told;
        std::unique_ptr<Watched_Store> store = Watched(c.events, dir.Root());
        ASSERT_TRUE(store->Store("AAAA").Ok());
        const std::string path = store->Path();
        if (c.moved) fs::rename(path, dir.Path("aside"));
        else fs::remove(path);
        EXPECT_TRUE(Wait_Until([&] { return Read_File(path) == store->Memory(); }));
        ASSERT_TRUE(Wait_Until([&] { return !told.Lines().empty(); }));
        const std::string what = c.moved ? " was moved away" : " was removed";
        EXPECT_EQ((std::vector<Told_Line>{{"File " + path + what + " while running: the whole store was written again from memory.", clRed}}),
                  told.Lines());
        ASSERT_TRUE(store->Store("BBBB").Ok());
        EXPECT_EQ(store->Memory(), Read_File(path));
    }
}

// Where it cannot be made (its folder gone), the records that need it fail, and that is said once
// in red; once it can be made again it is, by the watch's own retry, and that is said in black.
TEST(Store_File_Gone, Cannot_Be_Made_Is_Said_Once_And_Its_End_In_Black) {
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "korvel.dat" : "latevn.dat");
        Temp_Dir dir;
        fs::create_directory(dir.Path("folder"));
        Store_Lines told;
        std::unique_ptr<Watched_Store> store = Watched(events, dir.Path("folder"));
        ASSERT_TRUE(store->Store("AAAA").Ok());
        const std::string path = store->Path();
        fs::rename(dir.Path("folder"), dir.Path("away"));
        Settle();
        EXPECT_EQ(ENOENT, store->Store("BBBB").Error);
        EXPECT_EQ(ENOENT, store->Store("CCCC").Error);
        const std::vector<Told_Line> failed{
            {"File " + path + " was moved away while running and cannot be made again (No such file or directory): it is tried again every 2 s.",
             clRed}};
        EXPECT_EQ(failed, told.Lines());

        fs::create_directory(dir.Path("folder"));
        EXPECT_TRUE(Wait_Until([&] { return Read_File(path) == store->Memory(); }));
        ASSERT_TRUE(Wait_Until([&] { return told.Lines().size() == 2; }));
        EXPECT_EQ((Told_Line{"File " + path + " was made again: the whole store was written again from memory.", clBlack}),
                  told.Lines()[1]);
    }
}

// The close writes both images even where the path holds no file at that moment.
TEST(Store_File_Gone, The_Close_Makes_It_From_Memory) {
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "korvel.dat" : "latevn.dat");
        Temp_Dir dir;
        Store_Lines told;
        std::unique_ptr<Watched_Store> store = Watched(events, dir.Root());
        ASSERT_TRUE(store->Store("AAAA").Ok());
        const std::string path = store->Path();
        const std::vector<char> memory = store->Memory();
        // Without the watch, as at the close.
        if (auto *e = dynamic_cast<Watched_Events *>(store.get())) e->store.Close_File();
        else dynamic_cast<Watched_Objects &>(*store).store.Close();
        fs::remove(path);
        store.reset();
        EXPECT_EQ(memory, Read_File(path));
    }
}

// Missing at start while the folder holds the other files (the program was not started for the
// first time): said in red, and an empty store is made.
TEST(Store_File_Gone, Missing_At_Start_Is_Said_In_Red_Unless_It_Is_The_First_Start) {
    for (const bool expected : {false, true}) {
        SCOPED_TRACE(expected ? "the other files there" : "first start");
        Temp_Dir dir;
        const std::string path = dir.Path("korvel.dat");
        Store_Files_Expected = expected;
        TEvent_Store store(path);
        const platform::TSys_Result<std::string> loaded = store.Load();
        Store_Files_Expected = false;
        EXPECT_EQ(327684u, Read_File(path).size());
        if (expected) {
            EXPECT_EQ(ENOENT, loaded.Error);
            EXPECT_EQ("File " + path + " was missing at start while the settings folder holds the other files: a new empty store was created.",
                      loaded.Message);
        } else {
            EXPECT_TRUE(loaded.Ok());
        }
    }
}

// The Event List's and Object List's wipes with the file removed just before or just after:
// memory and file end empty alike, the file whole.
TEST(Store_File_Gone, Removed_Around_A_Wipe_Ends_Empty_And_Whole) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "removed before the wipe opens it" : "removed right after the wipe");
        Temp_Dir dir;
        Store_Lines told;
        Watched_Events events(dir.Path("korvel.dat"));
        ASSERT_TRUE(events.Store("AAAA").Ok());
        const std::string path = events.Path();
        events.store.Set_Wipe_Pause([&] { if (before) fs::remove(path); }, [] {});
        bool emptied = false;
        EXPECT_TRUE(events.store.Wipe([&](bool e) {
            emptied = e;
            if (!before) fs::remove(path);
        }).Ok());
        EXPECT_TRUE(emptied);
        EXPECT_TRUE(Wait_Until([&] { return Read_File(path) == std::vector<char>(327684, 0); }));
        EXPECT_EQ(std::vector<char>(327684, 0), events.Memory());
        events.store.Set_Wipe_Pause(nullptr, nullptr);

        Watched_Objects objects(dir.Path("latevn.dat"));
        ASSERT_TRUE(objects.Store("AAAA").Ok());
        if (before) fs::remove(objects.Path());
        EXPECT_TRUE(objects.store.Wipe().Ok());
        if (!before) fs::remove(objects.Path());
        EXPECT_TRUE(Wait_Until([&] { return Read_File(objects.Path()) == std::vector<char>(880000, 0); }));
        EXPECT_EQ(std::vector<char>(880000, 0), objects.Memory());
    }
}

// ---- What the start finds in a store file -------------------------------------------------

// A status byte the program never writes into korvel.dat is set, at the load, to the byte it
// stands for, in memory and in the file, and said as found at start: the first look at the
// watched file then finds what memory holds, and says nothing of a change while running.
TEST(Store_File_At_Start, Status_Bytes_The_Program_Does_Not_Leave_Are_Set_At_The_Load) {
    struct Case { uint8_t found; const char *code; uint8_t kept; };
    const Case cases[] = {
        {0, "", 0},
        {Evt_Stored, "1130", Evt_Stored},
        {Evt_Stored | Evt_On_Disk, "1130", Evt_Stored},                      // waits again
        {Evt_Stored | Evt_On_Disk, "NULL", Evt_Stored},                      // a link test stays one
        {Evt_Stored | Evt_Reported, "1130", Evt_Stored | Evt_On_Disk | Evt_Reported},
        {Evt_Stored | Evt_On_Disk | Evt_Reported, "1130", Evt_Stored | Evt_On_Disk | Evt_Reported},
        {Evt_Stored | Evt_Refused, "1130", Evt_Stored | Evt_On_Disk | Evt_Refused},
        {Evt_Stored | Evt_On_Disk | Evt_Refused, "1130", Evt_Stored | Evt_On_Disk | Evt_Refused},
        {Evt_Stored | Evt_Reported | Evt_Refused, "1130", 0x0F},
        {0x13, "1130", 0x11},                                                // waits again
        {Evt_On_Disk, "1130", Evt_On_Disk},                                  // no stored record: as found
        {'x', "1130", 'x'},
    };
    Temp_Dir dir;
    const std::string path = dir.Path("korvel.dat");
    std::vector<char> image(Event_Block_Image_Size, 0);
    const uint32_t index = 7;
    std::memcpy(image.data(), &index, 4);
    for (size_t i = 0; i < std::size(cases); ++i) {
        TDC9_Event e{};
        e.Status = cases[i].found;
        std::strcpy(e.Account, "1234");
        std::strcpy(e.Event_Code, cases[i].code);
        std::memcpy(image.data() + Event_Slot_File_Offset(static_cast<uint32_t>(i)), &e, sizeof e);
    }
    Write_File(path, image);
    Store_Lines told;
    TEvent_Store store(path);
    EXPECT_EQ("File " + path + " held 6 records in a state the program does not leave, found at start: 2 were set to "
              "waiting (to be forwarded again), 1 to stored (link tests, never forwarded), 1 to reported, 2 to refused.",
              Load_Text(store));
    EXPECT_TRUE(store.Load_Result().Ok()); // said in black
    store.Start_Watching();
    Settle();
    const std::vector<char> file = Read_File(path);
    ASSERT_EQ(Event_Block_Image_Size, file.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("status " + std::to_string(cases[i].found) + " " + cases[i].code);
        EXPECT_EQ(cases[i].kept, static_cast<uint8_t>(file[Event_Slot_File_Offset(static_cast<uint32_t>(i))]));
        EXPECT_EQ(cases[i].kept, Evt_Status(store.Event_Block->Slots[i]));
    }
    // Only the status bytes changed.
    for (size_t i = 0; i < std::size(cases); ++i) image[Event_Slot_File_Offset(static_cast<uint32_t>(i))] = static_cast<char>(cases[i].kept);
    EXPECT_EQ(image, file);
    EXPECT_EQ(3u, store.Count_Waiting_Events()); // 1, 3 -> 1, 0x13 -> 0x11
    EXPECT_EQ(std::vector<Told_Line>{}, told.Lines());
    store.Close_File();

    // The next start finds nothing to set.
    TEvent_Store again(path);
    EXPECT_EQ("", Load_Text(again));
}

// A store file that could not be made at start is said by the load, in red; the first look at
// its path (which tries again) says nothing more, and once it is made that is said in black.
TEST(Store_File_At_Start, One_That_Cannot_Be_Made_Is_Said_By_The_Load_And_Its_Making_In_Black) {
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "korvel.dat" : "latevn.dat");
        Temp_Dir dir;
        const std::string path = dir.Path(events ? "korvel.dat" : "latevn.dat");
        // A link into a folder that is not there yet.
        fs::create_symlink(dir.Path("later/store"), path);
        Store_Lines told;
        TEvent_Store event_store(path);
        auto table = std::make_unique<TDC9_Object[]>(Object_Count);
        TObject_Store object_store(table.get());
        const std::string said = events ? Load_Text(event_store) : object_store.Load(path).Message;
        EXPECT_EQ("File " + path + " could not be created (" + (events ? "327684" : "880000") +
                      " bytes): No such file or directory.",
                  said);
        if (events) event_store.Start_Watching();
        else object_store.Watch();
        Settle();
        EXPECT_EQ(std::vector<Told_Line>{}, told.Lines());

        fs::create_directory(dir.Path("later"));
        ASSERT_TRUE(Wait_Until([&] { return !told.Lines().empty(); }, 30000));
        EXPECT_EQ((std::vector<Told_Line>{{"File " + path + " was made again: the whole store was written again from memory.", clBlack}}),
                  told.Lines());
        EXPECT_EQ(events ? Event_Block_Image_Size : Object_Table_Image_Size, Read_File(dir.Path("later/store")).size());
        if (events) event_store.Close_File();
        else object_store.Close();
    }
}

TEST(System_Log_File, Name_Per_Month) {
    struct Name_Case { int year, month; const char *name; };
    for (Name_Case c : {Name_Case{2026, 3, "korvel_2026_03.log"}, Name_Case{2026, 11, "korvel_2026_11.log"},
                        Name_Case{2027, 1, "korvel_2027_01.log"}, Name_Case{2026, 12, "korvel_2026_12.log"}}) {
        EXPECT_EQ(std::string("/x/") + c.name, Log_File_Name_For("/x/", c.year, c.month));
    }
}

TEST(System_Log_File, Lines_Are_Appended_And_A_Removed_File_Comes_Back) {
    Temp_Dir dir;
    const std::string path = dir.Path("korvel_2026_12.log");
    Append_Log_File(path, "one\r\n");
    Append_Log_File(path, "two\r\n");
    std::vector<char> file = Read_File(path);
    EXPECT_EQ("one\r\ntwo\r\n", std::string(file.begin(), file.end()));
    fs::remove(path);
    Append_Log_File(path, "three\r\n");
    file = Read_File(path);
    EXPECT_EQ("three\r\n", std::string(file.begin(), file.end()));
    Append_Log_File(dir.Path("no/such/folder.log"), "x"); // silently nothing
}

} // namespace
