#include "app/system_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

std::string Log_File_Name_For(const std::string &settings_dir, int year, int month) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "korvel_%d_%02d.log", year, month);
    return settings_dir + tail;
}

void Append_Log_File(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}
