#include "platform/kept_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <vector>

namespace platform {

TSys_Result<int> (*Kept_File_Watch_Add)(int fd, const char *path, uint32_t mask) = Sys_Inotify_Add_Watch;

namespace {

// What a write to a path that leads to no regular file fails with: a device, a pipe or a socket
// would take the bytes and keep none of them.
int Not_Regular_Error(TSys_File_Kind kind) { return kind == TSys_File_Kind::Directory ? EISDIR : ENOTSUP; }

// Tells whether anything happened to the kept files or to their folder since a given moment, for
// the price of one read of an empty inotify queue, where a look-up of the path costs a walk of
// every folder on it.
class TPath_Watch {
public:
    // The number of changes reported so far, counted from 1; 0 when changes cannot be watched.
    uint64_t Changes() {
        if (Look_Depth > 0 && Look_Changes != 0) return Look_Changes;
        const uint64_t changes = Read_Changes();
        if (Look_Depth > 0) Look_Changes = changes;
        return changes;
    }
    // Within a TKept_Paths_Look the queue is read once, by its first write.
    static thread_local int Look_Depth;
    static thread_local uint64_t Look_Changes;

private:
    uint64_t Read_Changes() {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ == Not_Tried) {
            const TSys_Result<int> fd = Sys_Inotify_Init();
            fd_ = fd.Ok() ? fd.Value : Unavailable;
        }
        if (fd_ < 0) return 0;
        // Read under the lock: a change one thread takes from the queue is counted before another
        // thread can find the queue empty and go on with a file that is no longer at the path.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const TSys_Result<size_t> r = Sys_Read(fd_, events, sizeof events);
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
        if (!Kept_File_Watch_Add(fd_, folder.c_str(), names | IN_ONLYDIR | IN_MASK_ADD).Ok()) return -1;
        const uint32_t above = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (std::string up = folder; up.size() > 1 && up.find('/') != std::string::npos;) {
            const size_t cut = up.rfind('/');
            up = cut == 0 ? "/" : up.substr(0, cut);
            if (!Kept_File_Watch_Add(fd_, up.c_str(), above | IN_ONLYDIR | IN_MASK_ADD).Ok()) return -1;
        }
        const uint32_t own = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        const TSys_Result<int> file = Kept_File_Watch_Add(fd_, path.c_str(), own);
        return file.Ok() ? file.Value : -1;
    }

    void Forget(int watch) {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ >= 0 && watch >= 0) Sys_Inotify_Rm_Watch(fd_, watch);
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

// Never destroyed: the kept files of other sources forget their watches in their own
// destructors, whatever the order in which the program's objects end.
TPath_Watch &Kept_Paths() {
    static TPath_Watch &paths = *new TPath_Watch;
    return paths;
}

} // namespace

TKept_Paths_Look::TKept_Paths_Look() { ++TPath_Watch::Look_Depth; }

TKept_Paths_Look::~TKept_Paths_Look() {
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
                if (Sys_Copy_To_Mapping(map_ + p.offset, p.data, p.size)) continue;
                // Cut short behind the program's back. With an image the file is made whole from
                // memory and every part written again; else the write call below extends the file
                // again or says why it cannot, and the next write maps the file as it is then.
                Sys_Unmap(map_, map_size_);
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
    const uint64_t changes = Kept_Paths().Changes();
    if (fd_ >= 0 && changes != 0 && changes == checked_at_ && path == path_) return 0;
    const TSys_Result<TSys_File_Info> st = Sys_Stat(path.c_str());
    if (!st.Ok()) {
        // Gone: skipped as an open of the missing file would be, and never recreated here.
        Close_Locked();
        return st.Error;
    }
    const int refused = st.Value.Kind != TSys_File_Kind::Regular ? Not_Regular_Error(st.Value.Kind)
                        : refusal_                                 ? refusal_(path, st.Value)
                                                                   : 0;
    if (refused != 0) {
        Close_Locked();
        return refused;
    }
    if (fd_ >= 0 && (path != path_ || st.Value.Device != dev_ || st.Value.Inode != ino_ || st.Value.Size != size_ ||
                     (image_ && static_cast<size_t>(st.Value.Size) != image_->size)))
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
    const int watch = changes != 0 ? Kept_Paths().Watch(path) : -1;
    // Reading too is needed for the mapping only; a file the user may only write is still written.
    TSys_Result<int> opened_fd = Sys_Open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (!opened_fd.Ok() && opened_fd.Error == EACCES) opened_fd = Sys_Open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (!opened_fd.Ok()) {
        Kept_Paths().Forget(watch);
        return opened_fd.Error;
    }
    fd_ = opened_fd.Value;
    watch_ = watch;
    TSys_Result<TSys_File_Info> opened = Sys_Fstat(fd_);
    if (!opened.Ok()) {
        Close_Locked();
        return opened.Error;
    }
    if (opened.Value.Kind != TSys_File_Kind::Regular) {
        const int error = Not_Regular_Error(opened.Value.Kind);
        Close_Locked();
        return error;
    }
    path_ = path;
    if (image_ && static_cast<size_t>(opened.Value.Size) != image_->size) {
        const int error = Restore_Locked(path);
        if (error == 0) opened = Sys_Fstat(fd_);
        if (error != 0 || !opened.Ok()) {
            Close_Locked();
            return error != 0 ? error : EIO;
        }
    }
    dev_ = opened.Value.Device;
    ino_ = opened.Value.Inode;
    size_ = opened.Value.Size;
    const int mode = ::fcntl(fd_, F_GETFL);
    if (opened.Value.Size > 0 && mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
        const TSys_Result<void *> mapped = Sys_Map_Shared(fd_, static_cast<size_t>(opened.Value.Size));
        if (mapped.Ok()) {
            map_ = static_cast<char *>(mapped.Value);
            map_size_ = static_cast<size_t>(opened.Value.Size);
        }
    }
    checked_at_ = watch >= 0 ? changes : 0;
    return 0;
}

// The file open at fd_ has another size than the image it mirrors (cut short or grown while the
// program ran): the whole image from memory goes in first.
int TKept_File::Restore_Locked(const std::string &path) {
    const TSys_Result<int64_t> end = Sys_Lseek(fd_, 0, SEEK_END);
    std::vector<char> image(image_->size);
    image_->fill(image.data());
    int error = Sys_Pwrite_All(fd_, image.data(), image.size(), 0);
    if (error == 0) error = Sys_Ftruncate(fd_, static_cast<int64_t>(image.size()));
    if (error != 0) return error;
    if (restored_) restored_(path, end.Value, image.size());
    return 0;
}

void TKept_File::Close() {
    std::lock_guard<std::mutex> g(lock_);
    Close_Locked();
}

void TKept_File::Close_Locked() {
    if (map_) Sys_Unmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
    Kept_Paths().Forget(watch_);
    watch_ = -1;
    if (fd_ >= 0) Sys_Close(fd_);
    fd_ = -1;
    path_.clear();
    checked_at_ = 0;
}

TKept_File::~TKept_File() { Close_Locked(); }

} // namespace platform
