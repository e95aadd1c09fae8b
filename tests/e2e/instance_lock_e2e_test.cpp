// One copy of the program per settings folder, for as long as it runs: a second copy would take
// the ports with a store the first keeps changing, and every event the first acknowledged after
// the second had read the store would be lost. Nothing done to files in the folder undoes that.
#include "e2e_support.h"

namespace {

using namespace e2e;

class Instance_Lock_E2E : public Korvel_E2E {
protected:
    void TearDown() override {
        Korvel_E2E::TearDown();
        // So that the temporary folder can be removed by a user for whom modes count.
        fs::permissions(settings_, fs::perms::owner_all, fs::perm_options::replace);
    }

    // The program's command line, as an ordinary user (for whom file modes count) when the test
    // runs as root, with its standard error joined to its standard output.
    std::vector<std::string> Korvel_Argv(bool as_user) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
        const std::vector<std::string> program = as_user ? Korvel_As_User() : std::vector<std::string>{KORVEL_EXE};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }
    std::unique_ptr<Child> Start_Copy(bool as_user = false) { return std::make_unique<Child>(Korvel_Argv(as_user), Env()); }

    static bool Said(Child &c, const std::string &text) {
        for (const std::string &l : c.Lines())
            if (l == text) return true;
        return false;
    }
    std::string Already_Running() const {
        return "Korvel is already running? Another copy uses the settings folder " + settings_ + ": this one ends.";
    }
};

// Without a display the refused copy says why on standard error and ends by itself, whatever
// became of the lock file while the first one runs.
TEST_F(Instance_Lock_E2E, A_Second_Copy_Is_Refused_Whatever_Happens_To_The_Lock_File) {
    struct Case {
        const char *what;
        std::function<void(const std::string &lock)> change;
    } cases[] = {
        {"left in place", [](const std::string &) {}},
        {"deleted", [](const std::string &lock) { fs::remove(lock); }},
        {"replaced by another file", [](const std::string &lock) {
             std::ofstream(lock + ".new") << "";
             fs::rename(lock + ".new", lock);
         }},
    };
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    Start_Korvel();
    Wait_For_Receiver();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change(settings_ + "Tobrel.exe.lock");
        std::unique_ptr<Child> second = Start_Copy();
        EXPECT_EQ(1, second->Wait_Exit(30000));
        EXPECT_TRUE(Said(*second, Already_Running()));
        // The first copy still has the port and answers.
        EXPECT_TRUE(Send_Frame({"--null"}));
    }
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

// A folder where no file can be created still holds the lock for the first copy.
TEST_F(Instance_Lock_E2E, A_Read_Only_Settings_Folder_Still_Keeps_A_Second_Copy_Out) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    // The stores made by a first run, as they were: only the folder changes.
    Start_Korvel();
    Wait_For_Receiver();
    ASSERT_EQ(0, korvel_->Stop(SIGTERM));
    fs::remove(settings_ + "Tobrel.exe.lock");
    fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    const std::vector<std::string> argv = Korvel_Argv(true);
    korvel_ = std::make_unique<Child>(argv, Env());
    Wait_For_Receiver();
    ASSERT_FALSE(fs::exists(settings_ + "Tobrel.exe.lock"));

    Child second(argv, Env());
    EXPECT_EQ(1, second.Wait_Exit(30000));
    EXPECT_TRUE(Said(second, Already_Running()));
    EXPECT_TRUE(Send_Frame({"--null"}));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

// A folder the program cannot lock (it may not read it) refuses the start, saying why: running
// without the lock would let a second copy onto the same stores.
TEST_F(Instance_Lock_E2E, A_Settings_Folder_That_Cannot_Be_Locked_Refuses_The_Start) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    fs::permissions(settings_, fs::perms::owner_write | fs::perms::owner_exec, fs::perm_options::replace);
    korvel_ = Start_Copy(true);
    EXPECT_EQ(1, korvel_->Wait_Exit(30000));
    EXPECT_TRUE(Said(*korvel_, "Korvel cannot start: the settings folder " + settings_ +
                                   " cannot be locked against a second copy (Permission denied)."));
    EXPECT_FALSE(Send_Frame({"--null"}));
}

} // namespace
