// korvel.dat changed behind the program's back while acknowledged events wait in it for the
// automation software: whatever was done to the file, its folders or its links, the file at the
// path holds every waiting event again at once (no frame needs to arrive first), and after
// kill -9 or the close the next start forwards them all.
#include "e2e_support.h"

#include <sys/mman.h>

namespace {

using namespace e2e;

constexpr int Half = 150;
// Where a cut leaves the first slots whole: the events stored after them are gone from the file.
constexpr off_t Cut_At = 4 + 80 * 100;

class Store_Changes_E2E : public Korvel_E2E {
protected:
    // The lines that say a store file was found changed and written again from memory.
    int Restore_Lines() {
        int n = 0;
        for (const std::string &l : Log_Lines())
            n += l.find("File " + Dat()) != std::string::npos && l.find("written again from memory") != std::string::npos;
        return n;
    }

    // A start with the automation software there: it gets every waiting event.
    void Restart_And_Expect_Forwarded(int count) {
        Start_Korvel();
        Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port_)});
        EXPECT_TRUE(Wait_For([&] { return static_cast<int>(peer_->Lines().size()) >= count; }, 30000))
            << peer_->Lines().size() << " of " << count << " forwarded";
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        EXPECT_EQ(static_cast<size_t>(count), peer_->Lines().size());
    }

    // The output is a TCP server nobody connects to: acknowledged events wait in the store.
    void Start_With_Events_Waiting() {
        out_port_ = Free_Tcp_Port();
        Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port_), "", 0);
        Start_Korvel();
        Wait_For_Receiver();
    }

    int out_port_ = 0;
};

enum class TLayout { Plain, Linked_Settings_Folder, Linked_File };
enum class TEnd { Kill_Once_Kept, Term_At_Once };

// The paths a case works on: the test's root, the settings folder, korvel.dat.
struct Paths {
    std::string root, folder, dat;
};

void Copy(const std::string &folder) { fs::copy(folder, folder + ".copy", fs::copy_options::recursive); }
void Swap(const std::string &folder) {
    fs::rename(folder, folder + ".old");
    fs::rename(folder + ".copy", folder);
}
void Cut(const Paths &p) { ASSERT_EQ(0, truncate(p.dat.c_str(), Cut_At)); }

struct Change_Case {
    const char *name;
    TLayout layout;
    // Made after the first half of the events (an older copy), and the change after the second.
    void (*before)(const Paths &);
    void (*act)(const Paths &);
    TEnd end;
};

