// Who else has a device open: the look through /proc reads other processes' descriptor links,
// never the files they lead to.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/hung_fuse.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "platform/device_holders.h"

namespace {

// A process holding a file whose file system never answers a stat (a hung FUSE daemon, a dead
// NFS server): a look that stat()s other processes' descriptors waits on it for ever, one that
// reads their links does not. Another process using a terminal is still found past it.
TEST(Device_Holders, A_File_On_A_File_System_That_Does_Not_Answer_Is_Never_Asked_For) {
    Temp_Dir dir;
    std::filesystem::create_directories(dir.Path("mnt"));
    Hung_Fuse fuse;
    const std::string why = fuse.Start(dir.Path("mnt"));
    if (!why.empty()) GTEST_SKIP() << why;

    int master[2], slave[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, openpty(&master[i], &slave[i], nullptr, nullptr, nullptr));
        fcntl(master[i], F_SETFD, FD_CLOEXEC);
        fcntl(slave[i], F_SETFD, FD_CLOEXEC);
    }
    // A terminal program on the second terminal, without its master side.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave[1], 0);
    pid_t user = -1;
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    ASSERT_EQ(0, posix_spawnp(&user, "sleep", &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);

    std::atomic<bool> done{false};
    bool free_held = true, used_held = false;
    platform::TDevice_Key keys[2];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(platform::Device_Key_Of(slave[i], keys[i]));
    std::thread look([&] {
        free_held = platform::Devices_Open_Elsewhere({keys[0]})[0];
        used_held = platform::Devices_Open_Elsewhere({keys[1]})[0];
        done = true;
    });
    const bool ended = Wait_Until([&] { return done.load(); }, 30000);
    EXPECT_TRUE(ended) << "the look waits on the file system of a file that is no device";
    EXPECT_FALSE(fuse.Getattr_Seen()) << "the held file's attributes were asked for";
    fuse.Stop(); // ends a stat that waits
    look.join();
    if (ended) {
        EXPECT_FALSE(free_held);
        EXPECT_TRUE(used_held);
    }
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    for (int i = 0; i < 2; ++i) {
        close(master[i]);
        close(slave[i]);
    }
}

} // namespace
