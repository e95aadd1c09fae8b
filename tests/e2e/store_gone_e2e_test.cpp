// A store file taken away from its path while acknowledged events wait for the automation
// software (removed, or moved away): the program makes it again from memory at once, goes on
// answering frames, and after the close or kill -9 the next start forwards every event. Where it
// cannot be made (a folder that may not be written, a full disk), frames stay unanswered only
// until it can.
#include "e2e_support.h"

#include <sys/mount.h>
#include <sys/resource.h>

#include "common/locked_folder.h"

namespace {

using namespace e2e;

constexpr int Waiting_Events = 200;

class Store_Gone_E2E : public Korvel_E2E {
protected:
    std::string Objects() const { return settings_ + "latevn.dat"; }

    // The entries of latevn.dat at the path that hold account; -1 when no whole file is there.
    int Objects_Of(const std::string &account) {
        std::ifstream f(Objects(), std::ios::binary);
        if (!f) return -1;
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        if (image.size() != Object_Table_Image_Size) return -1;
        int n = 0;
        for (uint32_t i = 0; i < Object_Count; ++i) {
            TDC9_Object o;
            std::memcpy(&o, image.data() + sizeof o * i, sizeof o);
            n += Field_Text(o.Account) == account;
        }
        return n;
    }

    // The output is a TCP server nobody connects to: acknowledged events wait in the store.
    void Start_With_Events_Waiting() {
        out_port_ = Free_Tcp_Port();
        Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port_), "", 0);
        Start_Korvel();
        Wait_For_Receiver();
        Send_Frames("1111", Waiting_Events);
        ASSERT_EQ(Waiting_Events, Waiting());
        // The output thread's last pass over the new records is over.
        std::this_thread::sleep_for(1s);
    }

    // A start with the automation software there: it gets every waiting event, and no more.
    void Restart_And_Expect_Forwarded(int count) {
        Start_Korvel();
        Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port_)});
        EXPECT_TRUE(Wait_For([&] { return static_cast<int>(peer_->Lines().size()) >= count; }))
            << peer_->Lines().size() << " of " << count << " forwarded";
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        EXPECT_EQ(static_cast<size_t>(count), peer_->Lines().size());
    }

    int out_port_ = 0;
};

enum class TAct { Remove, Move_Away };

struct Gone_Case {
    const char *name;
    bool events; // korvel.dat, else latevn.dat
    TAct act;
    int end; // SIGTERM or SIGKILL
};

const Gone_Case Cases[] = {
    {"Korvel_Dat_Removed_Then_Ended", true, TAct::Remove, SIGTERM},
    {"Korvel_Dat_Removed_Then_Killed", true, TAct::Remove, SIGKILL},
    {"Korvel_Dat_Moved_Away_Then_Ended", true, TAct::Move_Away, SIGTERM},
    {"Korvel_Dat_Moved_Away_Then_Killed", true, TAct::Move_Away, SIGKILL},
    {"Latevn_Dat_Removed_Then_Ended", false, TAct::Remove, SIGTERM},
    {"Latevn_Dat_Removed_Then_Killed", false, TAct::Remove, SIGKILL},
    {"Latevn_Dat_Moved_Away_Then_Ended", false, TAct::Move_Away, SIGTERM},
    {"Latevn_Dat_Moved_Away_Then_Killed", false, TAct::Move_Away, SIGKILL},
};

class Store_Gone : public Store_Gone_E2E, public ::testing::WithParamInterface<Gone_Case> {};

