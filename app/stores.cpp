#include "app/stores.h"

#include "app/event_store.h"
#include "app/settings_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <vector>

#include "platform/sys.h"
#include "platform/system.h"

using platform::Sys_Close;
using platform::Sys_Open;
using platform::Sys_Pwrite_All;
using platform::Sys_Read_Up_To;
using platform::Sys_Write_All;
using platform::TSys_File_Info;
using platform::TSys_File_Kind;
using platform::TSys_Result;

TReceiver_Settings Settings;
std::function<void(const std::string &, TColor)> Store_File_Report;
bool Store_Files_Expected = false;

std::string Settings_Dir;
std::string Cfg_File_Name;
std::string Objects_File_Name;

namespace {

// Files hold secrets (the AES key) and the store, so they are private to the user.
constexpr platform::TSys_Mode File_Mode = 0600;


// Store files whose contents could not be read at start-up: the events and objects waiting in
// them are not in memory, so writing single records into them would destroy the rest. They are
// left alone for the whole run, for the next start to read.
struct TUnread_File {
    std::string path;
    uint64_t dev;
    uint64_t ino;
    int error;
};
std::mutex Unread_Lock;
std::vector<TUnread_File> Unread_Files;

void Note_Unread(const std::string &path, const TSys_File_Info &st, int error) {
    std::lock_guard<std::mutex> g(Unread_Lock);
    Unread_Files.push_back({path, st.Device, st.Inode, error});
}

// The error the file at path was left unread with, or 0.
int Unread_Error(const std::string &path, const TSys_File_Info &st) {
    std::lock_guard<std::mutex> g(Unread_Lock);
    for (const TUnread_File &f : Unread_Files)
        if (f.path == path && f.dev == st.Device && f.ino == st.Inode) return f.error;
    return 0;
}

// A store file that could not be made at start: its red line is said, and the first look at its
// path, which tries again, is no news (once made, that is said in black).
void Note_Unmade_At_Start(const std::string &path);

// Creates (or truncates) the file and writes the whole image. Space for all of it is claimed
// first, so a disk that cannot hold the file fails here rather than leaving a short file that the
// next start would take for a damaged one; a file that could not be made whole is removed.
// Returns 0 or the errno value of the failed step.
int Create_With_Image(const std::string &path, const void *image, size_t size) {
    if (const int refused = Settings_Folder.Refusal(path)) return refused;
    const TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Write_Only | platform::Open_Create | platform::Open_Truncate | platform::Open_Close_On_Exec, File_Mode);
    if (!fd.Ok()) return fd.Error;
    int error = platform::Sys_Fallocate(fd.Value, 0, static_cast<int64_t>(size));
    if (error == EOPNOTSUPP || error == EINVAL) error = 0; // no such claim here: the write shows it
    if (error == 0) error = Sys_Write_All(fd.Value, image, size);
    if (const int closed = Sys_Close(fd.Value); closed != 0 && error == 0) error = closed;
    if (error != 0) platform::Sys_Unlink(path.c_str());
    return error;
}

// Opens (creating when missing, never truncating) and writes size bytes at the start: 0, or the
// errno of the open, the write or the close.
int Write_Whole_File(const std::string &path, const void *data, size_t size) {
    if (const int refused = Settings_Folder.Refusal(path)) return refused;
    const TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Write_Only | platform::Open_Create | platform::Open_Close_On_Exec, File_Mode);
    if (!fd.Ok()) return fd.Error;
    const int error = Sys_Pwrite_All(fd.Value, data, size, 0);
    const int closed = Sys_Close(fd.Value);
    return error != 0 ? error : closed;
}

std::string Size_Text(size_t size) { return std::to_string(size) + " bytes"; }

// "<path>.YYYY-MM-DD_HH-MM-SS", with "_n" added when a copy of that second exists already.
std::string Dated_Name(const std::string &path) {
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, ".%Y-%m-%d_%H-%M-%S", &t);
    std::string name = path + stamp;
    for (int n = 1; platform::Sys_Lstat(name.c_str()).Ok(); ++n) name = path + stamp + "_" + std::to_string(n);
    return name;
}

} // namespace

