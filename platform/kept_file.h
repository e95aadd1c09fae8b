// A file kept open and mapped between writes, and the change watch that tells when its path must
// be looked at again.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

#include "platform/sys.h"

namespace platform {

// The call that adds a change watch on a kept file's path or one of its folders (a seam: tests
// put a failing one here, as when the user's inotify watches are all used up).
extern TSys_Result<int> (*Kept_File_Watch_Add)(int fd, const char *path, uint32_t mask);

// Whether the watch has read, counted and checked every change the kernel reported so far. A
// write right after a change may still meet the file as it was before it: tests wait for this.
bool Kept_Files_Watch_Idle();

// The look at the kernel's queue of change reports that a write makes outside a TKept_Paths_Batch
// (a seam: tests count the looks here). Its queued bytes, or the errno.
extern TSys_Result<int> (*Kept_Files_Queued)(int fd);

// The descriptor the change reports arrive on, for a caller that takes its work in batches from an
// epoll set of its own: it adds the descriptor there edge-triggered, and opens a TKept_Paths_Batch
// around the handling of each batch. EBADF when changes cannot be watched.
TSys_Result<int> Kept_Files_Report_Descriptor();

// While one exists in a thread, its writes look at the paths only for a change that the watch has
// counted or holds (an atomic load each), not at the kernel's queue: the batch's own wait on the
// report descriptor saw every report queued before it (reported: the descriptor was among the
// batch's ready entries, or the batch was too full to tell; the writes then look at the queue, in
// this and the following batches of the thread until a look finds it empty). Made once the batch's
// wait returned, before any of its writes.
class TKept_Paths_Batch {
public:
    explicit TKept_Paths_Batch(bool reported);
    ~TKept_Paths_Batch();
    TKept_Paths_Batch(const TKept_Paths_Batch &) = delete;
    TKept_Paths_Batch &operator=(const TKept_Paths_Batch &) = delete;
};

// While one exists in a thread, the paths of the kept files are looked at once for all its writes:
// the writes that belong to one message then cost one look, as one moment's view of the files.
class TKept_Paths_Look {
public:
    TKept_Paths_Look();
    ~TKept_Paths_Look();
    TKept_Paths_Look(const TKept_Paths_Look &) = delete;
    TKept_Paths_Look &operator=(const TKept_Paths_Look &) = delete;
};

// A file written again and again at given offsets through one descriptor kept open between
// writes, and through a shared mapping of it where the file reaches that far: a write is then a
// copy into the page cache, which is what a write call does too, without the call. Before each
// write the path is checked: a file replaced at that path, or cut to another size, is opened
// anew, so every write lands where an open of the path at that moment would put it; a file that
// is gone is made again from the image where the write has one (else the write fails). The check is a look-up of the path only after
// the kernel reported a change to the file, in its folder or in any folder the path leads through
// (links followed), or always where it cannot report. Only a regular file is written.
// Where the file mirrors a whole image in memory (see TImage), the memory is the master copy: a
// file found at another size, another file found at the path, no file at the path (removed,
// moved away, a link on the path removed) or (for a file watched with Watch_Changes) bytes
// written by another program, get the whole image from memory at once, so that the next start
// never finds a file holding less than the memory held. A file made again is written whole under
// a temporary name in its folder and renamed into place: a crash meanwhile leaves no file at the
// path rather than a short one. While it cannot be made (no folder, a folder that may not be
// written, a full disk) the watch's thread tries again every Remake_Retry_Ms.
class TKept_File {
public:
    // Asked of each regular file found at the path before it is written: 0 to write it, else the
    // error that the write fails with.
    using TRefusal = int (*)(const std::string &path, const TSys_File_Info &file);
    // What was found at the path instead of the image.
    enum class TFound {
        Size,       // the file, at another size (found bytes)
        Other_File, // another file than the one written before
        Contents,   // the same file with other bytes in it
        Removed,    // no file at the path: the one written before was removed
        Moved,      // no file at the path: the one written before lives on elsewhere (moved away)
        Missing,    // no file at the path, and none open to tell what became of it
    };
    // Told after a file found as found says (at found_size bytes; -1 for no file) was given its
    // whole image of size bytes.
    using TRestored = void (*)(const std::string &path, TFound found, int64_t found_size, size_t size);
    // Told each time no file was at the path (found: Removed, Moved or Missing) and none could be
    // made there: error is why.
    using TUnmade = void (*)(const std::string &path, TFound found, int error);

