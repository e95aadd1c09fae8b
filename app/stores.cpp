#include "app/stores.h"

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
platform::TOwned_Ptr<TEvent_Block> Event_Block;
uint32_t Event_Block_Size = 0;
std::string Events_File_Error;
std::function<void(const std::string &)> Store_File_Report;

std::string Settings_Dir;
std::string Cfg_File_Name;
std::string Events_File_Name;
std::string Objects_File_Name;

std::mutex Events_File_Lock;

namespace {

// Files hold secrets (the AES key) and the store, so they are private to the user.
constexpr platform::TSys_Mode File_Mode = 0600;

bool Events_File_Error_Red = false;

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

// Creates (or truncates) the file and writes the whole image. Space for all of it is claimed
// first, so a disk that cannot hold the file fails here rather than leaving a short file that the
// next start would take for a damaged one; a file that could not be made whole is removed.
// Returns 0 or the errno value of the failed step.
int Create_With_Image(const std::string &path, const void *image, size_t size) {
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

// Event block <-> korvel.dat image (the file has no gap after the index).
std::vector<char> Event_Image(const TEvent_Block &block) {
    std::vector<char> img(Event_Block_Image_Size);
    std::memcpy(img.data(), &block.Write_Index, 4);
    std::memcpy(img.data() + 4, block.Slots, sizeof block.Slots);
    return img;
}

} // namespace

platform::TStatus Load_Store_Image(const std::string &path, std::vector<char> &image, size_t first, size_t record) {
    using platform::Status_Failed;
    std::fill(image.begin(), image.end(), 0);
    const std::string unread = " the store starts empty, and the file is left as it is for the next start.";
    const TSys_Result<TSys_File_Info> looked_up = platform::Sys_Stat(path.c_str());
    const TSys_File_Info &st = looked_up.Value;
    if (!looked_up.Ok()) {
        const int looked = looked_up.Error;
        if (looked != ENOENT) {
            return Status_Failed(looked, "File " + path + " cannot be read (" + platform::Error_Text(looked) + "):" + unread);
        }
        if (int e = Create_With_Image(path, image.data(), image.size()))
            return Status_Failed(e, "File " + path + " could not be created (" + Size_Text(image.size()) + "): " +
                                        platform::Error_Text(e) + ".");
        return platform::Status_Ok();
    }
    if (st.Kind != TSys_File_Kind::Regular) {
        return Status_Failed(st.Kind == TSys_File_Kind::Directory ? EISDIR : ENOTSUP,
                             "File " + path + " is not a regular file: nothing can be stored in it.");
    }
    // A file that cannot be written is still read: what waits in it is forwarded, and the writes
    // say why they fail.
    TSys_Result<int> fd = Sys_Open(path.c_str(), platform::Open_Read_Write | platform::Open_Close_On_Exec);
    if (!fd.Ok()) fd = Sys_Open(path.c_str(), platform::Open_Read_Only | platform::Open_Close_On_Exec);
    if (!fd.Ok()) {
        Note_Unread(path, st, fd.Error);
        return Status_Failed(fd.Error, "File " + path + " cannot be read (" + platform::Error_Text(fd.Error) + "):" + unread);
    }
    const int64_t size = platform::Sys_Lseek(fd.Value, 0, SEEK_END).Value;
    platform::Sys_Lseek(fd.Value, 0, SEEK_SET);
    if (size == static_cast<int64_t>(image.size())) {
        const TSys_Result<size_t> got = Sys_Read_Up_To(fd.Value, image.data(), image.size());
        Sys_Close(fd.Value);
        if (got.Ok() && got.Value == image.size()) return platform::Status_Ok();
        const int e = got.Ok() ? EIO : got.Error;
        std::fill(image.begin(), image.end(), 0);
        Note_Unread(path, st, e);
        return Status_Failed(e, "File " + path + " cannot be read (" + platform::Error_Text(e) + "):" + unread);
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
        return Status_Failed(e, found + "the file could not be kept aside (" + platform::Error_Text(e) + ") and is left unchanged.");
    }
    const std::string created =
        whole == 0 ? "new file created"
                   : "new file created with the " + std::to_string(whole) + (whole == 1 ? " whole record" : " whole records") +
                         " found in it";
    if (int e = Create_With_Image(path, image.data(), image.size()))
        return Status_Failed(e, found + "the old file is kept as " + kept + "; a new file could not be created (" +
                                    Size_Text(image.size()) + "): " + platform::Error_Text(e) + ".");
    // Not a failure: the store goes on, in a new file, with what the old one held whole.
    return {0, found + created + ". The old file is kept as " + kept + "."};
}

namespace {

// The write index is used modulo the slot count: a file holding a larger one holds the same.
bool Same_Events(const char *file, const char *image, size_t size) {
    uint32_t on_disk, in_memory;
    std::memcpy(&on_disk, file, 4);
    std::memcpy(&in_memory, image, 4);
    return on_disk % Event_Slot_Count == in_memory && std::memcmp(file + 4, image + 4, size - 4) == 0;
}

// The image korvel.dat mirrors, from block: each status as the disk holds it (a record waiting
// for its answer is 1, a mark not written yet is written with it).
TKept_File::TImage Event_Image_Of(const TEvent_Block &block) {
    return {Event_Block_Image_Size, [&block](char *to) {
                std::memcpy(to, &block.Write_Index, 4);
                std::memcpy(to + 4, block.Slots, sizeof block.Slots);
                for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
                    char &status = to[Event_Slot_File_Offset(i)];
                    status = static_cast<char>(Evt_Disk_Status(static_cast<uint8_t>(status)));
                }
            },
            Same_Events};
}

} // namespace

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
        if (s.Format_Mark == 0) {
            s.Format_Mark = Settings_Format_Mark;
            if (write_error == 0) Sys_Pwrite_All(fd.Value, &s, sizeof s, 0);
        }
        if (write_error != 0)
            loaded = platform::Status_Failed(write_error, "Settings cannot be saved: file " + path +
                                                              " cannot be opened for writing (" +
                                                              platform::Error_Text(write_error) + ").");
    }
    if (fd.Ok()) Sys_Close(fd.Value);
    return loaded;
}

