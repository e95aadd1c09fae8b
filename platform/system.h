// System services the program calls by their old names: clock, error texts, folders,
// single-instance lock, 8-bit text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// Milliseconds since the program started, on a monotonic clock (never CPU time).
uint32_t Clock_Ms();

// The system's text for an errno value, in every form the program shows it. All error texts
// are made here, so that each place keeps its form and none builds its own.
struct TError_Text_Form {
    // "?" for a code the system has no text for (glibc's "Unknown error <n>" is none).
    bool Unknown_As_Question = false;
    // Longer texts are cut to this many characters.
    size_t Max_Length = std::string::npos;
};
std::string Error_Text(int error_code, TError_Text_Form form = {});

// The socket error for the log: at most 254 characters, "?" when the system has no text.
std::string Socket_Error_Text(int error_code);
// The same after the code without a separator, "104Connection reset by peer", as the receiver's
// log shows it.
std::string Error_Code_Text(int error_code);
// " Error: <n>. <system text>" (the text cut to 255 characters), cut to fit size bytes with its
// NUL. Nothing is written past buffer[size - 1].
void Format_Last_Error_Text(int error_code, char *buffer, size_t size);
// The text of the sockets' exception: "Socket error: <text> (<code>), on API '<api>'".
std::string Socket_Error_Message(int error_code, const char *api);

// The user's local application-data folder ($XDG_DATA_HOME, else ~/.local/share), created
// if missing; empty when it cannot be determined.
std::string Local_App_Data_Folder();

// The folder of the running program, ending with '/'.
std::string Program_Folder();

// Creates one folder level with mode 0700; true when it exists afterwards as a folder.
bool Create_Directory(const std::string &path);
bool Directory_Exists(const std::string &path);
bool File_Exists(const std::string &path);

// The single-instance lock: an exclusive flock on the settings folder itself (a descriptor of
// the folder, kept open until the process ends). No file operation inside the folder can take
// it away, and every copy that uses the stores there sees it, whatever its environment. The
// folder must exist. A copy of an earlier version locks only <folder>/<name>.lock: that file is
// locked too where it can be, so that either version refuses the other.
enum class TInstance_Lock {
    Taken,           // this process holds it (also when it already did)
    Held_By_Another, // another process holds it: this one is the second instance
    Failed,          // it cannot be taken: Error says why
};
struct TInstance_Lock_Result {
    TInstance_Lock State = TInstance_Lock::Failed;
    int Error = 0;
    // Taken: the locked folder's descriptor, kept open by this module (the lock lives on it);
    // the folder stays reachable through it wherever it is moved.
    int Folder = -1;
};
TInstance_Lock_Result Acquire_Instance_Lock(const std::string &name, const std::string &settings_folder);
// Gives up the lock taken on the folder descriptor folder (and its lock file's), closing both.
void Release_Instance_Lock(int folder);

// Which folder a path or a descriptor leads to (device and inode).
struct TFolder_Id {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const TFolder_Id &) const = default;
};
// ENOTDIR when the path leads to something else than a folder.
TSys_Result<TFolder_Id> Folder_Id_Of(const std::string &path);
TSys_Result<TFolder_Id> Folder_Id_Of(int folder);
// Whether the folder open at the descriptor was removed (no name leads to it any more).
bool Folder_Removed(int folder);
// Where the folder open at the descriptor is now, as the system names it (empty when unknown).
std::string Folder_Path_Of(int folder);
// Creates the folder and every missing folder above it, each with mode 0700: 0, or the errno.
int Create_Folder_Path(const std::string &path);
// Writes size bytes as the whole file name in the folder open at the descriptor, never through a
// link, with mode 0600 where it is made. Its room is claimed first, and it is cut to size only
// after the bytes are in, so a disk without room never leaves a shorter file than there was.
// only_new: made only where no file of that name is (EEXIST else), written under a temporary name
// and onto the disk first, so that a crash leaves no file rather than a short one. 0, or the errno
// of the step that failed.
int Write_File_In(int folder, const std::string &name, const void *data, size_t size, bool only_new);
// The lock file of the earlier version for a name (for tests and messages).
std::string Instance_Lock_Path(const std::string &name, const std::string &settings_folder);

// Host name, and the IPv4 address that transmitters on the network reach this computer by, in
// dotted text: chosen by Choose_Host_IPv4 from the machine's interfaces, else the host name's
// first IPv4 address (empty when there is none). On Linux the host name usually resolves to a
// loopback address through /etc/hosts, which no transmitter can use.
std::string Host_Name();
std::string Host_IPv4(const std::string &host);

// One IPv4 address of an interface, with what its flags say about that interface.
struct TInterface_IPv4 {
    std::string Address; // dotted text
    bool Up = false;      // configured up by the administrator
    bool Running = false; // has its link (a carrier): an address without one reaches nobody
    bool Loopback = false;
};
// The IPv4 addresses of the machine's interfaces, in the system's order.
std::vector<TInterface_IPv4> Interface_IPv4_Addresses();
// The address transmitters are given: the first one of a running interface that is neither a
// loopback (127.0.0.0/8) nor link-local (169.254.0.0/16), else the first link-local one of a
// running interface, else fallback.
std::string Choose_Host_IPv4(const std::vector<TInterface_IPv4> &interfaces, const std::string &fallback);

// 8-bit text is Latin-1: each byte one character; characters outside it become '?'.
std::string Utf8_To_Latin1(const std::string &utf8);
std::string Latin1_To_Utf8(const std::string &latin1);

} // namespace platform
