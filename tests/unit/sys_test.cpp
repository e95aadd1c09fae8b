#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/sys.h"
#include "common/temp_dir.h"

using namespace platform;

namespace {

// A lower file size limit for one test; SIGXFSZ is ignored meanwhile, so that a write across
// the limit fails rather than ends the process.
struct TFile_Size_Limit {
    explicit TFile_Size_Limit(rlim_t bytes) : Old_Handler(signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &Old);
        rlimit lowered{bytes, Old.rlim_max};
        Set = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~TFile_Size_Limit() {
        setrlimit(RLIMIT_FSIZE, &Old);
        signal(SIGXFSZ, Old_Handler);
    }
    rlimit Old{};
    void (*Old_Handler)(int);
    bool Set = false;
};

// A write across the file size limit is short; the one after it fails with EFBIG. The single
// write reports the short count; the "all" forms write the rest again and report EFBIG.
TEST(Sys_Write, Single_Writes_Report_Short_Counts_And_Whole_Writes_The_Failure) {
    Temp_Dir dir;
    constexpr rlim_t Limit = 100;
    const char bytes[80] = {};
    struct Case { const char *name; off_t at; size_t size; size_t single; int all_error; } cases[] = {
        {"fits", 0, 80, 80, 0},
        {"crosses the limit", Limit - 40, 80, 40, EFBIG},
        {"at the limit", Limit, 1, 0, EFBIG},
    };
    const TSys_Result<int> fd = Sys_Open(dir.Path("korvel.dat").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(fd.Ok());
    const TFile_Size_Limit limit(Limit);
    ASSERT_TRUE(limit.Set);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lseek(fd.Value, c.at, SEEK_SET);
        const TSys_Result<size_t> one = Sys_Write(fd.Value, bytes, c.size);
        EXPECT_EQ(c.single == 0 ? EFBIG : 0, one.Error);
        if (one.Ok()) {
            EXPECT_EQ(c.single, one.Value);
        }
        EXPECT_EQ(c.single == 0 ? EFBIG : 0, Sys_Pwrite(fd.Value, bytes, c.size, c.at).Error);
        lseek(fd.Value, c.at, SEEK_SET);
        EXPECT_EQ(c.all_error, Sys_Write_All(fd.Value, bytes, c.size));
        EXPECT_EQ(c.all_error, Sys_Pwrite_All(fd.Value, bytes, c.size, c.at));
    }
    EXPECT_EQ(0, Sys_Close(fd.Value));
}

TEST(Sys_Calls, Failures_Carry_Their_Own_Errno) {
    Temp_Dir dir;
    errno = EINTR; // left over from an earlier call
    EXPECT_EQ(ENOENT, Sys_Open(dir.Path("missing").c_str(), O_RDONLY).Error);
    EXPECT_EQ(EBADF, Sys_Close(-1));
    char buf[4];
    EXPECT_EQ(EBADF, Sys_Read(-1, buf, sizeof buf).Error);
    const TSys_Result<int> full = Sys_Open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full.Ok()) {
        EXPECT_EQ(ENOSPC, Sys_Write_All(full.Value, "x", 1));
        Sys_Close(full.Value);
    }
}

TEST(Sys_Calls, File_Look_Ups_Tell_Identity_Size_And_Kind) {
    Temp_Dir dir;
    const std::string file = dir.Path("file"), link = dir.Path("link"), moved = dir.Path("moved");
    Write_File(file, std::vector<char>(5, 'x'));
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    const TSys_Result<TSys_File_Info> st = Sys_Stat(link.c_str());
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(st.Value.Kind, TSys_File_Kind::Regular);
    EXPECT_EQ(st.Value.Size, 5);
    EXPECT_EQ(Sys_Lstat(link.c_str()).Value.Kind, TSys_File_Kind::Other) << "the link itself";
    EXPECT_EQ(Sys_Stat(dir.Path().c_str()).Value.Kind, TSys_File_Kind::Directory);
    const TSys_Result<int> fd = Sys_Open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(fd.Ok());
    const TSys_Result<TSys_File_Info> opened = Sys_Fstat(fd.Value);
    EXPECT_EQ(opened.Value.Device, st.Value.Device);
    EXPECT_EQ(opened.Value.Inode, st.Value.Inode);
    EXPECT_EQ(Sys_Lseek(fd.Value, 0, SEEK_END).Value, 5);
    EXPECT_EQ(0, Sys_Ftruncate(fd.Value, 2));
    EXPECT_EQ(Sys_Fstat(fd.Value).Value.Size, 2);
    Sys_Close(fd.Value);
    EXPECT_EQ(Sys_Realpath(link.c_str()).Value, Sys_Realpath(file.c_str()).Value);
    EXPECT_EQ(0, Sys_Rename(file.c_str(), moved.c_str()));
    EXPECT_EQ(Sys_Stat(moved.c_str()).Value.Inode, st.Value.Inode);
    EXPECT_EQ(0, Sys_Unlink(moved.c_str()));
    EXPECT_FALSE(Sys_Machine().Value.empty());
}

