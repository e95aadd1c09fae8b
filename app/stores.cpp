#include "app/stores.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/sys.h"
#include "platform/system.h"

using platform::Sys_Close;
using platform::Sys_Open;
using platform::Sys_Pwrite_All;
using platform::Sys_Read_Up_To;
using platform::Sys_Write_All;
using platform::TSys_Result;

TReceiver_Settings Settings;
platform::TOwned_Ptr<TEvent_Block> Event_Block;
uint32_t Event_Block_Size = 0;
TDC9_Object Object_Table[Object_Count];
std::string Events_File_Error;
std::string Objects_File_Error;

std::string Settings_Dir;
std::string Cfg_File_Name;
std::string Events_File_Name;
std::string Objects_File_Name;

std::mutex Events_File_Lock;

namespace {

// Files hold secrets (the AES key) and the store, so they are private to the user.
constexpr mode_t File_Mode = 0600;

// Creates (or truncates) the file and writes the whole image. Space for all of it is claimed
// first, so a disk that cannot hold the file fails here rather than leaving a short file that the
// next start would take for a damaged one; a file that could not be made whole is removed.
// Returns 0 or the errno value of the failed step.
int Create_With_Image(const std::string &path, const void *image, size_t size) {
    const TSys_Result<int> fd = Sys_Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, File_Mode);
    if (!fd.Ok()) return fd.Error;
    int error = posix_fallocate(fd.Value, 0, static_cast<off_t>(size));
    if (error == EOPNOTSUPP || error == EINVAL) error = 0; // no such claim here: the write shows it
    if (error == 0) error = Sys_Write_All(fd.Value, image, size);
    if (const int closed = Sys_Close(fd.Value); closed != 0 && error == 0) error = closed;
    if (error != 0) unlink(path.c_str());
    return error;
}

// Opens (creating when missing, never truncating) and writes size bytes at the start: 0, or the
// errno of the open, the write or the close.
int Write_Whole_File(const std::string &path, const void *data, size_t size) {
    const TSys_Result<int> fd = Sys_Open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, File_Mode);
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
    struct stat st;
    for (int n = 1; lstat(name.c_str(), &st) == 0; ++n) name = path + stamp + "_" + std::to_string(n);
    return name;
}

// Event block <-> korvel.dat image (the file has no gap after the index).
std::vector<char> Event_Image(const TEvent_Block &block) {
    std::vector<char> img(Event_Block_Image_Size);
    std::memcpy(img.data(), &block.Write_Index, 4);
    std::memcpy(img.data() + 4, block.Slots, sizeof block.Slots);
    return img;
}

// The shared load rule of both stores: create when missing, recreate on a wrong size.
// Fills image with the file's bytes (zero when there are none), or sets error.
void Load_Image(const std::string &path, std::vector<char> &image, std::string &error) {
    error.clear();
    std::fill(image.begin(), image.end(), 0);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (int e = Create_With_Image(path, image.data(), image.size()))
            error = "File " + path + " could not be created (" + Size_Text(image.size()) + "): " +
                    platform::Error_Text(e) + ".";
        return;
    }
    const TSys_Result<int> fd = Sys_Open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!fd.Ok()) return;
    off_t size = lseek(fd.Value, 0, SEEK_END);
    lseek(fd.Value, 0, SEEK_SET);
    if (size == static_cast<off_t>(image.size())) {
        Sys_Read_Up_To(fd.Value, image.data(), image.size());
        Sys_Close(fd.Value);
        return;
    }
    Sys_Close(fd.Value);
    const std::string found = "File " + path + " size (" + std::to_string(static_cast<long long>(size)) + "->" +
                              std::to_string(image.size()) + ") error, ";
    // The records in a damaged file may be all that is left of acknowledged events: they are
    // kept aside, never overwritten.
    const std::string kept = Dated_Name(path);
    if (rename(path.c_str(), kept.c_str()) != 0) {
        error = found + "the file could not be kept aside (" + platform::Error_Text(errno) + ") and is left unchanged.";
        return;
    }
    if (int e = Create_With_Image(path, image.data(), image.size())) {
        error = found + "the old file is kept as " + kept + "; a new file could not be created (" +
                Size_Text(image.size()) + "): " + platform::Error_Text(e) + ".";
        return;
    }
    error = found + "new file created. The old file is kept as " + kept + ".";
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

void Load_Settings_File(const std::string &path, TReceiver_Settings &s) {
    std::memset(&s, 0, sizeof s);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Set_Default_Settings(s);
        Create_With_Image(path, &s, sizeof s);
        return;
    }
    const TSys_Result<int> fd = Sys_Open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!fd.Ok()) return;
    Sys_Read_Up_To(fd.Value, &s, sizeof s);
    if (s.Format_Mark == 0) {
        s.Format_Mark = Settings_Format_Mark;
        Sys_Pwrite_All(fd.Value, &s, sizeof s, 0);
    }
    Sys_Close(fd.Value);
}

bool Save_Settings_File(const std::string &path, const TReceiver_Settings &s) {
    return Write_Whole_File(path, &s, sizeof s) == 0;
}

