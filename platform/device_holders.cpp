#include "platform/device_holders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/sys.h"

namespace platform {

std::function<void()> Device_Scan_Hook;

namespace {

// Unix 98 pseudo-terminal slaves: majors 136 to 143, 256 minors each.
constexpr unsigned Pty_Slave_Major_First = 136, Pty_Slave_Major_Last = 143;

struct TDir_Closer {
    void operator()(DIR *d) const { closedir(d); }
};
using TDir = std::unique_ptr<DIR, TDir_Closer>;

bool All_Digits(const char *s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The pseudo-terminal index that a /dev/ptmx descriptor is the master of, -1 when unknown.
// fdinfo is made by /proc itself and says nothing that the file's own file system is asked for.
long Master_Index(const std::string &fdinfo_path) {
    const TSys_Result<int> f = Sys_Open(fdinfo_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!f.Ok()) return -1;
    char text[512] = {};
    Sys_Read_Up_To(f.Value, text, sizeof text - 1);
    Sys_Close(f.Value);
    const char *at = std::strstr(text, "tty-index:");
    return at ? std::strtol(at + std::strlen("tty-index:"), nullptr, 10) : -1;
}

bool Ends_With(const char *text, size_t size, const char *tail) {
    const size_t n = std::strlen(tail);
    return size >= n && std::memcmp(text + size - n, tail, n) == 0;
}

} // namespace

bool Device_Key_Of(int fd, TDevice_Key &key) {
    struct stat own;
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode)) return false;
    char link[PATH_MAX];
    const std::string self_link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self_link.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    key.Link.assign(link, static_cast<size_t>(n));
    const unsigned dev_major = major(own.st_rdev);
    key.Pty_Index = dev_major >= Pty_Slave_Major_First && dev_major <= Pty_Slave_Major_Last
                        ? static_cast<long>((dev_major - Pty_Slave_Major_First) * 256 + minor(own.st_rdev))
                        : -1;
    return true;
}

std::vector<bool> Devices_Open_Elsewhere(const std::vector<TDevice_Key> &keys) {
    std::vector<bool> held(keys.size(), false);
    if (keys.empty()) return held;
    bool any_pty = false;
    for (const TDevice_Key &k : keys) any_pty = any_pty || k.Pty_Index >= 0;
    const std::string self = std::to_string(getpid());
    std::vector<bool> holds(keys.size()), made(keys.size());
    size_t found = 0;

    TDir proc(opendir("/proc"));
    if (!proc) return held;
    while (const dirent *p = readdir(proc.get())) {
        if (!All_Digits(p->d_name) || self == p->d_name) continue;
        const std::string base = std::string("/proc/") + p->d_name;
        TDir fds(opendir((base + "/fd").c_str()));
        if (!fds) continue; // gone meanwhile, or another user's
        std::fill(holds.begin(), holds.end(), false);
        std::fill(made.begin(), made.end(), false);
        bool any_holds = false;
        while (const dirent *f = readdir(fds.get())) {
            if (!All_Digits(f->d_name)) continue;
            // The link, never its target: stat() here would ask the target's file system, which
            // may not answer for seconds (FUSE) or ever (a dead NFS server).
            char link[PATH_MAX];
            const ssize_t n = readlinkat(dirfd(fds.get()), f->d_name, link, sizeof link);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
            const size_t size = static_cast<size_t>(n);
            for (size_t k = 0; k < keys.size(); ++k)
                if (keys[k].Link.size() == size && std::memcmp(keys[k].Link.data(), link, size) == 0) {
                    holds[k] = true;
                    any_holds = true;
                }
            // /dev/ptmx, or the ptmx of a devpts mount: the master side of some pair.
            if (any_pty && Ends_With(link, size, "/ptmx")) {
                const long index = Master_Index(base + "/fdinfo/" + f->d_name);
                for (size_t k = 0; k < keys.size(); ++k)
                    if (index >= 0 && keys[k].Pty_Index == index) made[k] = true;
            }
        }
        if (!any_holds) continue;
        for (size_t k = 0; k < keys.size(); ++k)
            if (holds[k] && !made[k] && !held[k]) {
                held[k] = true;
                ++found;
            }
        if (found == keys.size()) break;
    }
    return held;
}

struct TDevice_Scan::TState {
    std::atomic<bool> Done{false};
    std::vector<bool> Held; // written before Done is set
};

TDevice_Scan::TDevice_Scan(std::vector<TDevice_Key> keys)
    : keys_(std::move(keys)), state_(std::make_shared<TState>()) {
    // The thread keeps its own copies: it may outlive this object, and reads no global.
    auto run = [state = state_, keys = keys_, hook = Device_Scan_Hook] {
        if (hook) hook();
        state->Held = Devices_Open_Elsewhere(keys);
        state->Done.store(true, std::memory_order_release);
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error &) {
        run(); // no thread to be had: late is better than a port taken from its user
    }
}

TDevice_Scan::~TDevice_Scan() = default;

bool TDevice_Scan::Done() const { return state_->Done.load(std::memory_order_acquire); }

std::vector<bool> TDevice_Scan::Held() const {
    return Done() ? state_->Held : std::vector<bool>(keys_.size(), false);
}

} // namespace platform
