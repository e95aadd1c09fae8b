// The free COM port list and the virtual serial port tool's choice, on pseudo-terminals linked
// into a temporary device folder.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "automation/com_ports.h"
#include "automation/comm_port.h"
#include "common/temp_dir.h"
#include "platform/serial_device.h"

namespace {

// Points the global device and lock folders into a temporary directory, so the scan sees only
// pseudo-terminals a test links there; TearDown restores the saved folders.
class Com_Ports : public ::testing::Test {
protected:
    void SetUp() override {
        saved_folder_ = Comm_Device_Folder;
        saved_lock_folder_ = Comm_Lock_Folder;
        std::filesystem::create_directories(dir_.Path("dev"));
        std::filesystem::create_directories(dir_.Path("lock"));
        Comm_Device_Folder = dir_.Path("dev/");
        Comm_Lock_Folder = dir_.Path("lock/");
    }
    void TearDown() override {
        // Child processes are killed and reaped so none outlives the test or is left unreaped.
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        Comm_Device_Folder = saved_folder_;
        Comm_Lock_Folder = saved_lock_folder_;
        // Both ends of every pseudo-terminal are closed here, after the children holding them are
        // gone.
        for (auto &[name, fds] : ptys_) {
            close(fds.first);
            close(fds.second);
        }
    }

    // A pseudo-terminal reachable as dev/<name>.
    void Link_Pty(const std::string &name) {
        int master = -1, slave = -1;
        char path[256];
        // openpty writes the terminal side's device path into path, which the link below points
        // at.
        ASSERT_EQ(0, openpty(&master, &slave, path, nullptr, nullptr));
        // Children get only what a test hands them.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        // The COM-named link is what the scan finds in the device folder; the terminal itself
        // lives elsewhere.
        ASSERT_EQ(0, symlink(path, (Comm_Device_Folder + name).c_str()));
        ptys_[name] = {master, slave};
    }

    // Another program: a child that keeps the port's terminal side open (and its master side too,
    // as socat keeps both of a pair it made).
    pid_t Hold_In_Child(const std::string &name, bool with_master) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The terminal side becomes the child's standard input and, with with_master, the master
        // becomes descriptor 3; dup2 copies drop FD_CLOEXEC, so only these survive the exec.
        posix_spawn_file_actions_adddup2(&actions, ptys_[name].second, 0);
        if (with_master) posix_spawn_file_actions_adddup2(&actions, ptys_[name].first, 3);
        pid_t child = -1;
        char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
        // The child only sleeps holding its descriptors; TearDown kills it.
        EXPECT_EQ(0, posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        children_.push_back(child);
        return child;
    }

    void Write_Lock(const std::string &name, const std::string &content) {
        // A lock is a file named LCK.. plus the port name in the lock folder, holding whatever
        // bytes are given, text or raw.
        std::ofstream(Comm_Lock_Folder + "LCK.." + name, std::ios::binary) << content;
    }

    // Copies at most 6 bytes into a zeroed 6-byte field, which may leave no terminator; strnlen
    // reads back what Com_Free_Port_List left there.
    static TCom_Port_List List(const char *com_nr_in, std::string &com_nr_out) {
        char field[6] = {};
        std::memcpy(field, com_nr_in, std::min<size_t>(6, std::strlen(com_nr_in)));
        TCom_Port_List list = Com_Free_Port_List(field);
        com_nr_out.assign(field, strnlen(field, 6));
        return list;
    }

    Temp_Dir dir_;
    std::string saved_folder_, saved_lock_folder_;
    std::vector<pid_t> children_;
    std::map<std::string, std::pair<int, int>> ptys_;
};

} // namespace

