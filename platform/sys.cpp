/*
 * Wraps Linux/POSIX system calls for the layers above. A failure becomes the errno it left, read
 * at once so that no later call can overwrite it. Retry_Interrupted repeats the calls that may
 * restart after EINTR, and Write_Rest builds the whole-buffer writes out of single writes. Copies
 * into shared file mappings go through Sys_Copy_To_Mapping. It arms a per-thread jump target, and
 * the SIGBUS handler, installed once before the first mapping, uses that target to turn a fault on
 * a page without file backing into a false result.
 */
#include "platform/sys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <type_traits>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

// The header's names for the system's values and types, which it may not include.
static_assert(Open_Read_Only == O_RDONLY && Open_Write_Only == O_WRONLY && Open_Read_Write == O_RDWR);
static_assert(Open_Create == O_CREAT && Open_No_Tty == O_NOCTTY && Open_Truncate == O_TRUNC);
static_assert(Open_Append == O_APPEND && Open_Non_Block == O_NONBLOCK && Open_Close_On_Exec == O_CLOEXEC);
static_assert(std::is_same_v<TSys_Mode, mode_t> && std::is_same_v<TSys_Offset, off_t>);
// Sys_Accept hands its uint32_t length pointer straight to accept4 as socklen_t *, and Sys_Poll
// its count as nfds_t; these checks make that exact.
static_assert(std::is_same_v<uint32_t, socklen_t> && std::is_same_v<unsigned long, nfds_t>);

namespace {

// Calls f until it is not interrupted: its result, or the errno of its failure.
template <typename Value, typename F>
TSys_Result<Value> Retry_Interrupted(F f) {
    // Example: a read interrupted before it moved a byte gives -1 with EINTR and is called again;
    // a read of 5 bytes returns {5, 0}; any other failure returns a value-initialised Value with
    // its errno.
    for (;;) {
        const auto r = f();
        if (r >= 0) return {static_cast<Value>(r), 0};
        const int error = Errno_Of_Failure();
        if (error != EINTR) return {Value{}, error};
    }
}

// Repeats a one-call write on the rest of the data after each short write.
template <typename F>
int Write_Rest(const void *data, size_t size, F write_once) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    // Example: size 10 and a first call that takes 4 leave 6 bytes to go from p + 4, with done
    // passed as 4, so a positioned write goes on at offset + 4.
    while (done < size) {
        const TSys_Result<size_t> r = write_once(p + done, size - done, static_cast<off_t>(done));
        if (!r.Ok()) return r.Error;
        // A call that succeeds without taking a byte would loop for ever, so it is reported as a
        // full disk.
        if (r.Value == 0) return ENOSPC;
        done += r.Value;
    }
    return 0;
}

// Takes the result of a stat, lstat or fstat made just before, so errno still belongs to that call
// when r is non-zero; st is read only on success. Anything neither regular file nor directory, a
// link seen by lstat included, is Other.
TSys_Result<TSys_File_Info> File_Info(int r, const struct stat &st) {
    if (r != 0) return {{}, Errno_Of_Failure()};
    TSys_File_Info info;
    info.Device = st.st_dev;
    info.Inode = st.st_ino;
    info.Size = st.st_size;
    info.Links = st.st_nlink;
    info.Kind = S_ISREG(st.st_mode) ? TSys_File_Kind::Regular : S_ISDIR(st.st_mode) ? TSys_File_Kind::Directory : TSys_File_Kind::Other;
    return {info, 0};
}

// Where a copy into a file mapping goes on when its page turns out to have no file behind it.
thread_local sigjmp_buf *Copy_Jump = nullptr;
// The action in place before ours, kept so that a SIGBUS not caused by a mapping copy still
// reaches it.
struct sigaction Previous_Bus_Action;

void On_Bus_Error(int signal_number, siginfo_t *info, void *context) {
    // Cleared before the jump, so that a later fault on this thread outside a copy is not sent
    // into a frame that has already returned.
    if (sigjmp_buf *jump = Copy_Jump) {
        Copy_Jump = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not one of ours: what would have happened without this handler.
    const struct sigaction &previous = Previous_Bus_Action;
    // A previous handler is called the way it was registered, with siginfo and context or with the
    // signal number alone; otherwise the default action is restored and the signal raised again.
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal_number);
    } else {
        ::signal(SIGBUS, SIG_DFL);
        ::raise(SIGBUS);
    }
}

void Install_Bus_Handler() {
    // Done once: a second sigaction would record On_Bus_Error itself as the previous action, and a
    // foreign SIGBUS would then call it over and over.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = On_Bus_Error;
        sigemptyset(&action.sa_mask);
        // Not blocked while it runs: the jump out of it leaves the signal mask as it was, without
        // a system call per copy to save and restore it.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(SIGBUS, &action, &Previous_Bus_Action);
    });
}

} // namespace

// A failure that set no errno would otherwise read as success (0).
int Errno_Of_Failure() { return errno != 0 ? errno : EIO; }

