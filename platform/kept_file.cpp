#include "platform/kept_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace platform {

TSys_Result<int> (*Kept_File_Watch_Add)(int fd, const char *path, uint32_t mask) = Sys_Inotify_Add_Watch;

namespace {
TSys_Result<int> Queued_Bytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return {0, errno, {}};
    return {queued, 0, {}};
}
} // namespace

TSys_Result<int> (*Kept_Files_Queued)(int fd) = Queued_Bytes;

namespace {

// What a write to a path that leads to no regular file fails with: a device, a pipe or a socket
// would take the bytes and keep none of them.
int Not_Regular_Error(TSys_File_Kind kind) { return kind == TSys_File_Kind::Directory ? EISDIR : ENOTSUP; }

// A folder in which resolving a path looks a name up; last: the name ends the path (or a link's
// target), so a file may be created there where none was.
struct TLookup_Folder {
    std::string folder;
    bool last;
};

std::deque<std::string> Path_Names(const std::string &path) {
    std::deque<std::string> names;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

// Every folder that a look-up of path goes through, links followed: the folders of each link
// itself and those of its target. Renaming or replacing any name in any of them can lead the
// path to another file. Each folder given is free of links.
std::vector<TLookup_Folder> Lookup_Folders(const std::string &path) {
    std::vector<TLookup_Folder> folders;
    std::deque<std::string> rest = Path_Names(path);
    std::string at = !path.empty() && path[0] == '/' ? "/" : ".";
    const auto join = [](const std::string &folder, const std::string &name) {
        return folder == "/" ? "/" + name : folder + "/" + name;
    };
    for (int links = 40; !rest.empty();) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            const size_t cut = at.rfind('/');
            at = cut == std::string::npos ? at + "/.." : cut == 0 ? "/" : at.substr(0, cut);
            continue;
        }
        folders.push_back({at, rest.empty()});
        const std::string next = join(at, name);
        const TSys_Result<std::string> link = Sys_Readlink(next.c_str());
        if (link.Ok() && links-- > 0) {
            const std::deque<std::string> target = Path_Names(link.Value);
            rest.insert(rest.begin(), target.begin(), target.end());
            if (!link.Value.empty() && link.Value[0] == '/') at.assign(1, '/');
            continue;
        }
        if (!link.Ok() && link.Error != EINVAL) break; // nothing further to look up there
        at = next;
    }
    return folders;
}

// Tells whether anything happened to the kept files or on their paths since a given moment, for
// the price of reading a counter: its own thread waits for the kernel's reports, counts them and
// has each watched kept file checked at once, while a look-up of the path costs a walk of every
// folder on it.
class TPath_Watch {
public:
    TPath_Watch() {
        const TSys_Result<int> fd = Sys_Inotify_Init();
        if (!fd.Ok()) return;
        fd_ = fd.Value;
        working_ = true;
        std::thread([this] { Run(); }).detach();
    }

    // The number of changes reported so far, counted from 1; 0 when changes cannot be watched.
    // *pending tells of reports the kernel has queued that the thread has not counted yet: a
    // write then looks at the path itself, so that nothing acknowledged goes into a file that was
    // moved or deleted a moment before.
    //
    // The order that makes this exact: the thread sets busy_ before it reads the queue, and
    // clears it only after it counted what it read; here the queue is looked at first, busy_
    // next and the count last. A report is then in the queue at the look, or taken by a thread
    // still busy, or already counted. In a batch (TKept_Paths_Batch) the batch's wait on the
    // report descriptor stands for the look at the queue: a report queued before the wait and
    // still queued at it made the descriptor ready there (the reported batch looks at the queue),
    // and one that the thread took before it is seen through busy_ or the count.
    uint64_t Changes(bool *pending) {
        if (Look_Depth > 0 && Look_Changes != 0) {
            *pending = Look_Pending;
            return Look_Changes;
        }
        bool queued = false;
        if (!working_.load()) {
        } else if (Batch_Depth > 0 && !Reports_Unseen) {
            queued = busy_.load();
        } else {
            queued = Reports_Queued();
            // Everything reported up to this look is counted: later reports make the descriptor
            // ready again for the next batch.
            if (!queued) Reports_Unseen = false;
        }
        *pending = queued;
        const uint64_t changes = working_.load() ? changes_.load() : 0;
        if (Look_Depth > 0) {
            Look_Changes = changes;
            Look_Pending = *pending;
        }
        return changes;
    }
    static thread_local int Batch_Depth;
    // A batch of this thread saw reports that no look at the queue has found gone since.
    static thread_local bool Reports_Unseen;

