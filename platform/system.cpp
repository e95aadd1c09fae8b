/*
 * Provides the program's host services on Linux: a millisecond clock, error texts, folder helpers,
 * a per-folder single-instance lock, whole-file writes into an open folder, the choice of this
 * host's IPv4 address and UTF-8/Latin-1 conversion. Most file work goes through the sys.h
 * wrappers, so errors come back as errno values. Acquire_Instance_Lock and Release_Instance_Lock
 * share Held_Locks. The folder descriptor that Acquire returns is the key Release looks for, and
 * the locks last as long as those descriptors stay open.
 */
#include "platform/system.h"
#include "platform/sys.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
const auto Start_Time = std::chrono::steady_clock::now();
}

uint32_t Clock_Ms() {
    // Milliseconds since Start_Time, which is set when the program's statics are initialised; the
    // 32-bit cast wraps to 0 after 2^32 ms, about 49.7 days.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start_Time).count();
    return static_cast<uint32_t>(ms);
}

std::string Error_Text(int error_code, TError_Text_Form form) {
    char buf[256];
    // GNU strerror_r may return a static string rather than fill buf.
    const char *s = strerror_r(error_code, buf, sizeof buf);
    std::string text = s ? std::string(s) : std::string();
    // With Unknown_As_Question, an empty text or the "Unknown error" text given for a code without
    // a message becomes "?"; anything else is cut to Max_Length bytes.
    if (form.Unknown_As_Question && (text.empty() || text.rfind("Unknown error", 0) == 0)) return "?";
    if (text.size() > form.Max_Length) text.resize(form.Max_Length);
    return text;
}

std::string Socket_Error_Text(int error_code) { return Error_Text(error_code, {true, 254}); }

// The decimal code followed directly by its text, with no separator.
std::string Error_Code_Text(int error_code) { return std::to_string(error_code) + Socket_Error_Text(error_code); }

void Format_Last_Error_Text(int error_code, char *buffer, size_t size) {
    // With no room there is nothing to write, not even the NUL.
    if (size == 0) return;
    const std::string text = Error_Text(error_code, {false, 255});
    // snprintf cuts at size - 1 and always ends with a NUL.
    std::snprintf(buffer, size, " Error: %u. %s", static_cast<unsigned>(error_code), text.c_str());
}

std::string Socket_Error_Message(int error_code, const char *api) {
    return "Socket error: " + Error_Text(error_code) + " (" + std::to_string(error_code) + "), on API '" + api + "'";
}

bool Directory_Exists(const std::string &path) {
    struct stat st;
    // stat follows links, so a link to a directory counts as one.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool File_Exists(const std::string &path) {
    struct stat st;
    // True for any entry that is not a directory, devices and sockets included.
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Create_Directory(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    // An existing entry counts as success only when it is a directory.
    return errno == EEXIST && Directory_Exists(path);
}

static bool Make_Path(const std::string &path) {
    // Cleared so that Create_Folder_Path can tell a failure that set no errno, which it reports as
    // ENOTDIR.
    errno = 0;
    // Creates missing parents as the shell does for the application-data folder.
    std::string cur;
    size_t pos = 0;
    // Example with "/a/b": the empty prefix before the first '/' is skipped, then "/a" and "/a/b"
    // are made in turn, and pos becomes 5, past size 4. EEXIST passes because the final
    // Directory_Exists decides, and it refuses a file in the way.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && !Directory_Exists(cur) && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = next + 1;
    }
    return Directory_Exists(path);
}

std::string Local_App_Data_Folder() {
    std::string base;
    const char *xdg = getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is used, else an absolute HOME with /.local/share. Trailing
    // slashes are trimmed, keeping a lone "/", and an empty result means no usable folder.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = getenv("HOME");
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!Make_Path(base)) return {};
    return base;
}

std::string Program_Folder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string p(buf, static_cast<size_t>(n));
    // The folder keeps its trailing slash; the text is taken by length, since readlink adds no
    // NUL.
    return p.substr(0, p.rfind('/') + 1);
}

std::string Instance_Lock_Path(const std::string &name, const std::string &settings_folder) {
    std::string dir = settings_folder;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + name + ".lock";
}

namespace {
// The locks this process holds, by folder (device and inode): a flock on a second descriptor
// would refuse us. Each keeps the folder's descriptor and its lock file's (-1 where none).
struct THeld_Lock {
    // Device and inode of the folder, so that two paths to the same folder match.
    std::pair<uint64_t, uint64_t> id;
    int folder;
    int file;
};
std::vector<THeld_Lock> Held_Locks;
} // namespace