TEST(Sys_Calls, File_Call_Failures_Carry_Their_Own_Errno) {
    Temp_Dir dir;
    const std::string missing = dir.Path("missing");
    const char *gone = missing.c_str();
    // Each call with errno left at EINTR by an earlier one.
    const struct {
        const char *call;
        std::function<int()> failure;
        int error;
    } cases[] = {
        {"stat", [&] { return Sys_Stat(gone).Error; }, ENOENT},
        {"lstat", [&] { return Sys_Lstat(gone).Error; }, ENOENT},
        {"fstat", [] { return Sys_Fstat(-1).Error; }, EBADF},
        {"lseek", [] { return Sys_Lseek(-1, 0, SEEK_SET).Error; }, EBADF},
        {"rename", [&] { return Sys_Rename(gone, dir.Path("other").c_str()); }, ENOENT},
        {"unlink", [&] { return Sys_Unlink(gone); }, ENOENT},
        {"ftruncate", [] { return Sys_Ftruncate(-1, 0); }, EBADF},
        {"fallocate", [] { return Sys_Fallocate(-1, 0, 1); }, EBADF},
        {"realpath", [&] { return Sys_Realpath(gone).Error; }, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        errno = EINTR;
        EXPECT_EQ(c.error, c.failure());
    }
}

TEST(Sys_Read_Up_To, Reads_To_The_Size_Or_The_End) {
    Temp_Dir dir;
    Write_File(dir.Path("f"), std::vector<char>(10, 'a'));
    struct Case { size_t size; size_t got; } cases[] = {{4, 4}, {10, 10}, {16, 10}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const TSys_Result<int> fd = Sys_Open(dir.Path("f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(fd.Ok());
        char buf[16];
        const TSys_Result<size_t> r = Sys_Read_Up_To(fd.Value, buf, c.size);
        EXPECT_TRUE(r.Ok());
        EXPECT_EQ(c.got, r.Value);
        Sys_Close(fd.Value);
    }
}

std::atomic<int> Signals_Caught{0};
void Count_Signal(int) { Signals_Caught.fetch_add(1); }

// A signal handler installed without SA_RESTART makes a blocked read or poll fail with EINTR;
// the wrappers go on waiting and return what finally arrives.
TEST(Sys_Calls, An_Interrupted_Read_Or_Poll_Goes_On) {
    struct sigaction sa{}, old{};
    sa.sa_handler = Count_Signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    for (bool use_poll : {false, true}) {
        SCOPED_TRACE(use_poll ? "poll" : "read");
        int p[2];
        ASSERT_EQ(0, pipe(p));
        Signals_Caught = 0;
        std::atomic<bool> done{false};
        TSys_Result<size_t> got;
        std::thread reader([&] {
            char c = 0;
            if (use_poll) {
                pollfd pf{p[0], POLLIN, 0};
                const TSys_Result<int> r = Sys_Poll(&pf, 1, -1);
                got = {static_cast<size_t>(r.Value), r.Error};
            } else {
                got = Sys_Read(p[0], &c, 1);
            }
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Signals_Caught.load() < 3 && std::chrono::steady_clock::now() < deadline) {
            pthread_kill(reader.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(done.load());
        ASSERT_EQ(1, write(p[1], "x", 1));
        reader.join();
        EXPECT_EQ(0, got.Error);
        EXPECT_EQ(1u, got.Value);
        close(p[0]);
        close(p[1]);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Sys_Poll, A_Time_Out_Is_Zero_Ready) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pollfd pf{p[0], POLLIN, 0};
    const TSys_Result<int> r = Sys_Poll(&pf, 1, 0);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(0, r.Value);
    close(p[0]);
    close(p[1]);
}

// The wait the layers above use in place of pollfd: each end of a pipe waits for its own
// direction, and an end whose peer has gone counts as ready so that the next call tells it.
TEST(Sys_Wait_Ready, Each_Direction_Waits_For_Its_Own_Readiness) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    struct TCase {
        const char *what;
        int fd;
        TSys_Wait_For wait_for;
        bool ready;
    };
    for (const TCase &c : {TCase{"empty pipe, read", p[0], TSys_Wait_For::Read, false},
                           TCase{"empty pipe, write", p[1], TSys_Wait_For::Write, true}}) {
        SCOPED_TRACE(c.what);
        const TSys_Result<bool> r = Sys_Wait_Ready(c.fd, c.wait_for, 0);
        EXPECT_TRUE(r.Ok());
        EXPECT_EQ(c.ready, r.Value);
    }
    ASSERT_EQ(1, write(p[1], "x", 1));
    const TSys_Result<bool> readable = Sys_Wait_Ready(p[0], TSys_Wait_For::Read, 30000);
    EXPECT_TRUE(readable.Ok());
    EXPECT_TRUE(readable.Value);
    char c = 0;
    ASSERT_EQ(1, read(p[0], &c, 1));
    close(p[1]);
    const TSys_Result<bool> hung_up = Sys_Wait_Ready(p[0], TSys_Wait_For::Read, 30000);
    EXPECT_TRUE(hung_up.Ok());
    EXPECT_TRUE(hung_up.Value);
    close(p[0]);
}

} // namespace

// ---- Copies into a shared file mapping -------------------------------------------------------

// A copy into a page the file no longer reaches reports it instead of ending the process, and
// the pages the file still reaches take copies as before, also after such a failure.
TEST(Sys_Copy_To_Mapping, A_File_Cut_Short_Fails_The_Copy_Past_Its_End_Only) {
    struct Case { const char *name; off_t cut_to; size_t at; bool copied; };
    const long page = sysconf(_SC_PAGESIZE);
    const Case cases[] = {
        {"whole file, uncut", 4 * page, 3 * static_cast<size_t>(page), true},
        {"cut to nothing", 0, 0, false},
        {"cut to one page, copy into the third", page, 2 * static_cast<size_t>(page), false},
        {"cut to one page, copy into the first", page, 10, true},
    };
    Temp_Dir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path("mapped.dat");
        Write_File(path, std::vector<char>(static_cast<size_t>(4 * page), 0));
        const TSys_Result<int> fd = Sys_Open(path.c_str(), O_RDWR);
        ASSERT_TRUE(fd.Ok());
        const TSys_Result<void *> map = Sys_Map_Shared(fd.Value, static_cast<size_t>(4 * page));
        ASSERT_TRUE(map.Ok()) << map.Error;
        ASSERT_EQ(0, ftruncate(fd.Value, c.cut_to));
        const char text[] = "ABCD";
        char *target = static_cast<char *>(map.Value) + c.at;
        EXPECT_EQ(c.copied, Sys_Copy_To_Mapping(target, text, 4));
        // A second failure behaves as the first: the signal is not left blocked.
        EXPECT_EQ(c.copied, Sys_Copy_To_Mapping(target, text, 4));
        if (c.copied) {
            std::vector<char> bytes = Read_File(path);
            ASSERT_GE(bytes.size(), c.at + 4);
            EXPECT_EQ("ABCD", std::string(bytes.data() + c.at, 4));
        }
        Sys_Unmap(map.Value, static_cast<size_t>(4 * page));
        Sys_Close(fd.Value);
    }
}

// Only copies into mappings are caught: any other bus error still ends the process (under
// AddressSanitizer through its own report, which the handler passes it on to).
void Map_And_Raise_Bus_Error() {
    Temp_Dir dir;
    const std::string path = dir.Path("mapped.dat");
    Write_File(path, std::vector<char>(4096, 0));
    const int fd = open(path.c_str(), O_RDWR);
    const TSys_Result<void *> map = Sys_Map_Shared(fd, 4096);
    char byte = 1;
    if (!map.Ok() || !Sys_Copy_To_Mapping(map.Value, &byte, 1)) _exit(3);
    raise(SIGBUS);
    _exit(0);
}

TEST(Sys_Copy_To_Mapping_Death, Other_Bus_Errors_Still_End_The_Process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(Map_And_Raise_Bus_Error(), "BUS");
#else
    EXPECT_EXIT(Map_And_Raise_Bus_Error(), ::testing::KilledBySignal(SIGBUS), "");
#endif
}