platform::TStatus Save_Settings_File(const std::string &path, const TReceiver_Settings &s) {
    return platform::Status_Failed(Write_Whole_File(path, &s, sizeof s));
}

platform::TStatus Rewrite_Settings_File(const std::string &path, const TReceiver_Settings &s) {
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

void Load_Event_Store(const std::string &path, TEvent_Block &block, std::string &error, bool *red) {
    std::memset(&block, 0, sizeof block);
    std::vector<char> image(Event_Block_Image_Size);
    const bool failed = Load_Store_Image(path, image, error, 4, sizeof(TDC9_Event));
    if (red) *red = failed;
    std::memcpy(&block.Write_Index, image.data(), 4);
    std::memcpy(block.Slots, image.data() + 4, sizeof block.Slots);
    block.Write_Index %= Event_Slot_Count;
}

// latevn.dat and korvel.dat are each written once per accepted message, korvel.dat before the
// answer; an open, a write and a close around each cost the receiver as much as the rest of the
// message's handling. The files stay open and mapped instead (see TKept_File).

namespace {
// A store file found changed while running (cut short or grown, another file at its path, or
// bytes written into it by another program) got its whole image from memory again: else the
// next start would have taken it for damaged, or loaded what another program left there, and the
// events and objects in memory would never have been forwarded. Said once per episode: the
// writes of one copy over the file (cut first, then written in pieces) are found one by one.
constexpr uint32_t Restore_Episode_Ms = 5000;

} // namespace

int Store_Unread_Error(const std::string &path, const TSys_File_Info &file) { return Unread_Error(path, file); }

void Report_Store_Restored(const std::string &path, TKept_File::TFound found, int64_t found_size, size_t size) {
    static std::mutex lock;
    static std::map<std::string, uint32_t> said_at;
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
                          std::to_string(size) + ") changed" + restored);
        break;
    case TKept_File::TFound::Other_File:
        Store_File_Report("File " + path + " was replaced by another file" + restored);
        break;
    case TKept_File::TFound::Contents:
        Store_File_Report("File " + path + " was changed by another program" + restored);
        break;
    }
}

namespace {
TKept_File Events_File(Store_Unread_Error, Report_Store_Restored);
} // namespace

bool Write_Event_Store(const std::string &path, const TEvent_Block &block) {
    const TSys_Result<TSys_File_Info> st = platform::Sys_Stat(path.c_str());
    if (st.Ok() && (st.Value.Kind != TSys_File_Kind::Regular || Unread_Error(path, st.Value) != 0)) return false;
    std::vector<char> img = Event_Image(block);
    return Write_Whole_File(path, img.data(), img.size()) == 0;
}

namespace {
// The checks run on the watch's thread: the image is copied and compared under the lock its
// writers hold (the store's, then the file's own, as theirs).
void Check_Events_File() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    if (!Event_Block) return;
    const TKept_File::TImage image = Event_Image_Of(*Event_Block);
    Events_File.Check(Events_File_Name, image);
}
} // namespace

