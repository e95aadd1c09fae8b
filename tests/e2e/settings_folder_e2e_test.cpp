// The settings folder taken away while acknowledged events wait in it for the automation
// software: renamed, deleted, its parent renamed, or made again by a second copy. The folder at
// the path is made again from memory and answering goes on; a copy that finds another one
// owning the folder at the path stops answering and keeps what it holds for its own folder. After
// kill -9 or the close, a start on each folder left forwards every event that was acknowledged.
#include "e2e_support.h"

#include <set>

namespace {

using namespace e2e;

constexpr int Batch = 60;

class Settings_Folder_E2E : public Korvel_E2E {
protected:
    void TearDown() override {
        Korvel_E2E::TearDown();
        // So that the temporary folder can be removed by a user for whom modes count.
        for (const std::string &f : {root_ + "/data", root_ + "/data.moved"})
            if (fs::exists(f)) fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);
    }

    std::string Folder() const { return settings_.substr(0, settings_.size() - 1); }

    // Frames of one account, each with a zone of its own so that every event is a line of its
    // own at the automation software: true when every one was acknowledged.
    bool Send_Batch(const std::string &account, int count = Batch) {
        for (int zone = 1; zone <= count; ++zone) {
            char z[8];
            std::snprintf(z, sizeof z, "%03d", zone);
            if (!Send_Frame({"--account", account, "--zone", z}, Short_Answer_Ms)) return false;
        }
        return true;
    }