    int Descriptor() const { return working_.load() ? fd_ : -1; }

    // Within a TKept_Paths_Look the count is taken once, by its first write.
    static thread_local int Look_Depth;
    static thread_local uint64_t Look_Changes;
    static thread_local bool Look_Pending;

    // Watches every folder the path leads through for names going, coming or renamed (a folder
    // above moved away, or swapped with a copy, leads the path elsewhere without a word in the
    // file's own folder), the folders where the path's last name is looked up also for names
    // created, and the file now at path for changes of its own (written, cut, deleted, moved).
    // The file's watch, or -1 when any of them could not be set up: the caller then checks the
    // path before every write.
    int Watch(const std::string &path) {
        if (!working_.load()) return -1;
        std::lock_guard<std::mutex> g(lock_);
        const uint32_t above = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const TLookup_Folder &f : Lookup_Folders(path)) {
            const uint32_t mask = (f.last ? above | IN_CREATE : above) | IN_ONLYDIR | IN_MASK_ADD;
            if (!Kept_File_Watch_Add(fd_, f.folder.c_str(), mask).Ok()) return -1;
        }
        const uint32_t own = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        const TSys_Result<int> file = Kept_File_Watch_Add(fd_, path.c_str(), own);
        return file.Ok() ? file.Value : -1;
    }

    void Forget(int watch) {
        std::lock_guard<std::mutex> g(lock_);
        if (working_.load() && watch >= 0) Sys_Inotify_Rm_Watch(fd_, watch);
    }

    void Add_Check(const TKept_File *file, std::function<void()> check) {
        std::lock_guard<std::mutex> g(checks_lock_);
        for (TCheck &c : checks_) {
            if (c.file == file) {
                c.check = std::move(check);
                return;
            }
        }
        checks_.push_back({file, std::move(check)});
    }
    void Remove_Check(const TKept_File *file) {
        std::lock_guard<std::mutex> g(checks_lock_);
        std::erase_if(checks_, [file](const TCheck &c) { return c.file == file; });
    }

    // Every report queued so far was read, counted and checked: the queue is looked at first, as
    // the thread takes it while busy.
    bool Idle() { return !working_.load() || !Reports_Queued(); }

private:
    // Reports in the kernel's queue, or taken by the thread and not yet counted and checked. The
    // queue first: a report taken from it after this look was taken while busy_ was set.
    bool Reports_Queued() {
        const TSys_Result<int> queued = Kept_Files_Queued(fd_);
        return !queued.Ok() || queued.Value != 0 || busy_.load();
    }

    void Run() {
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            const TSys_Result<int> polled = Sys_Poll(&ready, 1, TKept_File::Remake_Retry_Ms);
            if (!polled.Ok()) break;
            if (polled.Value == 0) {
                // No report: a file that could not be made is tried again all the same.
                std::lock_guard<std::mutex> g(checks_lock_);
                for (TCheck &c : checks_)
                    if (c.file->Owed()) c.check();
                continue;
            }
            busy_ = true;
            bool any = false;
            TSys_Result<size_t> r;
            while ((r = Sys_Read(fd_, events, sizeof events)).Ok() && r.Value > 0) any = true;
            if (!r.Ok() && r.Error != EAGAIN) break;
            if (any) {
                // Counted first: a write from now on looks at the path, whatever the checks find.
                changes_.fetch_add(1);
                std::lock_guard<std::mutex> g(checks_lock_);
                for (TCheck &c : checks_) c.check();
            }
            busy_ = false;
        }
        busy_ = false;
        // No more reports: every write looks at the path from now on.
        working_ = false;
    }

    struct TCheck {
        const TKept_File *file;
        std::function<void()> check;
    };
    // Guards the watches (lock_) and the checks (checks_lock_). A check takes the locks of its
    // store and then of its file, whose writes add watches: so a check never runs under lock_.
    std::mutex lock_;
    std::mutex checks_lock_;
    std::vector<TCheck> checks_;
    int fd_ = -1;
    std::atomic<bool> working_{false};
    std::atomic<bool> busy_{false};
    std::atomic<uint64_t> changes_{1};
};

thread_local int TPath_Watch::Look_Depth = 0;
thread_local uint64_t TPath_Watch::Look_Changes = 0;
thread_local bool TPath_Watch::Look_Pending = false;
thread_local int TPath_Watch::Batch_Depth = 0;
thread_local bool TPath_Watch::Reports_Unseen = false;