// One list for all cases: the name in the field decides only the selected index and whether the
// field is filled in.
TEST_F(Com_Ports, List_Selection_And_The_Empty_Name) {
    Link_Pty("COM3");
    Link_Pty("COM5");
    const struct {
        const char *com_nr;
        int selected;
        const char *com_nr_after;
    } cases[] = {
        {"", 0, "COM3"},        // empty: the first free port, selected
        {"COM5", 1, "COM5"},    // the second item
        {"COM7", -1, "COM7"},   // absent: nothing selected, name kept
        {"com5", -1, "com5"},   // exact comparison
        {"COM5X", -1, "COM5X"}, // five characters, no match
    };
    for (const auto &c : cases) {
        std::string after;
        TCom_Port_List list = List(c.com_nr, after);
        EXPECT_EQ(list.Names, (std::vector<std::string>{"COM3", "COM5"})) << c.com_nr;
        EXPECT_EQ(list.Selected, c.selected) << c.com_nr;
        EXPECT_EQ(after, c.com_nr_after) << c.com_nr;
    }
}

TEST_F(Com_Ports, Busy_Absent_And_Out_Of_Range_Ports_Are_Not_Listed) {
    Link_Pty("COM9");
    Link_Pty("COM10");
    Link_Pty("COM7");
    Link_Pty("COM64");
    // COM64 is listed and COM65 is not, so 64 is the highest port number scanned.
    Link_Pty("COM65");
    // ttyS1 shows up as COM2: the listed number is its index plus one.
    Link_Pty("ttyS1"); // COM2 without a link of its own
    // COM4 links to a path that does not exist, so it is absent from the list.
    ASSERT_EQ(0, symlink(dir_.Path("nothing").c_str(), (Comm_Device_Folder + "COM4").c_str()));
    platform::TSerial_Device held; // another program has it
    // Held open by this process through the device class, COM7 still counts as busy.
    ASSERT_TRUE(held.Open(Comm_Device_Folder + "COM7", Comm_Lock_Folder).Ok());

    std::string after;
    TCom_Port_List list = List("COM7", after);
    // Numeric order: COM9 comes before COM10, which a plain string sort would reverse.
    EXPECT_EQ(list.Names, (std::vector<std::string>{"COM2", "COM9", "COM10", "COM64"}));
    EXPECT_EQ(list.Selected, -1);
    EXPECT_EQ(after, "COM7");
    held.Close();

    list = List("COM7", after);
    // Once released, COM7 lands at index 1, between COM2 and COM9, and the kept name selects it.
    EXPECT_EQ(list.Selected, 1) << "free again once released";
}

TEST_F(Com_Ports, Ports_That_Other_Programs_Have_Open_Or_Locked_Are_Busy) {
    for (const char *name : {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}) Link_Pty(name);
    Hold_In_Child("COM1", false);                // a terminal program using it, without any lock
    Hold_In_Child("COM2", true);                 // the maker of the pair: the port stays free
    // COM8's child holds both sides like the pair's maker, so COM8 stays free; its pid also serves
    // as the live owner for the locks below.
    const pid_t live = Hold_In_Child("COM8", true);
    char pid_text[16];
    // Text locks hold the pid right-aligned in ten characters, then a newline.
    std::snprintf(pid_text, sizeof pid_text, "%10d\n", static_cast<int>(live));
    Write_Lock("COM3", pid_text);                // a live process's lock
    // The older form stores the pid as a raw native int; it is read as a live owner too, so COM4
    // is busy.
    const int binary = static_cast<int>(live);
    Write_Lock("COM4", std::string(reinterpret_cast<const char *>(&binary), sizeof binary)); // the old form
    Write_Lock("COM5", "  99999999\n");          // stale: no such process
    std::snprintf(pid_text, sizeof pid_text, "%10d\n", static_cast<int>(getpid()));
    Write_Lock("COM6", pid_text);                // this process's own
    Write_Lock("COM7", "garbage");               // unreadable: no owner

    std::string after;
    // COM1 (open in a child), COM3 and COM4 (live locks) drop out; COM1 not being listed leaves
    // nothing selected.
    const TCom_Port_List list = List("COM1", after);
    EXPECT_EQ(list.Names, (std::vector<std::string>{"COM2", "COM5", "COM6", "COM7", "COM8"}));
    EXPECT_EQ(list.Selected, -1);
    EXPECT_EQ(EBUSY, platform::TSerial_Device().Open(Comm_Device_Folder + "COM1", Comm_Lock_Folder).Error)
        << "the output cannot open it either";
}