// The shared load rule of both stores: create when missing, recreate on a wrong size, with what
// the file still holds whole (the records start at first, record bytes each).
// Fills image with the file's bytes (zero when there are none). Done, with a note of a file
// replaced by a new one (or nothing), or failed (said in red).
TSys_Result<std::string> Load_Store_Image(const std::string &path, std::vector<char> &image, size_t first, size_t record) {
    std::fill(image.begin(), image.end(), 0);
    const std::string unread = " the store starts empty, and the file is left as it is for the next start.";
    const TSys_Result<TSys_File_Info> looked_up = platform::Sys_Stat(path.c_str());
    const TSys_File_Info &st = looked_up.Value;
    if (!looked_up.Ok()) {
        const int looked = looked_up.Error;
        if (looked != ENOENT) {
            return {{}, looked, "File " + path + " cannot be read (" + platform::Error_Text(looked) + "):" + unread};
        }
        if (int e = Create_With_Image(path, image.data(), image.size())) {
            Note_Unmade_At_Start(path);
            return {{}, e, "File " + path + " could not be created (" + Size_Text(image.size()) + "): " +
                               platform::Error_Text(e) + "."};
        }
        // Its events or objects are gone: taken away while the program was not running, or lost
        // with the program killed before it could make the file again.
        if (Store_Files_Expected)
            return {{}, ENOENT, "File " + path + " was missing at start while the settings folder holds the other files: a new empty store was created."};
        return {};
    }
    if (st.Kind != TSys_File_Kind::Regular) {
        return {{}, st.Kind == TSys_File_Kind::Directory ? EISDIR : ENOTSUP,
                "File " + path + " is not a regular file: nothing can be stored in it."};
    }
    // A file that cannot be written is still read: what waits in it is forwarded, and the writes
    // say why they fail.
    TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Read_Write | platform::Open_Close_On_Exec);
    if (!fd.Ok()) fd = Sys_Open(path.c_str(), platform::Open_Read_Only | platform::Open_Close_On_Exec);
    if (!fd.Ok()) {
        Note_Unread(path, st, fd.Error);
        return {{}, fd.Error, "File " + path + " cannot be read (" + platform::Error_Text(fd.Error) + "):" + unread};
    }
    const int64_t size = platform::Sys_Lseek(fd.Value, 0, SEEK_END).Value;
    platform::Sys_Lseek(fd.Value, 0, SEEK_SET);
    if (size == static_cast<int64_t>(image.size())) {
        const TSys_Result<size_t> got = Sys_Read_Up_To(fd.Value, image.data(), image.size());
        Sys_Close(fd.Value);
        if (got.Ok() && got.Value == image.size()) return {};
        const int e = got.Ok() ? EIO : got.Error;
        std::fill(image.begin(), image.end(), 0);
        Note_Unread(path, st, e);
        return {{}, e, "File " + path + " cannot be read (" + platform::Error_Text(e) + "):" + unread};
    }
    // A file cut short (or grown) still holds acknowledged events that wait to be forwarded: the
    // header and every whole record in it are taken, and the rest of the store starts empty.
    size_t whole = 0;
    if (size >= static_cast<int64_t>(first)) {
        const size_t present = std::min(static_cast<size_t>(size), image.size());
        whole = (present - first) / record;
        const TSys_Result<size_t> got = platform::Sys_Pread_Up_To(fd.Value, image.data(), first + whole * record, 0);
        if (!got.Ok() || got.Value < first + whole * record) {
            std::fill(image.begin(), image.end(), 0);
            whole = 0;
        }
    }
    Sys_Close(fd.Value);
    const std::string found = "File " + path + " size (" + std::to_string(static_cast<long long>(size)) + "->" +
                              std::to_string(image.size()) + ") error, ";
    // The damaged file itself may hold more than its whole records: it is kept aside, never
    // overwritten.
    const std::string kept = Dated_Name(path);
    if (const int e = platform::Sys_Rename(path.c_str(), kept.c_str()); e != 0) {
        std::fill(image.begin(), image.end(), 0);
        Note_Unread(path, st, e);
        return {{}, e, found + "the file could not be kept aside (" + platform::Error_Text(e) + ") and is left unchanged."};
    }
    const std::string created =
        whole == 0 ? "new file created"
                   : "new file created with the " + std::to_string(whole) + (whole == 1 ? " whole record" : " whole records") +
                         " found in it";
    if (int e = Create_With_Image(path, image.data(), image.size())) {
        Note_Unmade_At_Start(path);
        return {{}, e, found + "the old file is kept as " + kept + "; a new file could not be created (" +
                           Size_Text(image.size()) + "): " + platform::Error_Text(e) + "."};
    }
    return {found + created + ". The old file is kept as " + kept + "."};
}