TEST_P(Store_Gone, Is_Made_Again_At_Once_And_Nothing_Is_Lost) {
    const Gone_Case &c = GetParam();
    Start_With_Events_Waiting();
    const std::string path = c.events ? Dat() : Objects();
    if (c.act == TAct::Remove) fs::remove(path);
    else fs::rename(path, root_ + "/moved-away");
    // A frame that comes meanwhile is answered, once its record is in the new file: within the
    // two seconds the transmitter waits.
    EXPECT_TRUE(Send_Frame({"--account", "2222"}, Short_Answer_Ms)) << "no answer within 2 s of the removal";
    EXPECT_TRUE(Wait_For([&] { return Waiting() == Waiting_Events + 1; })) << Waiting() << " waiting in the file";
    EXPECT_TRUE(Wait_For([&] { return Objects_Of("1111") == 1 && Objects_Of("2222") == 1; }));
    const std::string what = c.act == TAct::Remove ? " was removed" : " was moved away";
    const std::string said = "File " + path + what + " while running: the whole store was written again from memory.";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(said) == 1; })) << said;

    EXPECT_EQ(c.end == SIGKILL ? 128 + SIGKILL : 0, korvel_->Stop(c.end));
    EXPECT_EQ(Waiting_Events + 1, Waiting());
    EXPECT_EQ(1, Objects_Of("2222"));
    Restart_And_Expect_Forwarded(Waiting_Events + 1);
    EXPECT_EQ(1, Log_Count(said)) << "said once";
    EXPECT_EQ(0, Log_Count("was missing at start"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Store_Gone, ::testing::ValuesIn(Cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Ended while the path holds no file: the close makes it from memory.
TEST_F(Store_Gone_E2E, Ended_Before_It_Was_Made_Again_The_Close_Makes_It) {
    Start_With_Events_Waiting();
    ASSERT_EQ(0, kill(korvel_->Pid(), SIGSTOP));
    fs::remove(Dat());
    kill(korvel_->Pid(), SIGTERM);
    kill(korvel_->Pid(), SIGCONT);
    EXPECT_EQ(0, korvel_->Wait_Exit(Progress_Deadline_Ms));
    EXPECT_EQ(Waiting_Events, Waiting());
    Restart_And_Expect_Forwarded(Waiting_Events);
}

// Killed a moment after the removal, perhaps while the file is being made: the path then holds
// the whole file or none, never a short one; a start without it says so in red.
TEST_F(Store_Gone_E2E, Killed_While_It_Is_Made_Again_Leaves_It_Whole_Or_Missing) {
    Start_With_Events_Waiting();
    EXPECT_EQ(128 + SIGKILL, korvel_->Stop(SIGKILL));
    const std::string saved = root_ + "/korvel.saved";
    fs::copy_file(Dat(), saved);
    const std::string red =
        "File " + Dat() + " was missing at start while the settings folder holds the other files: a new empty store was created.";
    int missing = 0;
    for (const int delay_us : {0, 500, 1000, 2000, 3000, 5000, 8000, 13000}) {
        SCOPED_TRACE(delay_us);
        fs::copy_file(saved, Dat(), fs::copy_options::overwrite_existing);
        Start_Korvel();
        Wait_For_Receiver();
        fs::remove(Dat());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        EXPECT_EQ(128 + SIGKILL, korvel_->Stop(SIGKILL));
        const bool whole = Waiting() == Waiting_Events;
        EXPECT_TRUE(whole || !fs::exists(Dat())) << "a short file at the path";
        if (whole) continue;
        ++missing;
        Start_Korvel();
        Wait_For_Receiver();
        EXPECT_EQ(missing, Log_Count(red));
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    }
}

// korvel.dat gone where no file can be made: frames stay unanswered, said once in red (with what
// happened), and once in black each when the file is made again by itself, without a frame; the
// frames are answered again, and nothing is lost.
TEST_F(Store_Gone_E2E, Where_It_Cannot_Be_Made_Frames_Wait_Until_It_Can) {
    Start_With_Events_Waiting();
    const std::string folder = settings_.substr(0, settings_.size() - 1);
    // Stopped meanwhile: it finds the file gone only once no file can be made there.
    ASSERT_EQ(0, kill(korvel_->Pid(), SIGSTOP));
    fs::remove(Dat());
    const bool locked = Lock_Folder(folder, true);
    kill(korvel_->Pid(), SIGCONT);
    if (!locked) GTEST_SKIP() << "a folder cannot be made read-only here";
    EXPECT_FALSE(Send_Frame({"--account", "2222"}, Short_Answer_Ms));
    EXPECT_FALSE(Send_Frame({"--account", "2222"}, Short_Answer_Ms));
    const std::string red = "File " + Dat() + " was removed while running and cannot be made again (";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(red) == 1; }));
    // Root is kept out by the folder's immutable flag, a user by its mode.
    const std::string refused = "Event store " + Dat() + " cannot be written (" + std::strerror(geteuid() == 0 ? EPERM : EACCES) +
                                "): messages are not acknowledged.";
    EXPECT_EQ(1, Log_Count(refused));

    ASSERT_TRUE(Lock_Folder(folder, false));
    EXPECT_TRUE(Wait_For([&] { return Waiting() == Waiting_Events; }));
    EXPECT_TRUE(Wait_For([&] { return Log_Count("Event store " + Dat() + " written again: messages are acknowledged.") == 1; }));
    EXPECT_EQ(1, Log_Count("File " + Dat() + " was made again: the whole store was written again from memory."));
    EXPECT_TRUE(Send_Frame({"--account", "3333"}, Short_Answer_Ms));
    EXPECT_EQ(1, Log_Count(red)) << "said once";
    EXPECT_EQ(1, Log_Count(refused)) << "said once";
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    Restart_And_Expect_Forwarded(Waiting_Events + 1);
}