TInstance_Lock_Result Acquire_Instance_Lock(const std::string &name, const std::string &settings_folder) {
    const TSys_Result<int> folder = Sys_Open(settings_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.Ok()) return {TInstance_Lock::Failed, folder.Error};
    const TSys_Result<TSys_File_Info> info = Sys_Fstat(folder.Value);
    if (!info.Ok()) {
        Sys_Close(folder.Value);
        return {TInstance_Lock::Failed, info.Error};
    }
    const std::pair<uint64_t, uint64_t> id{info.Value.Device, info.Value.Inode};
    for (const THeld_Lock &held : Held_Locks) {
        if (held.id == id) {
            Sys_Close(folder.Value);
            // A folder this process already locks gets the same descriptor back, and the new one
            // is closed.
            return {TInstance_Lock::Taken, 0, held.folder};
        }
    }
    if (flock(folder.Value, LOCK_EX | LOCK_NB) != 0) {
        const int error = Errno_Of_Failure();
        Sys_Close(folder.Value);
        // LOCK_NB makes another process's lock fail at once with EWOULDBLOCK instead of waiting.
        return {error == EWOULDBLOCK ? TInstance_Lock::Held_By_Another : TInstance_Lock::Failed, error};
    }
    // The earlier version's lock file: held by a copy of that version, it refuses this start.
    // Where it cannot be made (a read-only folder) the folder's lock stands alone.
    const TSys_Result<int> file = Sys_Open(Instance_Lock_Path(name, settings_folder).c_str(),
                                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // When the file opens but its flock fails with any error other than EWOULDBLOCK, the folder's
    // lock is kept alone, with -1 for the file.
    if (file.Ok() && flock(file.Value, LOCK_EX | LOCK_NB) != 0) {
        const int error = Errno_Of_Failure();
        Sys_Close(file.Value);
        if (error == EWOULDBLOCK) {
            Sys_Close(folder.Value);
            return {TInstance_Lock::Held_By_Another, error};
        }
        Held_Locks.push_back({id, folder.Value, -1});
        return {TInstance_Lock::Taken, 0, folder.Value};
    }
    // Both descriptors stay open on purpose: the locks live as long as they do.
    Held_Locks.push_back({id, folder.Value, file.Ok() ? file.Value : -1});
    return {TInstance_Lock::Taken, 0, folder.Value};
}

void Release_Instance_Lock(int folder) {
    // Matches the folder descriptor that Acquire returned; closing the descriptors drops both
    // flocks. An unknown descriptor changes nothing.
    for (auto it = Held_Locks.begin(); it != Held_Locks.end(); ++it) {
        if (it->folder != folder) continue;
        if (it->file >= 0) Sys_Close(it->file);
        Sys_Close(it->folder);
        Held_Locks.erase(it);
        return;
    }
}

TSys_Result<TFolder_Id> Folder_Id_Of(const std::string &path) {
    const TSys_Result<TSys_File_Info> st = Sys_Stat(path.c_str());
    if (!st.Ok()) return {{}, st.Error};
    // Only a directory yields an id; the descriptor form below checks no kind.
    if (st.Value.Kind != TSys_File_Kind::Directory) return {{}, ENOTDIR};
    return {{st.Value.Device, st.Value.Inode}, 0};
}

TSys_Result<TFolder_Id> Folder_Id_Of(int folder) {
    const TSys_Result<TSys_File_Info> st = Sys_Fstat(folder);
    if (!st.Ok()) return {{}, st.Error};
    return {{st.Value.Device, st.Value.Inode}, 0};
}

bool Folder_Removed(int folder) {
    struct stat st;
    // A removed folder that is still open has no links left; a failing fstat counts as not
    // removed.
    return fstat(folder, &st) == 0 && st.st_nlink == 0;
}

std::string Folder_Path_Of(int folder) {
    // The /proc/self/fd link names the folder's current path; empty when it cannot be read.
    const TSys_Result<std::string> path = Sys_Readlink(("/proc/self/fd/" + std::to_string(folder)).c_str());
    return path.Ok() ? path.Value : std::string();
}

int Create_Folder_Path(const std::string &path) {
    if (Make_Path(path)) return 0;
    const int error = errno;
    return error != 0 ? error : ENOTDIR;
}

namespace {
// Writes size bytes at the start of the open file fd and cuts it there; room claimed first.
int Write_Whole_Fd(int fd, const void *data, size_t size) {
    const TSys_Result<TSys_File_Info> info = Sys_Fstat(fd);
    // Only a regular file is written; anything else gives EINVAL.
    int error = !info.Ok() ? info.Error : info.Value.Kind != TSys_File_Kind::Regular ? EINVAL : 0;
    if (error == 0) {
        error = Sys_Fallocate(fd, 0, static_cast<int64_t>(size));
        if (error == EOPNOTSUPP || error == EINVAL) error = 0; // no such claim here: the write shows it
    }
    if (error == 0) error = Sys_Pwrite_All(fd, data, size, 0);
    // Cut after the write rather than at open: an old file of 100 bytes given 40 keeps the new 40
    // and loses bytes 40 to 99.
    if (error == 0) error = Sys_Ftruncate(fd, static_cast<int64_t>(size));
    return error;
}

int Open_At(int folder, const char *name, int flags) {
    int fd;
    do {
        // O_NOFOLLOW refuses a link at name, O_NONBLOCK keeps a FIFO from blocking the open, and
        // 0600 applies only to a file this call creates.
        fd = openat(folder, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
} // namespace

int Write_File_In(int folder, const std::string &name, const void *data, size_t size, bool only_new) {
    if (!only_new) {
        const int fd = Open_At(folder, name.c_str(), O_WRONLY | O_CREAT);
        if (fd < 0) return Errno_Of_Failure();
        int error = Write_Whole_Fd(fd, data, size);
        // A close error is reported only when everything before it succeeded, so the first error
        // wins.
        if (const int closed = Sys_Close(fd); closed != 0 && error == 0) error = closed;
        return error;
    }
    // A new file is written whole and onto the disk under a temporary name, then given its name
    // unless one appeared meanwhile: a crash leaves no file rather than a short one.
    struct stat st;
    // Checks early for a file already there. RENAME_NOREPLACE below still catches one that appears
    // meanwhile.
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    const std::string temporary = name + ".new";
    // A leftover .new from an earlier failed attempt is removed so that O_EXCL can create it
    // afresh.
    unlinkat(folder, temporary.c_str(), 0);
    const int fd = Open_At(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return Errno_Of_Failure();
    int error = Write_Whole_Fd(fd, data, size);
    // The data is on disk before the rename, so the final name never shows unwritten blocks.
    if (error == 0 && fdatasync(fd) != 0) error = Errno_Of_Failure();
    if (const int closed = Sys_Close(fd); closed != 0 && error == 0) error = closed;
    if (error == 0 && renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0)
        error = Errno_Of_Failure();
    // Any failure, the rename's included, removes the temporary file.
    if (error != 0) unlinkat(folder, temporary.c_str(), 0);
    return error;
}

std::string Host_Name() {
    char buf[256] = {};
    // Zeroed with one byte kept back, so a cut name still ends in a NUL.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::vector<TInterface_IPv4> Interface_IPv4_Addresses() {
    std::vector<TInterface_IPv4> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // Entries without an address, and all non-IPv4 ones, are skipped.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text)) continue;
        out.push_back({text, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_RUNNING) != 0,
                       (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    freeifaddrs(list);
    return out;
}

std::string Choose_Host_IPv4(const std::vector<TInterface_IPv4> &interfaces, const std::string &fallback) {
    std::string link_local;
    for (const TInterface_IPv4 &i : interfaces) {
        in_addr bin{};
        // Returns the first interface that is up, running, not loopback and outside 127/8 and
        // 169.254/16. The first link-local one is the second choice, then fallback.
        if (!i.Up || !i.Running || i.Loopback || inet_pton(AF_INET, i.Address.c_str(), &bin) != 1) continue;
        const uint32_t a = ntohl(bin.s_addr);
        if ((a >> 24) == 127) continue;
        if ((a >> 16) == 0xA9FE) { // 169.254/16: reachable only on its own link
            if (link_local.empty()) link_local = i.Address;
            continue;
        }
        return i.Address;
    }
    return link_local.empty() ? fallback : link_local;
}

std::string Host_IPv4(const std::string &host) {
    const std::vector<TInterface_IPv4> interfaces = Interface_IPv4_Addresses();
    const std::string lan = Choose_Host_IPv4(interfaces, {});
    if (!lan.empty()) return lan;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    // Without a usable interface address, the host name's first IPv4 result is taken; failing
    // that, a loopback interface that is up, else empty.
    if (!host.empty() && getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
        freeaddrinfo(res);
        return text;
    }
    for (const TInterface_IPv4 &i : interfaces)
        if (i.Loopback && i.Up) return i.Address;
    return {};
}

std::string Utf8_To_Latin1(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Example: C3 A9 gives cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, one output byte. Code points
    // above 0xFF, bad lead bytes and broken continuations give '?'; a sequence cut by the end of
    // the input gives one '?' and stops.
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else { out += '?'; ++i; continue; }
        if (i + len > utf8.size()) { out += '?'; break; }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
            if ((cc & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) { out += '?'; ++i; continue; }
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += len;
    }
    return out;
}

std::string Latin1_To_Utf8(const std::string &latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A byte from 0x80 up becomes two: E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace platform