void Set_Default_Settings(TReceiver_Settings &s) {
    std::memset(&s, 0, sizeof s);
    s.DC9_Port = 7777;
    s.DC9_Conn_Timeout = 30;
    s.Mon_TCP_Role = TCP_Server;
    s.Mon_Port = 9999;
    s.Test_Rec_Nr = 1;
    std::strcpy(s.Out_IP, "127.0.0.1");
    s.COM_Baud = 9600;
    s.Test_Heartbeat_Period = 30;
    s.Report_Format = Report_MLR2_DG;
    s.Format_Mark = Settings_Format_Mark;
}

platform::TStatus Load_Settings_File(const std::string &path, TReceiver_Settings &s) {
    std::memset(&s, 0, sizeof s);
    if (!platform::Sys_Stat(path.c_str()).Ok()) {
        Set_Default_Settings(s);
        if (int e = Create_With_Image(path, &s, sizeof s))
            return platform::Status_Failed(e, "Settings cannot be saved: file " + path + " could not be created (" +
                                                  platform::Error_Text(e) + ").");
        return platform::Status_Ok();
    }
    // Settings that can be read are used even when they cannot be saved: the receiver must not
    // start with its port and key zeroed because a folder or file is read-only.
    TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Read_Write | platform::Open_Close_On_Exec);
    const int write_error = fd.Error;
    if (!fd.Ok()) fd = Sys_Open(path.c_str(), platform::Open_Read_Only | platform::Open_Close_On_Exec);
    const TSys_Result<size_t> got = fd.Ok() ? Sys_Read_Up_To(fd.Value, &s, sizeof s) : TSys_Result<size_t>{0, fd.Error};
    platform::TStatus loaded;
    if (!got.Ok()) {
        std::memset(&s, 0, sizeof s);
        loaded = platform::Status_Failed(got.Error, "Settings file " + path + " cannot be read (" +
                                                        platform::Error_Text(got.Error) +
                                                        "): every setting is zero, and settings cannot be saved.");
    } else {
        // A file of another size is mostly a write cut short by a crash or a full disk (an
        // empty one is no first start): settings were lost, and the operator must hear of it.
        const TSys_Result<TSys_File_Info> st = platform::Sys_Fstat(fd.Value);
        const int64_t found = got.Value < sizeof s ? static_cast<int64_t>(got.Value)
                              : st.Ok() && st.Value.Kind == TSys_File_Kind::Regular ? st.Value.Size
                                                                                    : int64_t{sizeof s};
        int rewrite_error = -1;
        if (s.Format_Mark == 0) {
            s.Format_Mark = Settings_Format_Mark;
            if (write_error == 0) rewrite_error = Sys_Pwrite_All(fd.Value, &s, sizeof s, 0);
        }
        std::string said;
        if (found != int64_t{sizeof s}) {
            said = "Settings file " + path +
                   (found == 0 ? " is empty (0 bytes, not 256): every setting was set to zero, not to the defaults"
                    : found < int64_t{sizeof s}
                        ? " is " + std::to_string(found) + " bytes long, not 256: the settings after its first " +
                              std::to_string(found) + " bytes were set to zero"
                        : " is " + std::to_string(found) +
                              " bytes long, not 256: its first 256 bytes were taken and the rest ignored");
            if (rewrite_error == 0) said += "; the settings were written back as 256 bytes at the start of the file.";
            else if (rewrite_error > 0)
                said += "; the settings could not be written into the file (" + platform::Error_Text(rewrite_error) + ").";
            else said += "; the file was left as it is.";
        }
        if (write_error != 0)
            loaded = platform::Status_Failed(write_error, said + (said.empty() ? "" : " ") +
                                                              "Settings cannot be saved: file " + path +
                                                              " cannot be opened for writing (" +
                                                              platform::Error_Text(write_error) + ").");
        else if (!said.empty())
            loaded = platform::Status_Failed(EINVAL, said);
    }
    if (fd.Ok()) Sys_Close(fd.Value);
    return loaded;
}