    // The output is a TCP server nobody connects to: acknowledged events wait in the store.
    void Start_With_Events_Waiting(bool as_user = false) {
        out_port_ = Free_Tcp_Port();
        Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port_), "", 0);
        korvel_ =
            std::make_unique<Child>(Joined(as_user ? Korvel_As_User() : std::vector<std::string>{KORVEL_EXE}), Env());
        Wait_For_Receiver();
    }

    // The program's command line with its standard error joined to its standard output.
    static std::vector<std::string> Joined(const std::vector<std::string> &program) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }

    // Frames are answered again (after whatever was done to the folder).
    bool Answered_Again(int timeout_ms = Progress_Deadline_Ms) {
        return Wait_For([&] { return Send_Frame({"--null"}, 250); }, timeout_ms);
    }

    // A start on the settings folder now at the path with the automation software there: the
    // distinct event lines it got are added to forwarded.
    void Restart_And_Forward(std::set<std::string> &forwarded, size_t at_least) {
        Start_Korvel();
        Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port_)});
        const auto distinct = [&] {
            std::set<std::string> lines;
            for (const std::string &l : peer_->Lines()) {
                const size_t sp = l.find(' ');
                if (sp != std::string::npos) lines.insert(l.substr(sp + 1));
            }
            return lines;
        };
        Wait_For([&] { return distinct().size() >= at_least; }, 30000);
        // Whatever else waits comes right after.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        const std::set<std::string> got = distinct();
        forwarded.insert(got.begin(), got.end());
        peer_.reset();
    }

    static bool Said(Child &c, const std::string &text) {
        for (const std::string &l : c.Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    int out_port_ = 0;
};

struct Folder_Case {
    const char *name;
    // What is done to the folder (root: the test's root, folder: the settings folder).
    void (*act)(const std::string &root, const std::string &folder);
    const char *said; // what the new log's red line says happened
    int end;          // SIGTERM or SIGKILL
};

void Rename(const std::string &, const std::string &folder) { fs::rename(folder, folder + ".moved"); }
// Its status is not looked at: a store file made again at once while rm works keeps the folder
// from going, which loses nothing either.
void Remove(const std::string &, const std::string &folder) { (void)std::system(("rm -rf '" + folder + "'").c_str()); }
void Replace_By_Empty(const std::string &root, const std::string &folder) {
    Rename(root, folder);
    fs::create_directory(folder);
}
void Rename_Parent(const std::string &root, const std::string &) { fs::rename(root + "/data", root + "/data.moved"); }

const Folder_Case Cases[] = {
    {"Renamed_Then_Ended", Rename, "was moved or renamed while running", SIGTERM},
    {"Renamed_Then_Killed", Rename, "was moved or renamed while running", SIGKILL},
    {"Deleted_Then_Ended", Remove, "was deleted while running", SIGTERM},
    {"Deleted_Then_Killed", Remove, "was deleted while running", SIGKILL},
    {"Replaced_By_An_Empty_Folder_Then_Ended", Replace_By_Empty, "was moved or renamed while running", SIGTERM},
    {"Replaced_By_An_Empty_Folder_Then_Killed", Replace_By_Empty, "was moved or renamed while running", SIGKILL},
    {"Parent_Renamed_Then_Ended", Rename_Parent, "was moved or renamed while running", SIGTERM},
    {"Parent_Renamed_Then_Killed", Rename_Parent, "was moved or renamed while running", SIGKILL},
};

class Folder_Taken_Away : public Settings_Folder_E2E, public ::testing::WithParamInterface<Folder_Case> {};

TEST_P(Folder_Taken_Away, Is_Made_Again_And_Nothing_Acknowledged_Is_Lost) {
    const Folder_Case &c = GetParam();
    Start_With_Events_Waiting();
    ASSERT_TRUE(Send_Batch("1111"));
    std::string cfg_before;
    {
        std::ifstream f(settings_ + "korvel.cfg", std::ios::binary);
        cfg_before.assign(std::istreambuf_iterator<char>(f), {});
    }

    struct stat before {};
    ASSERT_EQ(0, stat(Folder().c_str(), &before));
    c.act(root_, Folder());
    const auto removed_at = std::chrono::steady_clock::now();
    struct stat after {};
    const bool gone = stat(Folder().c_str(), &after) != 0 || after.st_ino != before.st_ino;
    ASSERT_TRUE(Answered_Again());
    std::cout
        << "answered again "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed_at).count()
        << " ms after the change\n";
    ASSERT_TRUE(Send_Batch("2222"));

    // Made with mode 0700 (a folder put there keeps its own), with the settings as saved, and
    // locked against a second copy.
    if (c.act != Replace_By_Empty) {
        EXPECT_EQ(fs::perms::owner_all, fs::status(Folder()).permissions() & fs::perms::all);
    }
    {
        std::ifstream f(settings_ + "korvel.cfg", std::ios::binary);
        EXPECT_EQ(cfg_before, std::string(std::istreambuf_iterator<char>(f), {}));
    }
    Child second(Joined({KORVEL_EXE}), Env());
    EXPECT_EQ(1, second.Wait_Exit(30000));
    if (gone) {
        EXPECT_EQ(1, Log_Count(c.said)) << "one red line in the new log";
    }

    EXPECT_EQ(c.end == SIGKILL ? 128 + SIGKILL : 0, korvel_->Stop(c.end));
    std::set<std::string> forwarded;
    Restart_And_Forward(forwarded, 2 * Batch);
    EXPECT_EQ(static_cast<size_t>(2 * Batch), forwarded.size()) << "events forwarded after the restart";
}

