// A folder in which no file can be made, for tests of writes that must wait for room.
#pragma once
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

// Makes a folder one in which no file can be made (locked) or undoes it: read-only for a user,
// immutable for root (whom permissions do not stop). False where neither can be done here.
inline bool Lock_Folder(const std::string &folder, bool locked) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) {
        fs::permissions(folder, locked ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all,
                        fs::perm_options::replace);
        return true;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = locked ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}