platform::TStatus Save_Settings_File(const std::string &path, const TReceiver_Settings &s) {
    return platform::Status_Failed(Write_Whole_File(path, &s, sizeof s));
}

platform::TStatus Rewrite_Settings_File(const std::string &path, const TReceiver_Settings &s) {
    if (const int refused = Settings_Folder.Refusal(path)) return platform::Status_Failed(refused);
    const TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Write_Only | platform::Open_Close_On_Exec);
    if (!fd.Ok()) return platform::Status_Of(fd);
    const int error = Sys_Pwrite_All(fd.Value, &s, sizeof s, 0);
    const int closed = Sys_Close(fd.Value);
    return platform::Status_Failed(error != 0 ? error : closed);
}

TSys_Result<bool> Settings_Differ_From_File(const std::string &path, const TReceiver_Settings &s) {
    const TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Read_Only | platform::Open_Close_On_Exec);
    if (!fd.Ok()) return {true, fd.Error};
    TReceiver_Settings on_disk;
    const TSys_Result<size_t> got = Sys_Read_Up_To(fd.Value, &on_disk, sizeof on_disk);
    Sys_Close(fd.Value);
    if (!got.Ok()) return {true, got.Error};
    return {got.Value < sizeof on_disk || std::memcmp(&on_disk, &s, sizeof s) != 0};
}

namespace {
// A store file found changed while running (cut short or grown, another file at its path, or
// bytes written into it by another program) got its whole image from memory again: else the
// next start would have taken it for damaged, or loaded what another program left there, and the
// events and objects in memory would never have been forwarded. Said once per episode: the
// writes of one copy over the file (cut first, then written in pieces) are found one by one.
constexpr uint32_t Restore_Episode_Ms = 5000;

} // namespace

int Store_File_Unread_Error(const std::string &path, const TSys_File_Info &file) {
    // A settings folder that is not this copy's (another copy owns the one at the path) is never written.
    if (const int refused = Settings_Folder.Refusal(path)) return refused;
    return Unread_Error(path, file);
}

namespace {
// The store files gone while running that could not be made again, said so.
std::mutex Unmade_Lock;
std::map<std::string, bool> Unmade_Said;

void Note_Unmade_At_Start(const std::string &path) {
    std::lock_guard<std::mutex> g(Unmade_Lock);
    Unmade_Said[path] = true;
}

std::string Gone_Text(TKept_File::TFound found) {
    switch (found) {
    case TKept_File::TFound::Removed:
        return "was removed";
    case TKept_File::TFound::Moved:
        return "was moved away";
    default:
        return "was missing";
    }
}
} // namespace

void Report_Store_Unmade(const std::string &path, TKept_File::TFound found, int error) {
    {
        std::lock_guard<std::mutex> g(Unmade_Lock);
        bool &said = Unmade_Said[path];
        if (said) return;
        said = true;
    }
    if (!Store_File_Report) return;
    Store_File_Report("File " + path + " " + Gone_Text(found) + " while running and cannot be made again (" +
                          platform::Error_Text(error) + "): it is tried again every " +
                          std::to_string(TKept_File::Remake_Retry_Ms / 1000) + " s.",
                      clRed);
}

