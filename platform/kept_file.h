// A file kept open and mapped between writes, and the change watch that tells when its path must
// be looked at again.
#pragma once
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
// write the path is checked: a file that is gone is skipped (nothing is created), and a file
// replaced at that path, or cut to another size, is opened anew, so every write lands where an
// open of the path at that moment would put it. The check is a look-up of the path only after
// the kernel reported a change to the file, in its folder or to any folder above it (or always,
// where it cannot report). Only a regular file is written. A file found at another size than
// the image it mirrors gets the whole image from memory first (see TImage), so that a file cut
// short behind the program's back is never left holding only the newest records.
class TKept_File {
public:
    // Asked of each regular file found at the path before it is written: 0 to write it, else the
    // error that the write fails with.
    using TRefusal = int (*)(const std::string &path, const TSys_File_Info &file);
    // Told after a file found at found bytes was given its whole image of size bytes.
    using TRestored = void (*)(const std::string &path, int64_t found, size_t size);

    explicit TKept_File(TRefusal refusal = nullptr, TRestored restored = nullptr)
        : refusal_(refusal), restored_(restored) {}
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
    };
    // Writes each part at its offset of the existing file at path, in order. Returns 0, or the
    // errno value of the step that failed (the open, or a write; later parts are not written);
    // *open_failed, when given, tells which of the two. With check_path false the file already
    // open is written without a look at the path, as through a descriptor opened earlier.
    // image, when given, is written whole first where the file is found at another size.
    int Pwrite(const std::string &path, std::initializer_list<TPart> parts, bool *open_failed = nullptr,
               bool check_path = true, const TImage *image = nullptr);
    void Close();

private:
    int Current_Locked(const std::string &path);
    int Open_Locked(const std::string &path, uint64_t changes);
    int Restore_Locked(const std::string &path);
    void Close_Locked();

    const TRefusal refusal_;
    const TRestored restored_;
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
};

} // namespace platform
