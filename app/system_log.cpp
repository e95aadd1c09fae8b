#include "app/system_log.h"

#include <cstdio>

#include "platform/sys.h"

std::string Log_File_Name_For(const std::string &settings_dir, int year, int month) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "korvel_%d_%02d.log", year, month);
    return settings_dir + tail;
}

int Append_Log_File_Checked(const std::string &path, const std::string &bytes) {
    const platform::TSys_Result<int> fd = platform::Sys_Open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!fd.Ok()) return fd.Error;
    const int error = platform::Sys_Write_All(fd.Value, bytes.data(), bytes.size());
    const int closed = platform::Sys_Close(fd.Value);
    return error != 0 ? error : closed;
}

void Append_Log_File(const std::string &path, const std::string &bytes) { Append_Log_File_Checked(path, bytes); }

std::string Log_Line_Kind(const std::string &text) {
    std::string kind;
    kind.reserve(text.size());
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !kind.empty() && kind.back() == '#') continue;
        kind += digit ? '#' : c;
    }
    return kind;
}

bool TLog_Flood_Gate::Admit(const std::string &text, uint32_t color, int64_t now_ms) {
    // Kinds whose window ended with nothing left out are forgotten, so the map stays small.
    if (kinds_.size() > 256) {
        for (auto it = kinds_.begin(); it != kinds_.end();)
            it = it->second.left_out == 0 && now_ms - it->second.window_start >= Window_Ms ? kinds_.erase(it) : ++it;
    }
    TKind &k = kinds_[Log_Line_Kind(text)];
    // Once a line is left out, the rest of the kind waits for the summary (Take_Due).
    if (k.left_out == 0) {
        if (k.written == 0 || now_ms - k.window_start >= Window_Ms) {
            k.window_start = now_ms;
            k.written = 0;
        }
        if (k.written < Lines_Per_Window) {
            ++k.written;
            return true;
        }
    }
    ++k.left_out;
    k.last_text = text;
    k.last_color = color;
    return false;
}

std::vector<TLog_Flood_Gate::TSummary> TLog_Flood_Gate::Take_Due(int64_t now_ms) {
    std::vector<TSummary> due;
    for (auto &[kind, k] : kinds_) {
        if (k.left_out == 0 || now_ms - k.window_start < Window_Ms) continue;
        std::string text = k.last_text;
        if (k.left_out > 1)
            text += " (and " + std::to_string(k.left_out - 1) + " more lines like it within a second, not logged one by one)";
        due.push_back({text, k.last_color});
        // The summary fills the next window: a flood that goes on gives one line a second.
        k.window_start = now_ms;
        k.written = Lines_Per_Window;
        k.left_out = 0;
    }
    return due;
}

int64_t TLog_Flood_Gate::Next_Due() const {
    int64_t next = -1;
    for (const auto &[kind, k] : kinds_) {
        if (k.left_out == 0) continue;
        const int64_t at = k.window_start + Window_Ms;
        if (next < 0 || at < next) next = at;
    }
    return next;
}