TSys_Result<int> Sys_Open(const char *path, int flags, mode_t mode) {
    return Retry_Interrupted<int>([&] { return ::open(path, flags, mode); });
}

int Sys_Close(int fd) { return ::close(fd) == 0 ? 0 : Errno_Of_Failure(); }

TSys_Result<size_t> Sys_Read(int fd, void *data, size_t size) {
    return Retry_Interrupted<size_t>([&] { return ::read(fd, data, size); });
}

TSys_Result<size_t> Sys_Write(int fd, const void *data, size_t size) {
    return Retry_Interrupted<size_t>([&] { return ::write(fd, data, size); });
}

TSys_Result<size_t> Sys_Pwrite(int fd, const void *data, size_t size, off_t offset) {
    return Retry_Interrupted<size_t>([&] { return ::pwrite(fd, data, size, offset); });
}

// Example: size 100 from a file with 30 bytes left gives a read of 30, then one of 0, and returns
// {30, 0}.
TSys_Result<size_t> Sys_Read_Up_To(int fd, void *data, size_t size) {
    char *p = static_cast<char *>(data);
    size_t got = 0;
    while (got < size) {
        const TSys_Result<size_t> r = Sys_Read(fd, p + got, size - got);
        if (!r.Ok()) return {got, r.Error};
        if (r.Value == 0) break;
        got += r.Value;
    }
    return {got, 0};
}

TSys_Result<size_t> Sys_Pread_Up_To(int fd, void *data, size_t size, off_t offset) {
    char *p = static_cast<char *>(data);
    size_t got = 0;
    while (got < size) {
        const TSys_Result<size_t> r = Retry_Interrupted<size_t>(
            [&] { return ::pread(fd, p + got, size - got, offset + static_cast<off_t>(got)); });
        if (!r.Ok()) return {got, r.Error};
        if (r.Value == 0) break;
        got += r.Value;
    }
    return {got, 0};
}

int Sys_Write_All(int fd, const void *data, size_t size) {
    return Write_Rest(data, size, [fd](const char *p, size_t n, off_t) { return Sys_Write(fd, p, n); });
}

int Sys_Pwrite_All(int fd, const void *data, size_t size, off_t offset) {
    return Write_Rest(data, size, [fd, offset](const char *p, size_t n, off_t done) { return Sys_Pwrite(fd, p, n, offset + done); });
}

TSys_Result<TSys_File_Info> Sys_Stat(const char *path) {
    struct stat st;
    const int r = ::stat(path, &st);
    return File_Info(r, st);
}

TSys_Result<TSys_File_Info> Sys_Lstat(const char *path) {
    struct stat st;
    const int r = ::lstat(path, &st);
    return File_Info(r, st);
}

TSys_Result<TSys_File_Info> Sys_Fstat(int fd) {
    struct stat st;
    const int r = ::fstat(fd, &st);
    return File_Info(r, st);
}

TSys_Result<int64_t> Sys_Lseek(int fd, int64_t offset, int whence) {
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) return {-1, Errno_Of_Failure()};
    return {static_cast<int64_t>(at), 0};
}

int Sys_Rename(const char *from, const char *to) { return ::rename(from, to) == 0 ? 0 : Errno_Of_Failure(); }

int Sys_Rename_No_Replace(const char *from, const char *to) {
    // RENAME_NOREPLACE is checked by the kernel in one step. Only EINVAL (flag not supported) and
    // ENOSYS (no renameat2) fall back to lstat then rename.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    const int error = Errno_Of_Failure();
    if (error != EINVAL && error != ENOSYS) return error;
    struct stat st;
    if (::lstat(to, &st) == 0) return EEXIST;
    return ::rename(from, to) == 0 ? 0 : Errno_Of_Failure();
}

int Sys_Fdatasync(int fd) { return ::fdatasync(fd) == 0 ? 0 : Errno_Of_Failure(); }

int Sys_Unlink(const char *path) { return ::unlink(path) == 0 ? 0 : Errno_Of_Failure(); }

int Sys_Ftruncate(int fd, int64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : Errno_Of_Failure();
}

int Sys_Fallocate(int fd, int64_t offset, int64_t length) {
    // posix_fallocate returns its error number instead of setting errno, so it is passed on as it
    // is.
    return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}

TSys_Result<std::string> Sys_Realpath(const char *path) {
    char target[PATH_MAX];
    if (!::realpath(path, target)) return {{}, Errno_Of_Failure()};
    return {target, 0};
}

TSys_Result<std::string> Sys_Readlink(const char *path) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path, target, sizeof target);
    if (n < 0) return {{}, Errno_Of_Failure()};
    // readlink writes no NUL and cuts without telling; a result that fills the buffer may have
    // been cut, so no partial target is returned.
    if (static_cast<size_t>(n) == sizeof target) return {{}, ENAMETOOLONG};
    return {std::string(target, static_cast<size_t>(n)), 0};
}

