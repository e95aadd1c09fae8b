#include "app/system_log.h"

#include <algorithm>
#include <cstdio>

#include "app/settings_folder.h"
#include "platform/sys.h"
#include "platform/system.h"

std::string Log_File_Name_For(const std::string &settings_dir, int year, int month) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "korvel_%d_%02d.log", year, month);
    return settings_dir + tail;
}

std::string Append_Log_File_Checked(const std::string &path, const std::string &bytes) {
    const std::string not_regular = "not a regular file";
    // Never into a settings folder that another copy owns now.
    if (const int refused = Settings_Folder.Refusal(path)) return platform::Error_Text(refused);
    // Never blocking: a named pipe or a device at the path would hold the program on its open.
    const platform::TSys_Result<int> fd =
        platform::Sys_Open(path.c_str(), platform::Open_Write_Only | platform::Open_Create | platform::Open_Append | platform::Open_Close_On_Exec | platform::Open_Non_Block | platform::Open_No_Tty, 0600);
    if (!fd.Ok()) {
        // A pipe nobody reads refuses a non-blocking open with an error that would not say why.
        const platform::TSys_Result<platform::TSys_File_Info> info = platform::Sys_Stat(path.c_str());
        if (info.Ok() && info.Value.Kind == platform::TSys_File_Kind::Other) return not_regular;
        return platform::Error_Text(fd.Error);
    }
    const platform::TSys_Result<platform::TSys_File_Info> info = platform::Sys_Fstat(fd.Value);
    if (!info.Ok() || info.Value.Kind != platform::TSys_File_Kind::Regular) {
        platform::Sys_Close(fd.Value);
        return info.Ok() ? not_regular : platform::Error_Text(info.Error);
    }
    const int error = platform::Sys_Write_All(fd.Value, bytes.data(), bytes.size());
    const int closed = platform::Sys_Close(fd.Value);
    if (error != 0 || closed != 0) return platform::Error_Text(error != 0 ? error : closed);
    return {};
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
    const uint64_t order = ++offered_;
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
    k.last_order = order;
    return false;
}

std::vector<TLog_Flood_Gate::TSummary> TLog_Flood_Gate::Take_Due(int64_t now_ms) { return Take(now_ms, false); }

std::vector<TLog_Flood_Gate::TSummary> TLog_Flood_Gate::Take_All(int64_t now_ms) { return Take(now_ms, true); }

std::vector<TLog_Flood_Gate::TSummary> TLog_Flood_Gate::Take(int64_t now_ms, bool all) {
    std::vector<std::pair<uint64_t, TSummary>> due;
    for (auto &[kind, k] : kinds_) {
        if (k.left_out == 0 || (!all && now_ms - k.window_start < Window_Ms)) continue;
        std::string text = k.last_text;
        if (k.left_out > 1)
            text += " (and " + std::to_string(k.left_out - 1) + " more lines like it within a second, not logged one by one)";
        due.push_back({k.last_order, {text, k.last_color}});
        // The summary fills the next window: a flood that goes on gives one line a second.
        k.window_start = now_ms;
        k.written = Lines_Per_Window;
        k.left_out = 0;
    }
    // Not in the order of the kinds' texts: a line that came later must not be followed by an
    // earlier one (the last word about a store or a port would be the wrong one).
    std::sort(due.begin(), due.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<TSummary> out;
    out.reserve(due.size());
    for (auto &d : due) out.push_back(std::move(d.second));
    return out;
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