// Never destroyed: the kept files of other sources forget their watches in their own
// destructors, whatever the order in which the program's objects end.
TPath_Watch &Kept_Paths() {
    static TPath_Watch &paths = *new TPath_Watch;
    return paths;
}

} // namespace

bool Kept_Files_Watch_Idle() { return Kept_Paths().Idle(); }

TSys_Result<int> Kept_Files_Report_Descriptor() {
    const int fd = Kept_Paths().Descriptor();
    if (fd < 0) return {-1, EBADF, {}};
    return {fd, 0, {}};
}

TKept_Paths_Batch::TKept_Paths_Batch(bool reported) {
    ++TPath_Watch::Batch_Depth;
    if (reported) TPath_Watch::Reports_Unseen = true;
}

TKept_Paths_Batch::~TKept_Paths_Batch() { --TPath_Watch::Batch_Depth; }

TKept_Paths_Look::TKept_Paths_Look() { ++TPath_Watch::Look_Depth; }

TKept_Paths_Look::~TKept_Paths_Look() {
    if (--TPath_Watch::Look_Depth == 0) TPath_Watch::Look_Changes = 0;
}

namespace {
// The image of the call in progress, forgotten when the call returns.
class TImage_In_Use {
public:
    TImage_In_Use(const TKept_File::TImage *&slot, const TKept_File::TImage *image) : slot_(slot) { slot_ = image; }
    ~TImage_In_Use() { slot_ = nullptr; }
    TImage_In_Use(const TImage_In_Use &) = delete;
    TImage_In_Use &operator=(const TImage_In_Use &) = delete;

private:
    const TKept_File::TImage *&slot_;
};
} // namespace

