#include "app/stores.h"

#include <cerrno>
#include <cstddef>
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
std::string Settings_File_Error;
std::function<void(const std::string &)> Store_File_Report;
platform::TSys_Result<int> (*Store_Watch_Add)(int fd, const char *path, uint32_t mask) = platform::Sys_Inotify_Add_Watch;

std::string Settings_Dir;
std::string Cfg_File_Name;
std::string Events_File_Name;
std::string Objects_File_Name;

std::mutex Events_File_Lock;

namespace {

// Files hold secrets (the AES key) and the store, so they are private to the user.
constexpr mode_t File_Mode = 0600;

// What a write to a store path that leads to no regular file fails with: a device, a pipe or a
// socket would take the bytes and keep none of them.
int Not_Regular_Error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENOTSUP; }

bool Events_File_Error_Red = false;
bool Objects_File_Error_Red = false;

// Store files whose contents could not be read at start-up: the events and objects waiting in
// them are not in memory, so writing single records into them would destroy the rest. They are
// left alone for the whole run, for the next start to read.
struct TUnread_File {
    std::string path;
    dev_t dev;
    ino_t ino;
    int error;
};
std::mutex Unread_Lock;
std::vector<TUnread_File> Unread_Files;

void Note_Unread(const std::string &path, const struct stat &st, int error) {
    std::lock_guard<std::mutex> g(Unread_Lock);
    Unread_Files.push_back({path, st.st_dev, st.st_ino, error});
}

// The error the file at path was left unread with, or 0.
int Unread_Error(const std::string &path, const struct stat &st) {
    std::lock_guard<std::mutex> g(Unread_Lock);
    for (const TUnread_File &f : Unread_Files)
        if (f.path == path && f.dev == st.st_dev && f.ino == st.st_ino) return f.error;
    return 0;
}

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
// Fills image with the file's bytes (zero when there are none), or sets error; true when error
// tells of a failure (said in red) rather than of a file replaced by a new one.
bool Load_Image(const std::string &path, std::vector<char> &image, std::string &error) {
    error.clear();
    std::fill(image.begin(), image.end(), 0);
    const std::string unread = " the store starts empty, and the file is left as it is for the next start.";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int looked = errno;
        if (looked != ENOENT) {
            error = "File " + path + " cannot be read (" + platform::Error_Text(looked) + "):" + unread;
            return true;
        }
        if (int e = Create_With_Image(path, image.data(), image.size())) {
            error = "File " + path + " could not be created (" + Size_Text(image.size()) + "): " +
                    platform::Error_Text(e) + ".";
            return true;
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "File " + path + " is not a regular file: nothing can be stored in it.";
        return true;
    }
    // A file that cannot be written is still read: what waits in it is forwarded, and the writes
    // say why they fail.
    TSys_Result<int> fd = Sys_Open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!fd.Ok()) fd = Sys_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!fd.Ok()) {
        Note_Unread(path, st, fd.Error);
        error = "File " + path + " cannot be read (" + platform::Error_Text(fd.Error) + "):" + unread;
        return true;
    }
    off_t size = lseek(fd.Value, 0, SEEK_END);
    lseek(fd.Value, 0, SEEK_SET);
    if (size == static_cast<off_t>(image.size())) {
        const TSys_Result<size_t> got = Sys_Read_Up_To(fd.Value, image.data(), image.size());
        Sys_Close(fd.Value);
        if (got.Ok() && got.Value == image.size()) return false;
        const int e = got.Ok() ? EIO : got.Error;
        std::fill(image.begin(), image.end(), 0);
        Note_Unread(path, st, e);
        error = "File " + path + " cannot be read (" + platform::Error_Text(e) + "):" + unread;
        return true;
    }
    Sys_Close(fd.Value);
    const std::string found = "File " + path + " size (" + std::to_string(static_cast<long long>(size)) + "->" +
                              std::to_string(image.size()) + ") error, ";
    // The records in a damaged file may be all that is left of acknowledged events: they are
    // kept aside, never overwritten.
    const std::string kept = Dated_Name(path);
    if (rename(path.c_str(), kept.c_str()) != 0) {
        const int e = errno;
        Note_Unread(path, st, e);
        error = found + "the file could not be kept aside (" + platform::Error_Text(e) + ") and is left unchanged.";
        return true;
    }
    if (int e = Create_With_Image(path, image.data(), image.size())) {
        error = found + "the old file is kept as " + kept + "; a new file could not be created (" +
                Size_Text(image.size()) + "): " + platform::Error_Text(e) + ".";
        return true;
    }
    error = found + "new file created. The old file is kept as " + kept + ".";
    return false;
}

