// System services the program calls by their old names: clock, error texts, folders,
// single-instance lock, 8-bit text.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Milliseconds since the program started, on a monotonic clock (never CPU time).
uint32_t Clock_Ms();

// The system's text for an errno value.
std::string Error_Text(int error_code);

// The user's local application-data folder ($XDG_DATA_HOME, else ~/.local/share), created
// if missing; empty when it cannot be determined.
std::string Local_App_Data_Folder();

// The folder of the running program, ending with '/'.
std::string Program_Folder();

// Creates one folder level with mode 0700; true when it exists afterwards as a folder.
bool Create_Directory(const std::string &path);
bool Directory_Exists(const std::string &path);
bool File_Exists(const std::string &path);

// The single-instance lock: an exclusive flock on <runtime folder>/<name>.lock, held until
// the process ends. Without a runtime folder the lock goes into private_folder (created with
// mode 0700 when missing), never into a folder that other users can write. False when another
// process holds it.
bool Acquire_Instance_Lock(const std::string &name, const std::string &private_folder);
// The lock file path used for a name (for tests and messages).
std::string Instance_Lock_Path(const std::string &name, const std::string &private_folder);

// Host name and its first IPv4 address in dotted text (empty when there is none).
std::string Host_Name();
std::string Host_IPv4(const std::string &host);

// 8-bit text is Latin-1: each byte one character; characters outside it become '?'.
std::string Utf8_To_Latin1(const std::string &utf8);
std::string Latin1_To_Utf8(const std::string &latin1);

} // namespace platform