    explicit TKept_File(TRefusal refusal = nullptr, TRestored restored = nullptr, TUnmade unmade = nullptr)
        : refusal_(refusal), restored_(restored), unmade_(unmade) {}

    // How often the watch's thread tries again to make a file that could not be made.
    static constexpr int Remake_Retry_Ms = 2000;
    ~TKept_File();
    TKept_File(const TKept_File &) = delete;
    TKept_File &operator=(const TKept_File &) = delete;

    struct TPart {
        const void *data;
        size_t size;
        off_t offset;
    };
    // The whole image the file mirrors: its size, and how to fill a buffer of that size with it.
    struct TImage {
        size_t size;
        std::function<void(char *)> fill;
        // Whether the file's bytes hold the image (null: byte for byte). A part that memory
        // changes without writing it each time is left out here.
        bool (*same)(const char *file, const char *image, size_t size) = nullptr;
    };
    // Writes each part at its offset of the existing file at path, in order. Returns 0, or the
    // errno value of the step that failed (the open, or a write; later parts are not written);
    // *open_failed, when given, tells which of the two. With check_path false the file already
    // open is written without a look at the path, as through a descriptor opened earlier.
    // image, when given, is written whole first where the file is found at another size, or is
    // another file than the one written before and does not hold the image.
    int Pwrite(const std::string &path, std::initializer_list<TPart> parts, bool *open_failed = nullptr,
               bool check_path = true, const TImage *image = nullptr);
    // Has check called on the watch's own thread as soon as the kernel reports a change to the
    // file or on its path (after the file was first opened): check takes the locks under which
    // the image is changed and calls Check. One check per file; a second call replaces it.
    void Watch_Changes(std::function<void()> check);
    // No more calls of the check; one that runs is waited for.
    void Stop_Watching();
    // Looks at the file at path now, and gives it the whole image from memory where it has
    // another size, is another file or holds other bytes than image, or makes it from the image
    // where the path holds no file. 0, or the errno of the look or the write.
    int Check(const std::string &path, const TImage &image);
    // Writes the whole image into the file at path, made from the image where the path holds no
    // file: 0, or the errno.
    int Write_Image(const std::string &path, const TImage &image);
    // Whether the last look found no file at the path and none could be made there: the watch's
    // thread has the file checked again every Remake_Retry_Ms while this holds.
    bool Owed() const { return owed_.load(); }
    void Close();

private:
    int Current_Locked(const std::string &path);
    int Open_Locked(const std::string &path, uint64_t changes);
    int Restore_Locked(const std::string &path, TFound found, int64_t found_size);
    TFound Gone_Locked();
    int Make_Locked(const std::string &path, bool *made);
    bool Holds_Image_Locked();
    void Close_Locked();

    const TRefusal refusal_;
    const TRestored restored_;
    const TUnmade unmade_;
    std::mutex lock_;
    int fd_ = -1;
    std::string path_;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
    int64_t size_ = 0;
    char *map_ = nullptr;
    size_t map_size_ = 0;
    int watch_ = -1;
    // The change count at the last check of the path; 0: check before the next write.
    uint64_t checked_at_ = 0;
    // The image of the write in progress.
    const TImage *image_ = nullptr;
    // The last file opened (also once closed): a file found at the path later is another one.
    bool had_file_ = false;
    uint64_t last_dev_ = 0;
    uint64_t last_ino_ = 0;
    // The file opened by this check was compared with the image already.
    bool compared_ = false;
    // No file at the path and none could be made: what became of it, as first found.
    std::atomic<bool> owed_{false};
    TFound gone_ = TFound::Missing;
};

} // namespace platform
