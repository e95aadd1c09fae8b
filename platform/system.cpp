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
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start_Time).count();
    return static_cast<uint32_t>(ms);
}

std::string Error_Text(int error_code, TError_Text_Form form) {
    char buf[256];
    // GNU strerror_r may return a static string rather than fill buf.
    const char *s = strerror_r(error_code, buf, sizeof buf);
    std::string text = s ? std::string(s) : std::string();
    if (form.Unknown_As_Question && (text.empty() || text.rfind("Unknown error", 0) == 0)) return "?";
    if (text.size() > form.Max_Length) text.resize(form.Max_Length);
    return text;
}

std::string Socket_Error_Text(int error_code) { return Error_Text(error_code, {true, 254}); }

std::string Error_Code_Text(int error_code) { return std::to_string(error_code) + Socket_Error_Text(error_code); }

void Format_Last_Error_Text(int error_code, char *buffer, size_t size) {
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
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool File_Exists(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Create_Directory(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && Directory_Exists(path);
}

static bool Make_Path(const std::string &path) {
    // Creates missing parents as the shell does for the application-data folder.
    std::string cur;
    size_t pos = 0;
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
    return p.substr(0, p.rfind('/') + 1);
}

std::string Instance_Lock_Path(const std::string &name, const std::string &settings_folder) {
    std::string dir = settings_folder;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + name + ".lock";
}

bool Acquire_Instance_Lock(const std::string &name, const std::string &settings_folder) {
    // A lock this process already holds is ours (a flock on a second descriptor would refuse us).
    static std::set<std::string> Held;
    const std::string path = Instance_Lock_Path(name, settings_folder);
    if (Held.count(path)) return true;
    if (!Directory_Exists(settings_folder)) Create_Directory(settings_folder);
    // The descriptor is kept open on purpose: the lock lives as long as the process.
    const TSys_Result<int> opened = Sys_Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!opened.Ok()) return true; // no lock file possible: behave as the only instance
    if (flock(opened.Value, LOCK_EX | LOCK_NB) != 0) {
        Sys_Close(opened.Value);
        return false;
    }
    Held.insert(path);
    return true;
}

std::string Host_Name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::vector<std::string> Interface_IPv4_Addresses() {
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text)) out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::string First_Non_Loopback_IPv4(const std::vector<std::string> &addresses, const std::string &fallback) {
    for (const std::string &a : addresses) {
        in_addr bin{};
        if (inet_pton(AF_INET, a.c_str(), &bin) == 1 && (ntohl(bin.s_addr) >> 24) != 127) return a;
    }
    return fallback;
}

std::string Host_IPv4(const std::string &host) {
    const std::vector<std::string> interfaces = Interface_IPv4_Addresses();
    const std::string lan = First_Non_Loopback_IPv4(interfaces, {});
    if (!lan.empty()) return lan;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

std::string Utf8_To_Latin1(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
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
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace platform
