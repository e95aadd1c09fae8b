// The serial device itself, on pseudo-terminals and real files: who makes it busy, that the open
// which looks for other holders on a thread of its own comes to what the plain open does, what it
// keeps of the device once closed, and its transfers' time-outs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/scan_gate.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "platform/serial_device.h"

namespace {

// The device's outcome through Try_Open, asked until its look has ended.
platform::TStatus Try_Open_Until_Done(platform::TSerial_Device &device, const std::string &path, const std::string &locks) {
    platform::TSys_Result<bool> opened;
    const bool ended = Wait_Until([&] {
        opened = device.Try_Open(path, locks);
        return !opened.Ok() || opened.Value;
    });
    if (!ended) return platform::Status_Failed(ETIMEDOUT, "the look did not end");
    return platform::Status_Of(opened);
}

class Serial_Device : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.Path("lock"));
        locks_ = dir_.Path("lock/");
        char name[256];
        ASSERT_EQ(0, openpty(&master_, &slave_, name, nullptr, nullptr)) << std::strerror(errno);
        path_ = name;
        // Children get only what a test hands them.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        Stop_Children();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }

    // Another program with the terminal open, and with its master side too when it made the pair.
    void Hold_In_Child(bool with_master) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave_, 0);
        if (with_master) posix_spawn_file_actions_adddup2(&actions, master_, 3);
        pid_t child = -1;
        char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
        EXPECT_EQ(0, posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        children_.push_back(child);
    }
    void Stop_Children() {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        children_.clear();
    }

    // A UUCP lock file naming a live process (the test's own child).
    void Lock_By_Other_Process(const std::string &name) {
        Hold_In_Child(true); // its maker's holding does not count by itself
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(children_.back()));
        std::ofstream(locks_ + "LCK.." + name) << text;
    }

    Temp_Dir dir_;
    std::string locks_, path_;
    int master_ = -1, slave_ = -1;
    std::vector<pid_t> children_;
};