bool Settings_Differ_From_File(const std::string &path, const TReceiver_Settings &s) {
    const TSys_Result<int> fd = Sys_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!fd.Ok()) return true;
    TReceiver_Settings on_disk;
    const TSys_Result<size_t> got = Sys_Read_Up_To(fd.Value, &on_disk, sizeof on_disk);
    Sys_Close(fd.Value);
    return !got.Ok() || got.Value < sizeof on_disk || std::memcmp(&on_disk, &s, sizeof s) != 0;
}

void Write_Settings_To_Existing_File(const std::string &path, const TReceiver_Settings &s) {
    // The operator deleted the file on purpose or the folder is gone: the question writes nothing.
    const TSys_Result<int> fd = Sys_Open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (!fd.Ok()) return;
    Sys_Pwrite_All(fd.Value, &s, sizeof s, 0);
    Sys_Close(fd.Value);
}

void Load_Event_Store(const std::string &path, TEvent_Block &block, std::string &error) {
    std::memset(&block, 0, sizeof block);
    std::vector<char> image(Event_Block_Image_Size);
    Load_Image(path, image, error);
    std::memcpy(&block.Write_Index, image.data(), 4);
    std::memcpy(block.Slots, image.data() + 4, sizeof block.Slots);
    block.Write_Index %= Event_Slot_Count;
}

void Load_Object_Table(const std::string &path, TDC9_Object *table, std::string &error) {
    std::vector<char> image(Object_Table_Image_Size);
    Load_Image(path, image, error);
    std::memcpy(static_cast<void *>(table), image.data(), Object_Table_Image_Size);
    for (uint32_t i = 0; i < Object_Count; ++i) table[i].Ping_Countdown_Sec = Countdown_Of_Minutes(table[i].Ping_Timeout_Min);
}

namespace {

// Tells whether anything happened to the store files or to their folder since a given moment,
// for the price of one read of an empty inotify queue, where a look-up of the path costs a walk
// of every folder on it.
class TPath_Watch {
public:
    // The number of changes reported so far, counted from 1; 0 when changes cannot be watched.
    uint64_t Changes() {
        if (Look_Depth > 0 && Look_Changes != 0) return Look_Changes;
        const uint64_t changes = Read_Changes();
        if (Look_Depth > 0) Look_Changes = changes;
        return changes;
    }
    // Within a TStore_Paths_Look the queue is read once, by its first write.
    static thread_local int Look_Depth;
    static thread_local uint64_t Look_Changes;

private:
    uint64_t Read_Changes() {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ == Not_Tried) {
            const TSys_Result<int> fd = platform::Sys_Inotify_Init();
            fd_ = fd.Ok() ? fd.Value : Unavailable;
        }
        if (fd_ < 0) return 0;
        // Read under the lock: a change one thread takes from the queue is counted before another
        // thread can find the queue empty and go on with a file that is no longer at the path.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const TSys_Result<size_t> r = platform::Sys_Read(fd_, events, sizeof events);
            if (r.Ok() && r.Value > 0) {
                ++changes_;
                continue;
            }
            if (!r.Ok() && r.Error != EAGAIN) {
                Sys_Close(fd_);
                fd_ = Unavailable;
                return 0;
            }
            return changes_;
        }
    }

public:
    // Watches the folder of path for names coming and going, and the file now at path for
    // changes of its own (cut short, deleted, moved). The file's watch, or -1 when either could
    // not be set up: the caller then checks the path before every write.
    int Watch(const std::string &path) {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) return -1;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const uint32_t names = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        if (!platform::Sys_Inotify_Add_Watch(fd_, folder.c_str(), names | IN_ONLYDIR).Ok()) return -1;
        const uint32_t own = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        const TSys_Result<int> file = platform::Sys_Inotify_Add_Watch(fd_, path.c_str(), own);
        return file.Ok() ? file.Value : -1;
    }

    void Forget(int watch) {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ >= 0 && watch >= 0) platform::Sys_Inotify_Rm_Watch(fd_, watch);
    }

private:
    static constexpr int Not_Tried = -2;
    static constexpr int Unavailable = -1;
    std::mutex lock_;
    int fd_ = Not_Tried;
    uint64_t changes_ = 1;
};

thread_local int TPath_Watch::Look_Depth = 0;
thread_local uint64_t TPath_Watch::Look_Changes = 0;

TPath_Watch Store_Paths;

} // namespace

TStore_Paths_Look::TStore_Paths_Look() { ++TPath_Watch::Look_Depth; }

TStore_Paths_Look::~TStore_Paths_Look() {
    if (--TPath_Watch::Look_Depth == 0) TPath_Watch::Look_Changes = 0;
}