std::vector<platform::TStatus> Load_All_Stores() {
    Event_Block_Size = Event_Block_Image_Size;
    if (!Event_Block) Event_Block = std::make_unique<TEvent_Block>();
    Load_Event_Store(Events_File_Name, *Event_Block, Events_File_Error, &Events_File_Error_Red);
    platform::TStatus settings = Load_Settings_File(Cfg_File_Name, Settings);
    platform::TStatus objects = Object_Store.Load(Objects_File_Name);
    // Opened, and so watched, from now on: a change before the first frame is found too.
    Check_Events_File();
    Events_File.Watch_Changes(Check_Events_File);
    std::vector<platform::TStatus> said;
    for (platform::TStatus *load : {&settings, &objects})
        if (!load->Message.empty()) said.push_back(std::move(*load));
    if (!Events_File_Error.empty()) said.push_back({Events_File_Error_Red ? EIO : 0, Events_File_Error});
    return said;
}

void Close_Store_Files() {
    Events_File.Stop_Watching();
    {
        std::lock_guard<std::mutex> g(Events_File_Lock);
        if (Event_Block) {
            const TKept_File::TImage image = Event_Image_Of(*Event_Block);
            Events_File.Write_Image(Events_File_Name, image);
        }
    }
    Object_Store.Close();
}

std::atomic<uint64_t> Events_Appended{0};
platform::TEvent Output_Work_Event{false, false};
std::atomic<bool> Output_Thread_Idle{false};

void Release_Event_Block() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    Event_Block.reset();
}

bool Event_Waiting(const TDC9_Event &e) { return Evt_Waiting(Evt_Status(e), e.Event_Code); }

uint32_t Count_Waiting_Events(const TEvent_Block &block) {
    uint32_t n = 0;
    for (const TDC9_Event &e : block.Slots) n += Event_Waiting(e);
    return n;
}

void Append_Event(TEvent_Block &block, const TDC9_Event &rec) {
    uint32_t idx = block.Write_Index % Event_Slot_Count;
    TDC9_Event &slot = block.Slots[idx];
    // The other thread must never see the new status with the old content.
    Set_Evt_Status(slot, 0);
    TDC9_Event copy = rec;
    copy.Status = 0;
    std::memcpy(reinterpret_cast<char *>(&slot) + 1, reinterpret_cast<const char *>(&copy) + 1, sizeof copy - 1);
    Set_Evt_Status(slot, rec.Status);
    // Read by the output thread without a lock.
    std::atomic_ref<uint32_t>(block.Write_Index).store((idx + 1) % Event_Slot_Count, std::memory_order_release);
    // Sequentially consistent, as the thread's side: it sees this count or this append sees it idle.
    Events_Appended.fetch_add(1);
    if (Output_Thread_Idle.load()) Output_Work_Event.SetEvent();
}

int Write_Events_File(const std::string &path, std::initializer_list<TKept_File::TPart> parts, bool *open_failed,
                      bool check_path) {
    if (!Event_Block) return Events_File.Pwrite(path, parts, open_failed, check_path);
    const TKept_File::TImage image = Event_Image_Of(*Event_Block);
    return Events_File.Pwrite(path, parts, open_failed, check_path, &image);
}

int Store_Event(const std::string &path, TEvent_Block &block, const TDC9_Event &rec) {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    const uint32_t idx = block.Write_Index % Event_Slot_Count;
    const uint32_t next = (idx + 1) % Event_Slot_Count;
    // Existing file only, as the output thread opens it: a removed korvel.dat stores nothing.
    const TKept_File::TImage image = Event_Image_Of(block);
    const int error =
        Events_File.Pwrite(path, {{&rec, sizeof rec, Event_Slot_File_Offset(idx)}, {&next, sizeof next, 0}}, nullptr, true, &image);
    if (error != 0) return error;
    Append_Event(block, rec);
    return 0;
}

int Wipe_Store_File(const std::string &path, size_t image_size, const std::function<void()> &clear_memory) {
    // Memory and file change together for the watch's check (the object table's caller holds
    // its lock already): the wipe is the program's own change, not another program's.
    std::unique_lock<std::mutex> events(Events_File_Lock, std::defer_lock);
    if (path == Events_File_Name) events.lock();
    const platform::TSys_Result<int> fd = platform::Sys_Open(path.c_str(), platform::Open_Write_Only | platform::Open_Truncate | platform::Open_Close_On_Exec);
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