// The settings folder on a small disk of its own that fills up while korvel.dat is away: frames
// wait until there is room for it again.
TEST_F(Store_Gone_E2E, On_A_Full_Disk_Frames_Wait_Until_There_Is_Room) {
    const std::string folder = settings_.substr(0, settings_.size() - 1);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1600k,mode=0700") != 0)
        GTEST_SKIP() << "no file system of its own can be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder};
    Start_With_Events_Waiting();
    // Another name keeps its blocks: taking it from the path frees no room.
    ASSERT_EQ(0, link(Dat().c_str(), (folder + "/korvel.keep").c_str()));
    ASSERT_EQ(0, kill(korvel_->Pid(), SIGSTOP));
    fs::remove(Dat());
    {
        std::ofstream filler(folder + "/filler", std::ios::binary);
        const std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    kill(korvel_->Pid(), SIGCONT);
    EXPECT_FALSE(Send_Frame({"--account", "2222"}, Short_Answer_Ms));
    EXPECT_FALSE(fs::exists(Dat()));
    // Attempts go on meanwhile (the watch's retry, the receiver's tick, each frame): one may be
    // under way at any look, but none leaves its temporary file behind.
    EXPECT_TRUE(Wait_For([&] { return !fs::exists(Dat() + ".new"); }));

    fs::remove(folder + "/filler");
    fs::remove(folder + "/korvel.keep");
    EXPECT_TRUE(Wait_For([&] { return Waiting() == Waiting_Events; }));
    EXPECT_TRUE(Send_Frame({"--account", "3333"}, Short_Answer_Ms));
    EXPECT_TRUE(Wait_For([&] { return Log_Count("Event store " + Dat() + " written again: messages are acknowledged.") == 1; }));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    Restart_And_Expect_Forwarded(Waiting_Events + 1);
}

// A file size limit (ulimit -f, set by an administrator) below the store's size while korvel.dat
// is away: the remake's write fails as on a full disk instead of ending the program on the spot,
// and frames wait until the limit is lifted.
TEST_F(Store_Gone_E2E, Under_A_File_Size_Limit_Frames_Wait_Until_It_Is_Lifted) {
    Start_With_Events_Waiting();
    rlimit old{};
    const rlimit small{64 * 1024, RLIM_INFINITY};
    ASSERT_EQ(0, prlimit(korvel_->Pid(), RLIMIT_FSIZE, &small, &old)) << std::strerror(errno);
    fs::remove(Dat());
    EXPECT_FALSE(Send_Frame({"--account", "2222"}, Short_Answer_Ms));
    EXPECT_TRUE(Wait_For([&] { return Log_Count("File " + Dat() + " was removed while running and cannot be made again (") == 1; }));
    ASSERT_EQ(-1, korvel_->Wait_Exit(0)) << "the limit ended the program";

    ASSERT_EQ(0, prlimit(korvel_->Pid(), RLIMIT_FSIZE, &old, nullptr));
    EXPECT_TRUE(Wait_For([&] { return Waiting() == Waiting_Events; }));
    EXPECT_TRUE(Send_Frame({"--account", "3333"}, Short_Answer_Ms));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    Restart_And_Expect_Forwarded(Waiting_Events + 1);
}

} // namespace