INSTANTIATE_TEST_SUITE_P(Cases, Folder_Taken_Away, ::testing::ValuesIn(Cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The folder renamed and a second copy started on the path at once: whichever copy holds the
// lock of the folder now at the path owns it and answers; the other never writes there, and
// keeps what it holds for the folder it holds. A start on each folder forwards every event.
class Second_Copy : public Settings_Folder_E2E, public ::testing::WithParamInterface<int> {};

TEST_P(Second_Copy, On_A_Renamed_Folder_Leaves_One_Owner_And_Loses_Nothing) {
    const int end = GetParam();
    Start_With_Events_Waiting();
    ASSERT_TRUE(Send_Batch("1111"));

    // The second copy gets the same settings in a folder of its own at the path.
    fs::rename(Folder(), Folder() + ".moved");
    fs::create_directory(Folder());
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port_), "", 0);
    Child second(Joined({KORVEL_EXE}), Env());
    // One of them owns the folder at the path: the second copy was refused, or the first says
    // that the second owns it.
    bool second_refused = false;
    ASSERT_TRUE(Wait_For(
        [&] {
            second_refused = second.Wait_Exit(0) == 1;
            return second_refused || Said(*korvel_, "another copy of Korvel holds the folder now at that path");
        },
        60000));
    std::cout << (second_refused ? "the first copy made the folder again before the second started\n"
                                 : "the second copy owns the folder at the path\n");
    // The owner answers (the receiver port may take a while to pass from one copy to the other).
    ASSERT_TRUE(Answered_Again(60000));
    ASSERT_TRUE(Send_Batch("2222"));

    // Both end; then a start on the folder at the path, and one on the folder moved away.
    EXPECT_EQ(end == SIGKILL ? 128 + SIGKILL : 0, korvel_->Stop(end));
    if (!second_refused) {
        EXPECT_EQ(end == SIGKILL ? 128 + SIGKILL : 0, second.Stop(end));
        // The first copy's lines never went into the second's log.
        EXPECT_EQ(0, Log_Count("another copy of Korvel holds"));
        if (end == SIGTERM) {
            EXPECT_TRUE(Said(*korvel_, "korvel.dat and latevn.dat were written into the folder it holds"));
        }
    }
    std::set<std::string> forwarded;
    Restart_And_Forward(forwarded, second_refused ? 2 * Batch : Batch);
    fs::rename(Folder(), Folder() + ".second");
    fs::rename(Folder() + ".moved", Folder());
    Restart_And_Forward(forwarded, Batch);
    EXPECT_EQ(static_cast<size_t>(2 * Batch), forwarded.size()) << "events forwarded from both folders";
}

INSTANTIATE_TEST_SUITE_P(Ends, Second_Copy, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) { return std::string(info.param == SIGTERM ? "Ended" : "Killed"); });

// A folder that cannot be made (its parent read-only): frames stay unanswered and standard
// error says why, once; once the parent can be written, the folder is made and answering goes on.
TEST_F(Settings_Folder_E2E, A_Folder_That_Cannot_Be_Made_Is_Tried_Again) {
    Start_With_Events_Waiting(true);
    ASSERT_TRUE(Send_Batch("1111"));
    fs::rename(Folder(), root_ + "/elsewhere");
    fs::permissions(root_ + "/data", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_TRUE(Wait_For([&] { return Said(*korvel_, "cannot be made again (Permission denied)"); }));
    EXPECT_FALSE(Send_Frame({"--null"}, Short_Answer_Ms));
    fs::permissions(root_ + "/data", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_TRUE(Answered_Again());
    ASSERT_TRUE(Send_Batch("2222"));
    int said = 0;
    for (const std::string &l : korvel_->Lines())
        said += l.find("cannot be made again (Permission denied)") != std::string::npos;
    EXPECT_EQ(1, said) << "said once on standard error";
    EXPECT_EQ(1, Log_Count("could not be made again for")) << "the reason in the new log";

    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    std::set<std::string> forwarded;
    Restart_And_Forward(forwarded, 2 * Batch);
    EXPECT_EQ(static_cast<size_t>(2 * Batch), forwarded.size());
}

// A folder that still cannot be made at the close: the stores go into the folder moved away,
// through the descriptor held on it, even where its korvel.dat was removed meanwhile.
TEST_F(Settings_Folder_E2E, At_The_Close_The_Stores_Go_Into_The_Moved_Folder_When_None_Can_Be_Made) {
    Start_With_Events_Waiting(true);
    ASSERT_TRUE(Send_Batch("1111"));
    const std::string moved = root_ + "/elsewhere";
    fs::rename(Folder(), moved);
    fs::remove(moved + "/korvel.dat");
    fs::permissions(root_ + "/data", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_TRUE(Wait_For([&] { return Said(*korvel_, "cannot be made again (Permission denied)"); }));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    EXPECT_TRUE(Said(*korvel_, "korvel.dat and latevn.dat were written into the folder it holds, " + moved + "."));

    fs::permissions(root_ + "/data", fs::perms::owner_all, fs::perm_options::replace);
    fs::rename(moved, Folder());
    std::set<std::string> forwarded;
    Restart_And_Forward(forwarded, Batch);
    EXPECT_EQ(static_cast<size_t>(Batch), forwarded.size());
}

} // namespace