// With no ports at all the field stays empty instead of being filled in.
TEST_F(Com_Ports, No_Port_At_All_Keeps_An_Empty_Name_Empty) {
    std::string after;
    TCom_Port_List list = List("", after);
    EXPECT_TRUE(list.Names.empty());
    EXPECT_EQ(list.Selected, -1);
    EXPECT_EQ(after, "");
}

TEST_F(Com_Ports, Virtual_Ports_Tool_Chooses_Configuration_Program_Notice_Or_Installer) {
    // The plan tries two configuration program paths in order, then a virtual port driver seen
    // through a COM link to its device, and otherwise an installer from the program folder chosen
    // by machine type.
    const std::string bin = dir_.Path("bin/");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir_.Path("opt/com0com"));
    // An empty file that COM links in the device folder point at to show the driver's ports.
    std::ofstream(dir_.Path("opt/com0com/cnca0")) << "";
    const std::string first = dir_.Path("first/setupg"), second = dir_.Path("second/setupg");

    struct Case {
        const char *what;
        bool first_exists, second_exists;
        const char *com0com_link; // a port name linked to the com0com device, or ""
        const char *machine;
        TVirtual_Ports_Step step;
        std::string path;
    };
    // By these cases x86_64, aarch64 and ia64 get the x64 installer, i686 and armv7l the x86 one,
    // and a driver port numbered 63 is seen while 64 is not.
    const Case cases[] = {
        {"both programs: the first", true, true, "", "x86_64", TVirtual_Ports_Step::Start_Config_Program, first},
        {"second only", false, true, "COM7", "x86_64", TVirtual_Ports_Step::Start_Config_Program, second},
        {"com0com without program", false, false, "COM7", "x86_64", TVirtual_Ports_Step::Config_Program_Missing, ""},
        {"com0com port 63 counts", false, false, "COM63", "x86_64", TVirtual_Ports_Step::Config_Program_Missing, ""},
        {"com0com port 64 is not seen", false, false, "COM64", "x86_64", TVirtual_Ports_Step::Start_Installer,
         bin + "setup_com0com_x64"},
        {"x86_64 installer", false, false, "", "x86_64", TVirtual_Ports_Step::Start_Installer, bin + "setup_com0com_x64"},
        {"aarch64 installer", false, false, "", "aarch64", TVirtual_Ports_Step::Start_Installer, bin + "setup_com0com_x64"},
        {"ia64 installer", false, false, "", "ia64", TVirtual_Ports_Step::Start_Installer, bin + "setup_com0com_x64"},
        {"i686 installer", false, false, "", "i686", TVirtual_Ports_Step::Start_Installer, bin + "setup_com0com_x86"},
        {"armv7l installer", false, false, "", "armv7l", TVirtual_Ports_Step::Start_Installer, bin + "setup_com0com_x86"},
    };
    for (const Case &c : cases) {
        // Each case starts with no programs and an empty device folder, so files and links from
        // earlier cases cannot change its plan.
        std::filesystem::remove_all(dir_.Path("first"));
        std::filesystem::remove_all(dir_.Path("second"));
        for (const auto &e : std::filesystem::directory_iterator(dir_.Path("dev"))) std::filesystem::remove(e.path());
        if (c.first_exists) {
            std::filesystem::create_directories(dir_.Path("first"));
            std::ofstream(first) << "";
        }
        if (c.second_exists) {
            std::filesystem::create_directories(dir_.Path("second"));
            std::ofstream(second) << "";
        }
        if (*c.com0com_link) {
            ASSERT_EQ(0, symlink(dir_.Path("opt/com0com/cnca0").c_str(), (Comm_Device_Folder + c.com0com_link).c_str()));
        }
        TVirtual_Ports_Paths paths;
        paths.Config_Programs[0] = first;
        paths.Config_Programs[1] = second;
        paths.Program_Folder = bin;
        paths.Machine = c.machine;
        TVirtual_Ports_Plan plan = Plan_Virtual_Ports_Tool(paths);
        EXPECT_EQ(plan.Step, c.step) << c.what;
        EXPECT_EQ(plan.Path, c.path) << c.what;
    }
}