int TKept_File::Pwrite(const std::string &path, std::initializer_list<TPart> parts, bool *open_failed, bool check_path,
                       const TImage *image) {
    std::lock_guard<std::mutex> g(lock_);
    const TImage_In_Use in_use(image_, image);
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
    bool pending = false;
    const uint64_t changes = Kept_Paths().Changes(&pending);
    if (fd_ >= 0 && changes != 0 && !pending && changes == checked_at_ && path == path_) return 0;
    TSys_Result<TSys_File_Info> st = Sys_Stat(path.c_str());
    if (!st.Ok() && st.Error == ENOENT && image_) {
        // Gone (or a link on the path leads nowhere now): made again from memory.
        const TFound gone = Gone_Locked();
        Close_Locked();
        bool made = false;
        if (const int error = Make_Locked(path, &made)) {
            gone_ = gone;
            owed_ = true;
            if (unmade_) unmade_(path, gone, error);
            return error;
        }
        owed_ = false;
        gone_ = TFound::Missing;
        if (made && restored_) restored_(path, gone, -1, image_->size);
        st = Sys_Stat(path.c_str());
    }
    if (!st.Ok()) {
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
        // The report still to be counted may be of a change after this look: look again then.
        checked_at_ = watch_ >= 0 && !pending ? changes : 0;
        return 0;
    }
    const int error = Open_Locked(path, changes);
    if (pending) checked_at_ = 0;
    return error;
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
    // Another file than the one written before (moved or copied over it, or reached through
    // folders moved meanwhile), or one that was gone and is back.
    const bool other_file = had_file_ && (opened.Value.Device != last_dev_ || opened.Value.Inode != last_ino_);
    had_file_ = true;
    last_dev_ = opened.Value.Device;
    last_ino_ = opened.Value.Inode;
    if (image_) {
        int error = 0;
        if (static_cast<size_t>(opened.Value.Size) != image_->size) {
            error = Restore_Locked(path, TFound::Size, opened.Value.Size);
            if (error == 0) opened = Sys_Fstat(fd_);
        } else if (!Holds_Image_Locked()) {
            error = Restore_Locked(path, other_file ? TFound::Other_File : TFound::Contents, opened.Value.Size);
        }
        if (error != 0 || !opened.Ok()) {
            Close_Locked();
            return error != 0 ? error : EIO;
        }
        compared_ = true;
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

// The file open at fd_ is not what memory holds (see TFound): the whole image from memory goes in.
int TKept_File::Restore_Locked(const std::string &path, TFound found, int64_t found_size) {
    std::vector<char> image(image_->size);
    image_->fill(image.data());
    int error = Sys_Pwrite_All(fd_, image.data(), image.size(), 0);
    if (error == 0) error = Sys_Ftruncate(fd_, static_cast<int64_t>(image.size()));
    if (error != 0) return error;
    if (restored_) restored_(path, found, found_size, image.size());
    return 0;
}

// What became of the file last opened, now that the path holds none: a file still open whose
// last name went was removed, one that still has a name lives on elsewhere.
TKept_File::TFound TKept_File::Gone_Locked() {
    if (fd_ < 0) return owed_.load() ? gone_ : TFound::Missing;
    const TSys_Result<TSys_File_Info> open = Sys_Fstat(fd_);
    if (!open.Ok()) return TFound::Missing;
    return open.Value.Links == 0 ? TFound::Removed : TFound::Moved;
}

// Makes the file at path from the image: written whole and onto the disk under a temporary name
// in the folder of the file the path leads to (links followed, so a link whose target is gone
// gets its target back), then renamed into place. A crash meanwhile leaves no file at the path,
// never a short one; a name that appeared at the path meanwhile is left alone (*made false: the
// caller looks at it as at any file found there).
int TKept_File::Make_Locked(const std::string &path, bool *made) {
    *made = false;
    // Asked with no file found: a folder the refusal knows to be another's is not written at all.
    if (refusal_)
        if (const int refused = refusal_(path, TSys_File_Info{})) return refused;
    std::string target = path;
    for (int links = 40; links > 0; --links) {
        const TSys_Result<std::string> link = Sys_Readlink(target.c_str());
        if (!link.Ok()) break;
        const size_t slash = target.rfind('/');
        target = !link.Value.empty() && link.Value[0] == '/' ? link.Value
                 : slash == std::string::npos               ? link.Value
                                                            : target.substr(0, slash + 1) + link.Value;
    }
    const std::string temporary = target + ".new";
    // One left by a crash while it was being made.
    Sys_Unlink(temporary.c_str());
    const TSys_Result<int> fd =
        Sys_Open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd.Ok()) return fd.Error;
    std::vector<char> bytes(image_->size);
    image_->fill(bytes.data());
    // The space is claimed first: a full disk fails here, not halfway through the write.
    int error = Sys_Fallocate(fd.Value, 0, static_cast<int64_t>(bytes.size()));
    if (error == EOPNOTSUPP || error == EINVAL) error = 0;
    if (error == 0) error = Sys_Write_All(fd.Value, bytes.data(), bytes.size());
    // Renamed only once its bytes are on the disk: else a power cut could leave the new name on
    // a file without them.
    if (error == 0) error = Sys_Fdatasync(fd.Value);
    if (const int closed = Sys_Close(fd.Value); closed != 0 && error == 0) error = closed;
    if (error == 0) error = Sys_Rename_No_Replace(temporary.c_str(), target.c_str());
    if (error != 0) Sys_Unlink(temporary.c_str());
    if (error == EEXIST) return 0;
    *made = error == 0;
    return error;
}

// Whether the file open at fd_ holds the image. Read with a read call, not through the mapping:
// a file cut meanwhile would fault there. A file that cannot be read (only written) counts as
// holding it: nothing can be told.
bool TKept_File::Holds_Image_Locked() {
    const size_t size = image_->size;
    std::vector<char> file(size);
    const TSys_Result<size_t> got = Sys_Pread_Up_To(fd_, file.data(), size, 0);
    if (!got.Ok()) return true;
    if (got.Value != size) return false;
    std::vector<char> image(size);
    image_->fill(image.data());
    return image_->same ? image_->same(file.data(), image.data(), size) : std::memcmp(file.data(), image.data(), size) == 0;
}

void TKept_File::Watch_Changes(std::function<void()> check) { Kept_Paths().Add_Check(this, std::move(check)); }

void TKept_File::Stop_Watching() { Kept_Paths().Remove_Check(this); }

int TKept_File::Check(const std::string &path, const TImage &image) {
    std::lock_guard<std::mutex> g(lock_);
    const TImage_In_Use in_use(image_, &image);
    compared_ = false;
    if (const int error = Current_Locked(path)) return error;
    if (compared_ || Holds_Image_Locked()) return 0;
    const int64_t size = size_;
    return Restore_Locked(path, TFound::Contents, size);
}

int TKept_File::Write_Image(const std::string &path, const TImage &image) {
    std::lock_guard<std::mutex> g(lock_);
    const TImage_In_Use in_use(image_, &image);
    if (const int error = Current_Locked(path)) return error;
    std::vector<char> bytes(image.size);
    image.fill(bytes.data());
    return Sys_Pwrite_All(fd_, bytes.data(), bytes.size(), 0);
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

TKept_File::~TKept_File() {
    Stop_Watching();
    Close_Locked();
}

} // namespace platform