// The image korvel.dat mirrors, from block. A record written and waiting for its answer (3 in
// memory) is 1 on disk, as the output thread's passes leave it.
TKept_File::TImage Event_Image_Of(const TEvent_Block &block) {
    return {Event_Block_Image_Size, [&block](char *to) {
                std::memcpy(to, &block.Write_Index, 4);
                std::memcpy(to + 4, block.Slots, sizeof block.Slots);
                for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
                    char &status = to[Event_Slot_File_Offset(i)];
                    if (status == (Evt_Stored | Evt_On_Disk)) status = Evt_Stored;
                }
            }};
}

TKept_File::TImage Object_Image_Of(const TDC9_Object *table) {
    return {Object_Table_Image_Size, [table](char *to) { std::memcpy(to, static_cast<const void *>(table), Object_Table_Image_Size); }};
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

void Load_Settings_File(const std::string &path, TReceiver_Settings &s, std::string *error) {
    std::memset(&s, 0, sizeof s);
    std::string message;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Set_Default_Settings(s);
        if (int e = Create_With_Image(path, &s, sizeof s))
            message = "Settings cannot be saved: file " + path + " could not be created (" + platform::Error_Text(e) + ").";
        if (error) *error = message;
        return;
    }
    // Settings that can be read are used even when they cannot be saved: the receiver must not
    // start with its port and key zeroed because a folder or file is read-only.
    TSys_Result<int> fd = Sys_Open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int write_error = fd.Error;
    if (!fd.Ok()) fd = Sys_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const TSys_Result<size_t> got = fd.Ok() ? Sys_Read_Up_To(fd.Value, &s, sizeof s) : TSys_Result<size_t>{0, fd.Error};
    if (!got.Ok()) {
        std::memset(&s, 0, sizeof s);
        message = "Settings file " + path + " cannot be read (" + platform::Error_Text(got.Error) +
                  "): every setting is zero, and settings cannot be saved.";
    } else {
        if (s.Format_Mark == 0) {
            s.Format_Mark = Settings_Format_Mark;
            if (write_error == 0) Sys_Pwrite_All(fd.Value, &s, sizeof s, 0);
        }
        if (write_error != 0)
            message = "Settings cannot be saved: file " + path + " cannot be opened for writing (" +
                      platform::Error_Text(write_error) + ").";
    }
    if (fd.Ok()) Sys_Close(fd.Value);
    if (error) *error = message;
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

void Load_Event_Store(const std::string &path, TEvent_Block &block, std::string &error, bool *red) {
    std::memset(&block, 0, sizeof block);
    std::vector<char> image(Event_Block_Image_Size);
    const bool failed = Load_Image(path, image, error);
    if (red) *red = failed;
    std::memcpy(&block.Write_Index, image.data(), 4);
    std::memcpy(block.Slots, image.data() + 4, sizeof block.Slots);
    block.Write_Index %= Event_Slot_Count;
}

void Load_Object_Table(const std::string &path, TDC9_Object *table, std::string &error, bool *red) {
    std::vector<char> image(Object_Table_Image_Size);
    const bool failed = Load_Image(path, image, error);
    if (red) *red = failed;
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
    // Watches the folder of path for names coming and going, every folder above it for folders
    // renamed or removed (a folder above moved away, or swapped with a copy, leads the path
    // elsewhere without a word in the folder itself), and the file now at path for changes of its
    // own (cut short, deleted, moved). The file's watch, or -1 when any of them could not be set
    // up: the caller then checks the path before every write.
    int Watch(const std::string &path) {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) return -1;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const uint32_t names = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        if (!Store_Watch_Add(fd_, folder.c_str(), names | IN_ONLYDIR | IN_MASK_ADD).Ok()) return -1;
        const uint32_t above = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (std::string up = folder; up.size() > 1 && up.find('/') != std::string::npos;) {
            const size_t cut = up.rfind('/');
            up = cut == 0 ? "/" : up.substr(0, cut);
            if (!Store_Watch_Add(fd_, up.c_str(), above | IN_ONLYDIR | IN_MASK_ADD).Ok()) return -1;
        }
        const uint32_t own = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        const TSys_Result<int> file = Store_Watch_Add(fd_, path.c_str(), own);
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

int TKept_File::Pwrite(const std::string &path, std::initializer_list<TPart> parts, bool *open_failed, bool check_path,
                       const TImage *image) {
    std::lock_guard<std::mutex> g(lock_);
    image_ = image;
    struct TForget {
        const TImage *&image;
        ~TForget() { image = nullptr; }
    } forget{image_};
    int error = check_path || fd_ < 0 ? Current_Locked(path) : 0;
    if (open_failed) *open_failed = error != 0;
    if (error != 0) return error;
    bool looked_again = false;
    for (bool again = true; again;) {
        again = false;
        for (const TPart &p : parts) {
            if (map_ && p.offset >= 0 && static_cast<size_t>(p.offset) <= map_size_ &&
                p.size <= map_size_ - static_cast<size_t>(p.offset)) {
                if (platform::Sys_Copy_To_Mapping(map_ + p.offset, p.data, p.size)) continue;
                // Cut short behind the program's back. With an image the file is made whole from
                // memory and every part written again; else the write call below extends the file
                // again or says why it cannot, and the next write maps the file as it is then.
                platform::Sys_Unmap(map_, map_size_);
                map_ = nullptr;
                checked_at_ = 0;
                if (image_ && !looked_again) {
                    looked_again = again = true;
                    Close_Locked();
                    error = Current_Locked(path);
                    if (error != 0) {
                        if (open_failed) *open_failed = true;
                        return error;
                    }
                    break;
                }
            }
            if (const int write_error = Sys_Pwrite_All(fd_, p.data, p.size, p.offset)) return write_error;
        }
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
    const int refused = S_ISREG(st.st_mode) ? Unread_Error(path, st) : Not_Regular_Error(st.st_mode);
    if (refused != 0) {
        Close_Locked();
        return refused;
    }
    if (fd_ >= 0 && (path != path_ || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ ||
                     (image_ && static_cast<size_t>(st.st_size) != image_->size)))
        Close_Locked();
    if (fd_ >= 0) {
        // Without a watch on the file nothing would tell of its next change: look again next time.
        checked_at_ = watch_ >= 0 ? changes : 0;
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
    if (!S_ISREG(opened.st_mode)) {
        const int error = Not_Regular_Error(opened.st_mode);
        Close_Locked();
        return error;
    }
    path_ = path;
    if (image_ && static_cast<size_t>(opened.st_size) != image_->size) {
        if (const int error = Restore_Locked(path); error != 0 || fstat(fd_, &opened) != 0) {
            Close_Locked();
            return error != 0 ? error : EIO;
        }
    }
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    size_ = opened.st_size;
    const int mode = fcntl(fd_, F_GETFL);
    if (opened.st_size > 0 && mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
        const TSys_Result<void *> mapped = platform::Sys_Map_Shared(fd_, static_cast<size_t>(opened.st_size));
        if (mapped.Ok()) {
            map_ = static_cast<char *>(mapped.Value);
            map_size_ = static_cast<size_t>(opened.st_size);
        }
    }
    checked_at_ = watch >= 0 ? changes : 0;
    return 0;
}

// The file open at fd_ has another size than the store it mirrors (cut short or grown while the
// program ran): the next start would take it for damaged and start empty, and the events and
// objects in it would never be forwarded. So the whole image from memory goes in first.
int TKept_File::Restore_Locked(const std::string &path) {
    const off_t found = lseek(fd_, 0, SEEK_END);
    std::vector<char> image(image_->size);
    image_->fill(image.data());
    int error = Sys_Pwrite_All(fd_, image.data(), image.size(), 0);
    if (error == 0 && ftruncate(fd_, static_cast<off_t>(image.size())) != 0) error = errno;
    if (error != 0) return error;
    if (Store_File_Report)
        Store_File_Report("File " + path + " size (" + std::to_string(static_cast<long long>(found)) + "->" +
                          std::to_string(image.size()) + ") changed while running: the whole store was written again from memory.");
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
    const TKept_File::TImage image = Object_Image_Of(table);
    Objects_File.Pwrite(path, {{&table[index], sizeof(TDC9_Object), static_cast<off_t>(88) * index}}, nullptr, true, &image);
}

bool Write_Object_Table(const std::string &path, const TDC9_Object *table) {
    const TKept_File::TImage image = Object_Image_Of(table);
    return Objects_File.Pwrite(path, {{table, Object_Table_Image_Size, 0}}, nullptr, true, &image) == 0;
}

bool Write_Event_Store(const std::string &path, const TEvent_Block &block) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || Unread_Error(path, st) != 0)) return false;
    std::vector<char> img = Event_Image(block);
    return Write_Whole_File(path, img.data(), img.size()) == 0;
}

void Load_All_Stores() {
    Event_Block_Size = Event_Block_Image_Size;
    if (!Event_Block) Event_Block = std::make_unique<TEvent_Block>();
    Load_Event_Store(Events_File_Name, *Event_Block, Events_File_Error, &Events_File_Error_Red);
    Load_Settings_File(Cfg_File_Name, Settings, &Settings_File_Error);
    Load_Object_Table(Objects_File_Name, Object_Table, Objects_File_Error, &Objects_File_Error_Red);
}

std::vector<TStartup_Message> Startup_Store_Messages() {
    std::vector<TStartup_Message> messages;
    if (!Settings_File_Error.empty()) messages.push_back({Settings_File_Error, true});
    if (!Objects_File_Error.empty()) messages.push_back({Objects_File_Error, Objects_File_Error_Red});
    if (!Events_File_Error.empty()) messages.push_back({Events_File_Error, Events_File_Error_Red});
    return messages;
}

std::atomic<uint64_t> Events_Appended{0};
platform::TEvent Output_Work_Event{false, false};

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
    Events_Appended.fetch_add(1, std::memory_order_release);
    Output_Work_Event.SetEvent();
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

void Remove_Object(TDC9_Object *table, uint32_t index) {
    if (index >= Object_Count) return;
    uint32_t last = Object_Count - 1;
    while (last > index && table[last].Rx_Time == 0) --last;
    constexpr size_t flags_at = offsetof(TDC9_Object, Flags);
    for (uint32_t k = index; k < last; ++k) {
        char *to = reinterpret_cast<char *>(&table[k]);
        const char *from = reinterpret_cast<const char *>(&table[k + 1]);
        std::memcpy(to, from, flags_at);
        std::memcpy(to + flags_at + 1, from + flags_at + 1, sizeof(TDC9_Object) - flags_at - 1);
        std::atomic_ref<uint8_t>(table[k].Flags).store(Obj_Flags(table[k + 1]), std::memory_order_release);
    }
    char *vacated = reinterpret_cast<char *>(&table[last]);
    std::memset(vacated, 0, flags_at);
    std::memset(vacated + flags_at + 1, 0, sizeof(TDC9_Object) - flags_at - 1);
    std::atomic_ref<uint8_t>(table[last].Flags).store(0, std::memory_order_release);
}

int Wipe_Store_File(const std::string &path, size_t image_size, const std::function<void()> &clear_memory) {
    const platform::TSys_Result<int> fd = platform::Sys_Open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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
