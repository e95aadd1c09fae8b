#include "app/system_log.h"

#include <cstdio>
#include <fcntl.h>

#include "platform/sys.h"

std::string Log_File_Name_For(const std::string &settings_dir, int year, int month) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "korvel_%d_%02d.log", year, month);
    return settings_dir + tail;
}

void Append_Log_File(const std::string &path, const std::string &bytes) {
    // A line that cannot be written is lost: the log has no place to report its own failure.
    const platform::TSys_Result<int> fd = platform::Sys_Open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!fd.Ok()) return;
    platform::Sys_Write_All(fd.Value, bytes.data(), bytes.size());
    platform::Sys_Close(fd.Value);
}