const Change_Case Cases[] = {
    {"Cut_Then_Killed", TLayout::Plain, nullptr, Cut, TEnd::Kill_Once_Kept},
    {"Cut_Then_Ended_At_Once", TLayout::Plain, nullptr, Cut, TEnd::Term_At_Once},
    {"Cut_And_Grown_Back", TLayout::Plain, nullptr,
     [](const Paths &p) {
         Cut(p);
         ASSERT_EQ(0, truncate(p.dat.c_str(), Event_Block_Image_Size));
     },
     TEnd::Kill_Once_Kept},
    {"Older_Copy_Renamed_Over", TLayout::Plain, [](const Paths &p) { fs::copy_file(p.dat, p.dat + ".older"); },
     [](const Paths &p) { fs::rename(p.dat + ".older", p.dat); }, TEnd::Kill_Once_Kept},
    {"Older_Copy_Copied_Over", TLayout::Plain, [](const Paths &p) { fs::copy_file(p.dat, p.dat + ".older"); },
     [](const Paths &p) { ASSERT_EQ(0, std::system(("cp '" + p.dat + ".older' '" + p.dat + "'").c_str())); },
     TEnd::Kill_Once_Kept},
    {"Fresh_Copy_Renamed_Over", TLayout::Plain, nullptr,
     [](const Paths &p) {
         Write_File(p.dat + ".fresh", std::vector<char>(Event_Block_Image_Size, 0));
         fs::rename(p.dat + ".fresh", p.dat);
     },
     TEnd::Kill_Once_Kept},
    // No change is reported for writes through a mapping: the close writes the whole store anyway.
    {"Written_Through_Another_Mapping_Then_Ended", TLayout::Plain, nullptr,
     [](const Paths &p) {
         const int fd = open(p.dat.c_str(), O_RDWR);
         ASSERT_GE(fd, 0);
         void *map = mmap(nullptr, Event_Block_Image_Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(MAP_FAILED, map);
         std::memset(static_cast<char *>(map) + Cut_At, 0, Event_Block_Image_Size - Cut_At);
         munmap(map, Event_Block_Image_Size);
         close(fd);
     },
     TEnd::Term_At_Once},
    {"Folder_Swapped_With_An_Older_Copy", TLayout::Plain, [](const Paths &p) { Copy(p.folder); },
     [](const Paths &p) { Swap(p.folder); }, TEnd::Kill_Once_Kept},
    {"Parent_Swapped_With_An_Older_Copy", TLayout::Plain, [](const Paths &p) { Copy(p.root + "/data"); },
     [](const Paths &p) { Swap(p.root + "/data"); }, TEnd::Kill_Once_Kept},
    {"Folder_Above_A_Linked_Settings_Folder_Swapped", TLayout::Linked_Settings_Folder,
     [](const Paths &p) { Copy(p.root + "/real"); }, [](const Paths &p) { Swap(p.root + "/real"); },
     TEnd::Kill_Once_Kept},
    {"Linked_File_Target_Folder_Swapped", TLayout::Linked_File,
     [](const Paths &p) { Copy(p.root + "/elsewhere/target"); },
     [](const Paths &p) { Swap(p.root + "/elsewhere/target"); }, TEnd::Kill_Once_Kept},
};

class Store_Change : public Store_Changes_E2E, public ::testing::WithParamInterface<Change_Case> {};

TEST_P(Store_Change, Waiting_Events_Are_Kept_And_Forwarded) {
    const Change_Case &c = GetParam();
    if (c.layout == TLayout::Linked_Settings_Folder) {
        fs::remove_all(root_ + "/data");
        fs::create_directories(root_ + "/real/data/Ravex Korvel");
        fs::create_directory_symlink(root_ + "/real/data", root_ + "/data");
    }
    if (c.layout == TLayout::Linked_File) {
        fs::create_directories(root_ + "/elsewhere/target");
        Write_File(root_ + "/elsewhere/target/korvel.dat", std::vector<char>(Event_Block_Image_Size, 0));
        fs::create_symlink(root_ + "/elsewhere/target/korvel.dat", Dat());
    }
    const Paths paths{root_, settings_.substr(0, settings_.size() - 1), Dat()};
    Start_With_Events_Waiting();
    Send_Frames("1111", Half);
    ASSERT_EQ(Half, Waiting());
    if (c.before) c.before(paths);
    Send_Frames("2222", Half);
    ASSERT_EQ(2 * Half, Waiting());

    // The change comes while no frame arrives: the output thread's last pass over the new
    // records (which writes them once more) is over by then.
    std::this_thread::sleep_for(1s);
    c.act(paths);
    if (c.end == TEnd::Kill_Once_Kept) {
        // Found and answered without a frame to store: the file holds them all again.
        EXPECT_TRUE(Wait_For([&] { return Waiting() == 2 * Half; }, 30000)) << Waiting() << " waiting in the file";
        EXPECT_TRUE(Wait_For([&] { return Restore_Lines() >= 1; }, 30000));
        EXPECT_EQ(128 + SIGKILL, korvel_->Stop(SIGKILL));
        EXPECT_EQ(1, Restore_Lines()) << "said once";
    } else {
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    }
    EXPECT_EQ(2 * Half, Waiting());
    Restart_And_Expect_Forwarded(2 * Half);
}

INSTANTIATE_TEST_SUITE_P(Cases, Store_Change, ::testing::ValuesIn(Cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A korvel.dat cut while the program was not running: the whole records it still holds are
// loaded and forwarded, and the file itself is kept aside under a dated name.
TEST_F(Store_Changes_E2E, A_Store_Cut_While_Stopped_Gives_Its_Whole_Records_To_The_Next_Start) {
    Start_With_Events_Waiting();
    Send_Frames("1111", Half);
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    ASSERT_EQ(0, truncate(Dat().c_str(), Cut_At + 40));
    int intact = 0;
    {
        std::ifstream f(Dat(), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
        for (uint32_t i = 0; Event_Slot_File_Offset(i) + sizeof(TDC9_Event) <= bytes.size(); ++i) {
            TDC9_Event e;
            std::memcpy(&e, bytes.data() + Event_Slot_File_Offset(i), sizeof e);
            intact += e.Status == Evt_Stored && Field_Text(e.Event_Code) != "NULL";
        }
    }
    ASSERT_GT(intact, 50);
    ASSERT_LT(intact, Half);

    Restart_And_Expect_Forwarded(intact);
    int kept_aside = 0;
    for (const auto &entry : fs::directory_iterator(settings_))
        kept_aside += entry.path().filename().string().rfind("korvel.dat.", 0) == 0;
    EXPECT_EQ(1, kept_aside);
}

} // namespace