void Report_Store_Restored(const std::string &path, TKept_File::TFound found, int64_t found_size, size_t size) {
    static std::mutex lock;
    static std::map<std::string, uint32_t> said_at;
    const bool gone = found == TKept_File::TFound::Removed || found == TKept_File::TFound::Moved ||
                      found == TKept_File::TFound::Missing;
    if (gone) {
        bool was_unmade = false;
        {
            std::lock_guard<std::mutex> g(Unmade_Lock);
            const auto said = Unmade_Said.find(path);
            if (said != Unmade_Said.end() && said->second) {
                said->second = false;
                was_unmade = true;
            }
        }
        // Its red line was said when it could not be made: this is the end of that state.
        if (was_unmade) {
            if (Store_File_Report)
                Store_File_Report("File " + path + " was made again: the whole store was written again from memory.", clBlack);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(lock);
        const uint32_t now = platform::Clock_Ms();
        const auto said = said_at.find(path);
        const bool again = said != said_at.end() && now - said->second < Restore_Episode_Ms;
        said_at[path] = now;
        if (again) return;
    }
    if (!Store_File_Report) return;
    const std::string restored = " while running: the whole store was written again from memory.";
    switch (found) {
    case TKept_File::TFound::Size:
        Store_File_Report("File " + path + " size (" + std::to_string(static_cast<long long>(found_size)) + "->" +
                              std::to_string(size) + ") changed" + restored,
                          clRed);
        break;
    case TKept_File::TFound::Other_File:
        Store_File_Report("File " + path + " was replaced by another file" + restored, clRed);
        break;
    case TKept_File::TFound::Contents:
        Store_File_Report("File " + path + " was changed by another program" + restored, clRed);
        break;
    case TKept_File::TFound::Removed:
    case TKept_File::TFound::Moved:
    case TKept_File::TFound::Missing:
        Store_File_Report("File " + path + " " + Gone_Text(found) + restored, clRed);
        break;
    }
}

platform::TStatus Write_Store_File_Start(const std::string &path, const void *data, size_t size) {
    return platform::Status_Failed(Write_Whole_File(path, data, size));
}

std::vector<platform::TStatus> Load_All_Stores() {
    platform::TStatus settings = Load_Settings_File(Cfg_File_Name, Settings);
    platform::TStatus objects = Object_Store.Load(Objects_File_Name);
    std::vector<platform::TStatus> said;
    for (platform::TStatus *load : {&settings, &objects})
        if (!load->Message.empty()) said.push_back(std::move(*load));
    const TSys_Result<std::string> &events = Event_Store.Load_Result();
    if (!events.Ok()) said.push_back({events.Error, events.Message});
    else if (!events.Value.empty()) said.push_back({0, events.Value});
    return said;
}

void Close_Store_Files() { Object_Store.Close(); }

int Wipe_Store_File(TKept_File &file, const std::string &path, size_t image_size,
                    const std::function<void()> &clear_memory) {
    // Memory and file change together for the watch's check (the caller holds the store's
    // lock already): the wipe is the program's own change, not another program's.
    if (const int refused = Settings_Folder.Refusal(path)) return refused;
    const platform::TSys_Result<int> fd = platform::Sys_Open(path.c_str(), platform::Open_Write_Only | platform::Open_Truncate | platform::Open_Close_On_Exec);
    if (!fd.Ok() && fd.Error == ENOENT) {
        // Removed before the wipe: made empty, as the wipe leaves it.
        const TKept_File::TImage empty{image_size, [image_size](char *to) { std::memset(to, 0, image_size); }};
        const int error = file.Write_Image(path, empty);
        if (error == 0) clear_memory();
        return error;
    }
    if (!fd.Ok()) return fd.Error;
    clear_memory();
    static const char zeros[65536] = {};
    int error = 0;
    for (size_t left = image_size; left > 0 && error == 0;) {
        const size_t chunk = left < sizeof zeros ? left : sizeof zeros;
        error = platform::Sys_Write_All(fd.Value, zeros, chunk);
        left -= chunk;
    }
    if (const int closed = platform::Sys_Close(fd.Value); closed != 0 && error == 0) error = closed;
    return error;
}