int TKept_File::Pwrite(const std::string &path, std::initializer_list<TPart> parts, bool *open_failed, bool check_path) {
    std::lock_guard<std::mutex> g(lock_);
    const int error = check_path || fd_ < 0 ? Current_Locked(path) : 0;
    if (open_failed) *open_failed = error != 0;
    if (error != 0) return error;
    for (const TPart &p : parts) {
        if (map_ && p.offset >= 0 && static_cast<size_t>(p.offset) <= map_size_ &&
            p.size <= map_size_ - static_cast<size_t>(p.offset)) {
            if (platform::Sys_Copy_To_Mapping(map_ + p.offset, p.data, p.size)) continue;
            // Cut short behind the program's back: the write call below extends the file again or
            // says why it cannot, and the next write maps the file as it is then.
            platform::Sys_Unmap(map_, map_size_);
            map_ = nullptr;
            checked_at_ = 0;
        }
        if (const int write_error = Sys_Pwrite_All(fd_, p.data, p.size, p.offset)) return write_error;
    }
    return 0;
}

int TKept_File::Current_Locked(const std::string &path) {
    const uint64_t changes = Store_Paths.Changes();
    if (fd_ >= 0 && changes != 0 && changes == checked_at_ && path == path_) return 0;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Gone: skipped as an open of the missing file would be, and never recreated here.
        const int error = errno;
        Close_Locked();
        return error;
    }
    if (fd_ >= 0 && (path != path_ || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_)) Close_Locked();
    if (fd_ >= 0) {
        checked_at_ = changes;
        return 0;
    }
    return Open_Locked(path, changes);
}

int TKept_File::Open_Locked(const std::string &path, uint64_t changes) {
    // Watched before the open: whatever happens to the path after it is reported.
    const int watch = changes != 0 ? Store_Paths.Watch(path) : -1;
    // Reading too is needed for the mapping only; a file the user may only write is still written.
    TSys_Result<int> opened_fd = Sys_Open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!opened_fd.Ok() && opened_fd.Error == EACCES) opened_fd = Sys_Open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (!opened_fd.Ok()) {
        Store_Paths.Forget(watch);
        return opened_fd.Error;
    }
    fd_ = opened_fd.Value;
    watch_ = watch;
    struct stat opened;
    if (fstat(fd_, &opened) != 0) {
        const int error = errno;
        Close_Locked();
        return error;
    }
    path_ = path;
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    size_ = opened.st_size;
    const int mode = fcntl(fd_, F_GETFL);
    if (S_ISREG(opened.st_mode) && opened.st_size > 0 && mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
        const TSys_Result<void *> mapped = platform::Sys_Map_Shared(fd_, static_cast<size_t>(opened.st_size));
        if (mapped.Ok()) {
            map_ = static_cast<char *>(mapped.Value);
            map_size_ = static_cast<size_t>(opened.st_size);
        }
    }
    checked_at_ = watch >= 0 ? changes : 0;
    return 0;
}

void TKept_File::Close() {
    std::lock_guard<std::mutex> g(lock_);
    Close_Locked();
}

void TKept_File::Close_Locked() {
    if (map_) platform::Sys_Unmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
    Store_Paths.Forget(watch_);
    watch_ = -1;
    if (fd_ >= 0) Sys_Close(fd_);
    fd_ = -1;
    path_.clear();
    checked_at_ = 0;
}

TKept_File::~TKept_File() { Close_Locked(); }

namespace {
// latevn.dat and korvel.dat are each written once per accepted message, korvel.dat before the
// answer; an open, a write and a close around each cost the receiver as much as the rest of the
// message's handling. The files stay open and mapped instead (see TKept_File).
TKept_File Objects_File;
TKept_File Events_File;
} // namespace

void Write_Object_Record(const std::string &path, const TDC9_Object *table, uint32_t index) {
    if (index >= Object_Count) return;
    Objects_File.Pwrite(path, {{&table[index], sizeof(TDC9_Object), static_cast<off_t>(88) * index}});
}

bool Write_Object_Table(const std::string &path, const TDC9_Object *table) {
    return Objects_File.Pwrite(path, {{table, Object_Table_Image_Size, 0}}) == 0;
}

bool Write_Event_Store(const std::string &path, const TEvent_Block &block) {
    std::vector<char> img = Event_Image(block);
    return Write_Whole_File(path, img.data(), img.size()) == 0;
}

void Load_All_Stores() {
    Event_Block_Size = Event_Block_Image_Size;
    if (!Event_Block) Event_Block = std::make_unique<TEvent_Block>();
    Load_Event_Store(Events_File_Name, *Event_Block, Events_File_Error);
    Load_Settings_File(Cfg_File_Name, Settings);
    Load_Object_Table(Objects_File_Name, Object_Table, Objects_File_Error);
}

void Release_Event_Block() {
    Event_Block.reset();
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
}

int Write_Events_File(const std::string &path, std::initializer_list<TKept_File::TPart> parts, bool *open_failed,
                      bool check_path) {
    return Events_File.Pwrite(path, parts, open_failed, check_path);
}

int Store_Event(const std::string &path, TEvent_Block &block, const TDC9_Event &rec) {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    const uint32_t idx = block.Write_Index % Event_Slot_Count;
    const uint32_t next = (idx + 1) % Event_Slot_Count;
    // Existing file only, as the output thread opens it: a removed korvel.dat stores nothing.
    const int error = Events_File.Pwrite(path, {{&rec, sizeof rec, Event_Slot_File_Offset(idx)}, {&next, sizeof next, 0}});
    if (error != 0) return error;
    Append_Event(block, rec);
    return 0;
}