TSys_Result<std::string> Sys_Machine() {
    utsname u{};
    if (::uname(&u) != 0) return {{}, Errno_Of_Failure()};
    return {u.machine, 0};
}

TSys_Result<size_t> Sys_Recv(int fd, void *data, size_t size, int flags) {
    return Retry_Interrupted<size_t>([&] { return ::recv(fd, data, size, flags); });
}

TSys_Result<size_t> Sys_Send(int fd, const void *data, size_t size, int flags) {
    return Retry_Interrupted<size_t>([&] { return ::send(fd, data, size, flags); });
}

TSys_Result<int> Sys_Accept(int fd, sockaddr *address, socklen_t *length, int flags) {
    return Retry_Interrupted<int>([&] { return ::accept4(fd, address, length, flags); });
}

int Sys_Connect(int fd, const sockaddr *address, socklen_t length) {
    return ::connect(fd, address, length) == 0 ? 0 : Errno_Of_Failure();
}

TSys_Result<int> Sys_Poll(pollfd *fds, nfds_t count, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // Example: timeout 1000 ms and a signal after 300 ms make the next poll wait the 700 ms left,
    // or 0 once the deadline is past. A negative timeout leaves wait_ms negative, so poll keeps
    // waiting for ever.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wait_ms = timeout_ms;
    for (;;) {
        const int r = ::poll(fds, count, wait_ms);
        if (r >= 0) return {r, 0};
        const int error = Errno_Of_Failure();
        if (error != EINTR) return {0, error};
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

TSys_Result<bool> Sys_Wait_Ready(int fd, TSys_Wait_For what, int timeout_ms) {
    pollfd p{fd, static_cast<short>(what == TSys_Wait_For::Read ? POLLIN : POLLOUT), 0};
    const TSys_Result<int> ready = Sys_Poll(&p, 1, timeout_ms);
    if (!ready.Ok()) return {false, ready.Error};
    // poll reports POLLERR and POLLHUP even when only POLLIN or POLLOUT was asked for, so any
    // count above 0 answers true.
    return {ready.Value > 0, 0};
}

TSys_Result<size_t> Sys_Getrandom(void *data, size_t size) {
    return Retry_Interrupted<size_t>([&] { return ::getrandom(data, size, 0); });
}

TSys_Result<void *> Sys_Map_Shared(int fd, size_t size) {
    // Before the first mapping exists, so that no copy into one can end the process.
    Install_Bus_Handler();
    void *address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return {nullptr, Errno_Of_Failure()};
    return {address, 0};
}

void Sys_Unmap(void *address, size_t size) { ::munmap(address, size); }

bool Sys_Copy_To_Mapping(void *to, const void *from, size_t size) {
    sigjmp_buf jump;
    // Saves no signal mask; with SA_NODEFER, SIGBUS stays unblocked in the handler, so the mask
    // after the jump is the one from before the fault. A jump back lands here with 1.
    if (sigsetjmp(jump, 0) != 0) return false;
    // Copy_Jump is thread_local, so a fault during another thread's copy finds that thread's
    // frame. The signal fences keep the compiler from moving the memcpy out of the span in which
    // Copy_Jump is set.
    Copy_Jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Copy_Jump = nullptr;
    return true;
}

TSys_Result<int> Sys_Inotify_Init() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return {-1, Errno_Of_Failure()};
    return {fd, 0};
}

TSys_Result<int> Sys_Inotify_Add_Watch(int fd, const char *path, uint32_t mask) {
    const int watch = ::inotify_add_watch(fd, path, mask);
    if (watch < 0) return {-1, Errno_Of_Failure()};
    return {watch, 0};
}

void Sys_Inotify_Rm_Watch(int fd, int watch) { ::inotify_rm_watch(fd, watch); }

TSys_Result<int> Sys_Epoll_Create() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return {-1, Errno_Of_Failure()};
    return {ep, 0};
}

int Sys_Epoll_Add(int ep, int fd, uint32_t events, uint64_t data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : Errno_Of_Failure();
}

int Sys_Epoll_Remove(int ep, int fd) {
    epoll_event ev{};
    return ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, &ev) == 0 ? 0 : Errno_Of_Failure();
}

TSys_Result<int> Sys_Epoll_Ready(int ep, TSys_Ready *ready, int count) {
    epoll_event events[256];
    // The kernel writes into the local array of 256 entries, so a larger count is clamped. Timeout
    // 0 returns at once, with 0 when nothing is ready.
    if (count > 256) count = 256;
    int n;
    do n = ::epoll_wait(ep, events, count, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return {0, Errno_Of_Failure()};
    // Only the first n entries of ready are written, each with the user data given to
    // Sys_Epoll_Add.
    for (int i = 0; i < n; ++i) ready[i] = TSys_Ready{events[i].events, events[i].data.u64};
    return {n, 0};
}

} // namespace platform
