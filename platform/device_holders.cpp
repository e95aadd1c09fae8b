#include "platform/device_holders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/sys.h"

namespace platform {

namespace {

// Unix 98 pseudo-terminal slaves: majors 136 to 143, 256 minors each; /dev/ptmx is 5:2.
constexpr unsigned Pty_Slave_Major_First = 136, Pty_Slave_Major_Last = 143;
const dev_t Ptmx_Device = makedev(5, 2);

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
long Master_Index(const std::string &fdinfo_path) {
    const TSys_Result<int> f = Sys_Open(fdinfo_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!f.Ok()) return -1;
    char text[512] = {};
    Sys_Read_Up_To(f.Value, text, sizeof text - 1);
    Sys_Close(f.Value);
    const char *at = std::strstr(text, "tty-index:");
    return at ? std::strtol(at + std::strlen("tty-index:"), nullptr, 10) : -1;
}

bool Process_Alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return Errno_Of_Failure() == EPERM; // there, but another user's
}

} // namespace

bool Device_Open_Elsewhere(int fd) {
    struct stat own;
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode)) return false;
    const dev_t device = own.st_rdev;
    const unsigned dev_major = major(device);
    const long pty_index = dev_major >= Pty_Slave_Major_First && dev_major <= Pty_Slave_Major_Last
                               ? static_cast<long>((dev_major - Pty_Slave_Major_First) * 256 + minor(device))
                               : -1;
    const std::string self = std::to_string(getpid());

    TDir proc(opendir("/proc"));
    if (!proc) return false;
    while (const dirent *p = readdir(proc.get())) {
        if (!All_Digits(p->d_name) || self == p->d_name) continue;
        const std::string base = std::string("/proc/") + p->d_name;
        TDir fds(opendir((base + "/fd").c_str()));
        if (!fds) continue; // gone meanwhile, or another user's
        bool holds = false, made_it = false;
        while (const dirent *f = readdir(fds.get())) {
            if (!All_Digits(f->d_name)) continue;
            struct stat st;
            if (stat((base + "/fd/" + f->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            if (st.st_rdev == device) holds = true;
            else if (pty_index >= 0 && st.st_rdev == Ptmx_Device &&
                     Master_Index(base + "/fdinfo/" + f->d_name) == pty_index)
                made_it = true;
        }
        if (holds && !made_it) return true;
    }
    return false;
}

namespace {

// The process that a lock file names, 0 when it names none.
long Lock_Owner(const std::string &path) {
    const TSys_Result<int> f = Sys_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!f.Ok()) return 0;
    char text[64] = {};
    const TSys_Result<size_t> got = Sys_Read_Up_To(f.Value, text, sizeof text - 1);
    Sys_Close(f.Value);
    if (!got.Ok()) return 0;
    // The old form is the number as a binary int; the usual one is text ("%10d\n").
    bool is_text = true;
    for (size_t i = 0; i < got.Value; ++i)
        if (!(text[i] == ' ' || text[i] == '\n' || (text[i] >= '0' && text[i] <= '9'))) is_text = false;
    if (!is_text && got.Value == sizeof(int)) {
        int binary;
        std::memcpy(&binary, text, sizeof binary);
        return binary;
    }
    return is_text ? std::strtol(text, nullptr, 10) : 0;
}

std::string Base_Name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool Uucp_Lock_Held(const std::string &folder, const std::string &device_path) {
    std::string names[2] = {Base_Name(device_path), {}};
    if (char *target = realpath(device_path.c_str(), nullptr)) {
        names[1] = Base_Name(target);
        std::free(target);
    }
    for (const std::string &name : names) {
        if (name.empty()) continue;
        const long pid = Lock_Owner(folder + "LCK.." + name);
        if (pid != static_cast<long>(getpid()) && Process_Alive(pid)) return true;
    }
    return false;
}

} // namespace platform