// Each way another program can have the port: the open refuses it whether it looks for holders at
// once or on a thread of its own, and the port list's probe, which leaves that look to its own
// scan, already sees the lock files and flocks.
TEST_F(Serial_Device, Busy_Ports_Are_Refused_By_Both_Opens_And_Free_Ones_Taken) {
    platform::TSerial_Device holder;
    const struct {
        const char *what;
        std::function<void()> arrange;
        int open_error;
        int probe_error;
    } cases[] = {
        {"free", [] {}, 0, 0},
        {"the maker of the pair holds both sides", [&] { Hold_In_Child(true); }, 0, 0},
        {"a terminal program uses it, without any lock", [&] { Hold_In_Child(false); }, EBUSY, 0},
        {"a live lock file for its name",
         [&] { Lock_By_Other_Process(std::filesystem::path(path_).filename().string()); }, EBUSY, EBUSY},
        {"a stale lock file", [&] { std::ofstream(locks_ + "LCK.." + std::filesystem::path(path_).filename().string()) << "  99999999\n"; },
         0, 0},
        {"another device of this process has it", [&] { ASSERT_TRUE(holder.Open(path_, locks_).Ok()); }, EBUSY, EBUSY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(c.probe_error, platform::Serial_Probe(path_, locks_).Error);
        {
            platform::TSerial_Device device;
            EXPECT_EQ(c.open_error, device.Open(path_, locks_).Error);
            EXPECT_EQ(c.open_error == 0, device.Is_Open());
        }
        {
            platform::TSerial_Device device;
            EXPECT_EQ(c.open_error, Try_Open_Until_Done(device, path_, locks_).Error);
            EXPECT_EQ(c.open_error == 0, device.Is_Open());
        }
        Stop_Children();
        holder.Close();
        std::filesystem::remove_all(locks_);
        std::filesystem::create_directories(locks_);
    }
}

TEST_F(Serial_Device, A_Missing_Or_Empty_Path_Is_No_Device) {
    for (const std::string &path : {std::string(), dir_.Path("no-such-port")}) {
        SCOPED_TRACE(path);
        platform::TSerial_Device device;
        EXPECT_EQ(ENOENT, device.Open(path, locks_).Error);
        EXPECT_EQ(ENOENT, device.Try_Open(path, locks_).Error);
        EXPECT_EQ(ENOENT, platform::Serial_Probe(path, locks_).Error);
        EXPECT_FALSE(device.Is_Open());
    }
}

// A file that is no terminal has no other holders to look for: the open takes it at once, and
// only the line settings fail.
TEST_F(Serial_Device, A_Plain_File_Opens_At_Once_And_Has_No_Line) {
    Write_File(dir_.Path("plain"), {});
    const Scan_Gate gate; // any look would stop here
    platform::TSerial_Device device;
    const platform::TSys_Result<bool> opened = device.Try_Open(dir_.Path("plain"), locks_);
    ASSERT_TRUE(opened.Ok());
    EXPECT_TRUE(opened.Value);
    EXPECT_EQ(0, gate.Started());
    EXPECT_EQ(ENOTTY, device.Line().Error);
    ASSERT_TRUE(device.Write("abc", 3, 1000).Ok());
    EXPECT_EQ(EBUSY, platform::Serial_Probe(dir_.Path("plain"), locks_).Error) << "its flock is held";
    EXPECT_TRUE(device.Close().Ok());
    EXPECT_EQ(std::vector<char>({'a', 'b', 'c'}), Read_File(dir_.Path("plain")));
    const platform::TSys_Result<platform::TDevice_Key> probed = platform::Serial_Probe(dir_.Path("plain"), locks_);
    EXPECT_TRUE(probed.Ok());
    EXPECT_TRUE(probed.Value.Link.empty()) << "nothing to look for";
}

// While open, no other program (but root) may open the terminal; closed, nothing of the device
// is kept: a plain open and another device take it.
TEST_F(Serial_Device, Close_Lets_The_Terminal_Go) {
    platform::TSerial_Device device;
    ASSERT_TRUE(device.Open(path_, locks_).Ok());
    if (geteuid() != 0) {
        const int other = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_EQ(-1, other) << "TIOCEXCL keeps out others";
        if (other >= 0) close(other);
    }
    EXPECT_TRUE(device.Close().Ok());
    EXPECT_FALSE(device.Is_Open());
    EXPECT_TRUE(device.Close().Ok()) << "closing twice is nothing";
    const int other = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_LE(0, other) << std::strerror(errno);
    if (other >= 0) close(other);
    platform::TSerial_Device again;
    EXPECT_TRUE(again.Open(path_, locks_).Ok());
}

// A peer that reads nothing: the write gives up at its time-out with what went out, no failure;
// a read with nothing coming gives nothing; what the peer sends is counted and read.
TEST_F(Serial_Device, Transfers_End_At_Their_Time_Out_Without_Failing) {
    platform::TSerial_Device device;
    ASSERT_TRUE(device.Open(path_, locks_).Ok());
    platform::TSerial_Line line;
    line.Baud = 9600;
    ASSERT_TRUE(device.Set_Line(line, platform::TSerial_Modem_Line::Keep, platform::TSerial_Modem_Line::Keep).Ok());

    const std::string lot(1 << 20, 'x'); // more than a terminal's buffers hold
    const platform::TSys_Result<size_t> written = device.Write(lot.data(), lot.size(), 200);
    ASSERT_TRUE(written.Ok()) << std::strerror(written.Error);
    EXPECT_GT(written.Value, 0u);
    EXPECT_LT(written.Value, lot.size());

    char byte = 0;
    const platform::TSys_Result<size_t> nothing = device.Read(&byte, 1, 50);
    ASSERT_TRUE(nothing.Ok());
    EXPECT_EQ(0u, nothing.Value);

    ASSERT_EQ(3, write(master_, "\x06\x15\x13", 3));
    ASSERT_TRUE(Wait_Until([&] { return device.Bytes_Available().Value == 3; }));
    char got[8] = {};
    const platform::TSys_Result<size_t> read = device.Read(got, sizeof got, 1000);
    ASSERT_TRUE(read.Ok());
    EXPECT_EQ(std::string("\x06\x15\x13"), std::string(got, read.Value));
}

} // namespace
