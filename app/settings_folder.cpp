#include "app/settings_folder.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/event_store.h"
#include "app/object_table.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "platform/sys.h"

using platform::TFolder_Id;
using platform::TSys_Result;

TSettings_Folder Settings_Folder;

namespace {

// The name of a file of the folder at folder_path (its full path), or empty when it lies elsewhere.
std::string Name_In(const std::string &folder_path, const std::string &file) {
    if (file.size() <= folder_path.size() || file.compare(0, folder_path.size(), folder_path) != 0) return {};
    return file.substr(folder_path.size());
}

// Everything the descriptor's file holds now (also once its name is gone).
TSys_Result<std::vector<char>> Read_All(int fd) {
    const TSys_Result<platform::TSys_File_Info> info = platform::Sys_Fstat(fd);
    if (!info.Ok()) return {{}, info.Error};
    std::vector<char> bytes(static_cast<size_t>(info.Value.Size));
    const TSys_Result<size_t> got = platform::Sys_Pread_Up_To(fd, bytes.data(), bytes.size(), 0);
    if (!got.Ok()) return {{}, got.Error};
    bytes.resize(got.Value);
    return {std::move(bytes), 0};
}

// Keeps fd open on the regular file now at path; a file that is gone leaves fd as it was (what
// it held can still be read through it).
void Keep_Open(int &fd, const std::string &path) {
    const TSys_Result<platform::TSys_File_Info> at = platform::Sys_Stat(path.c_str());
    if (!at.Ok() || at.Value.Kind != platform::TSys_File_Kind::Regular) return;
    if (fd >= 0) {
        const TSys_Result<platform::TSys_File_Info> kept = platform::Sys_Fstat(fd);
        if (kept.Ok() && kept.Value.Device == at.Value.Device && kept.Value.Inode == at.Value.Inode) return;
        platform::Sys_Close(fd);
        fd = -1;
    }
    // Never waiting on the open: a named pipe put at the path would hold the main thread.
    const TSys_Result<int> opened =
        platform::Sys_Open(path.c_str(), platform::Open_Read_Only | platform::Open_Non_Block | platform::Open_No_Tty |
                                             platform::Open_Close_On_Exec);
    if (!opened.Ok()) return;
    const TSys_Result<platform::TSys_File_Info> kept = platform::Sys_Fstat(opened.Value);
    if (!kept.Ok() || kept.Value.Kind != platform::TSys_File_Kind::Regular) {
        platform::Sys_Close(opened.Value);
        return;
    }
    fd = opened.Value;
}

void Close_Kept(int &fd) {
    if (fd >= 0) platform::Sys_Close(fd);
    fd = -1;
}

std::string Month_Log_Name(const std::string &folder_path) {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return Log_File_Name_For(folder_path, t.tm_year + 1900, t.tm_mon + 1);
}

std::vector<char> Object_Image() {
    std::vector<char> bytes(Object_Table_Image_Size);
    platform::TMutex_Guard g(Object_Store.Lock());
    std::memcpy(bytes.data(), static_cast<const void *>(Object_Store.Table()), bytes.size());
    return bytes;
}

// Signed distance on the wrapping millisecond clock.
bool Due(uint32_t now, uint32_t at) { return static_cast<int32_t>(now - at) >= 0; }

} // namespace

platform::TInstance_Lock_Result TSettings_Folder::Hold(const std::string &path) {
    const platform::TInstance_Lock_Result lock = platform::Acquire_Instance_Lock("Tobrel.exe", path);
    if (lock.State != platform::TInstance_Lock::Taken) return lock;
    const TSys_Result<TFolder_Id> id = platform::Folder_Id_Of(lock.Folder);
    {
        std::lock_guard<std::mutex> g(lock_);
        path_ = path;
        id_ = id.Value;
        folder_ = lock.Folder;
        held_ = id.Ok();
    }
    state_ = TState::Owned;
    files_missing_ = false;
    return lock;
}

void TSettings_Folder::Forget() {
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = false;
    }
    Close_Kept(cfg_fd_);
    Close_Kept(log_fd_);
    cfg_bytes_.clear();
    state_ = TState::Owned;
}

int TSettings_Folder::Refusal(const std::string &path) const {
    std::lock_guard<std::mutex> g(lock_);
    if (!held_ || path.compare(0, path_.size(), path_) != 0) return 0;
    const TSys_Result<TFolder_Id> at = platform::Folder_Id_Of(path_);
    if (!at.Ok()) return at.Error == ENOTDIR ? EBUSY : at.Error;
    return at.Value == id_ ? 0 : EBUSY;
}

bool TSettings_Folder::At_Path() const {
    std::string path;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!held_) return true;
        path = path_;
    }
    return Refusal(path) == 0;
}

void TSettings_Folder::Keep_Files() {
    Keep_Open(cfg_fd_, Cfg_File_Name);
    if (cfg_fd_ >= 0) {
        TSys_Result<std::vector<char>> bytes = Read_All(cfg_fd_);
        if (bytes.Ok() && !bytes.Value.empty()) cfg_bytes_ = std::move(bytes.Value);
    }
    // korvel.cfg alone gone (a deletion of the folder's files that stopped short of the folder):
    // the next start would take the defaults, with the receiver port shut.
    const std::string cfg_name = Name_In(path_, Cfg_File_Name);
    if (!cfg_bytes_.empty() && !cfg_name.empty() && platform::Sys_Stat(Cfg_File_Name.c_str()).Error == ENOENT &&
        platform::Write_File_In(folder_, cfg_name, cfg_bytes_.data(), cfg_bytes_.size(), true) == 0 && hooks_.Say)
        hooks_.Say("Settings file " + Cfg_File_Name +
                       " was removed while running: it was made again as it was last saved.",
                   true);
    const std::string log = Month_Log_Name(path_);
    if (Name_In(path_, log) != log_name_) Close_Kept(log_fd_);
    log_name_ = Name_In(path_, log);
    Keep_Open(log_fd_, log);
}

std::string TSettings_Folder::Lost_Text() const {
    return "Settings folder " + path_ +
           (removed_ ? " was deleted while running" : " was moved or renamed while running");
}

void TSettings_Folder::Check() {
    if (!held_) return;
    const uint32_t now = platform::Clock_Ms();
    const TSys_Result<TFolder_Id> at = platform::Folder_Id_Of(path_);
    if (at.Ok() && at.Value == id_) {
        if (state_ != TState::Owned) {
            // Moved back where it was: this copy's again, as it never stopped being.
            const bool yielded = state_ == TState::Yielded;
            state_ = TState::Owned;
            Event_Store.Start_Watching();
            Object_Store.Watch();
            if (hooks_.Say)
                hooks_.Say("Settings folder " + path_ + " is back at its path: messages are acknowledged again.",
                           false);
            if (yielded && hooks_.Resume_Answering) hooks_.Resume_Answering();
        }
        if (files_missing_ && Due(now, next_try_)) {
            const int error = Make_Missing_Files(folder_);
            if (error == 0) {
                files_missing_ = false;
                Event_Store.Start_Watching();
                Object_Store.Watch();
                if (hooks_.Say)
                    hooks_.Say("Settings folder " + path_ + ": every file was made again from memory.", false);
            } else {
                next_try_ = now + Retry_Ms;
            }
        }
        Keep_Files();
        return;
    }
    if (state_ == TState::Owned) {
        state_ = TState::Lost;
        removed_ = platform::Folder_Removed(folder_);
        lost_at_ = now;
        next_try_ = now;
        failed_error_ = 0;
        failed_step_.clear();
    }
    // Another copy's folder stays its own for as long as it is at the path.
    if (state_ == TState::Yielded && at.Ok() && at.Value == yielded_to_) return;
    if (!Due(now, next_try_)) return;
    Try_Take(at);
}

void TSettings_Folder::Try_Take(const TSys_Result<TFolder_Id> &at) {
    if (!at.Ok() && at.Error != ENOENT) return Failing(at.Error, "made again");
    if (!at.Ok()) {
        if (const int error = platform::Create_Folder_Path(path_)) return Failing(error, "made again");
    }
    const platform::TInstance_Lock_Result lock = platform::Acquire_Instance_Lock("Tobrel.exe", path_);
    if (lock.State == platform::TInstance_Lock::Failed) return Failing(lock.Error, "locked");
    if (lock.State == platform::TInstance_Lock::Held_By_Another) {
        const TSys_Result<TFolder_Id> other = platform::Folder_Id_Of(path_);
        yielded_to_ = other.Value;
        if (state_ == TState::Yielded) return;
        state_ = TState::Yielded;
        const std::string where = platform::Folder_Path_Of(folder_);
        const std::string text =
            Lost_Text() +
            ", and another copy of Korvel holds the folder now at that path: this copy acknowledges no more "
            "messages and closes its receiver port, forwards the events it holds, and writes them at its close into "
            "the folder it still holds" +
            (where.empty() ? std::string(".") : " (" + where + ").");
        if (hooks_.Stop_Answering) hooks_.Stop_Answering();
        if (hooks_.Tell_Outside) hooks_.Tell_Outside(text);
        if (hooks_.Say) hooks_.Say(text, true);
        return;
    }
    Take(lock.Folder);
}

void TSettings_Folder::Failing(int error, const std::string &step) {
    next_try_ = platform::Clock_Ms() + Retry_Ms;
    if (error == failed_error_ && step == failed_step_) return;
    const bool first = failed_error_ == 0;
    failed_error_ = error;
    failed_step_ = step;
    const std::string text = Lost_Text() + " and cannot be " + step + " (" + platform::Error_Text(error) +
                             "): messages are not acknowledged until it can be; tried again every " +
                             std::to_string(Retry_Ms / 1000) + " s.";
    if (hooks_.Tell_Outside) hooks_.Tell_Outside(text);
    // The log's own file is gone with the folder: the pane shows it, and the line that says the
    // folder was made again repeats the reason.
    if (hooks_.Say && first) hooks_.Say(text, true);
}

int TSettings_Folder::Make_Missing_Files(int folder) {
    int first_error = 0;
    const auto make = [&](const std::string &file, const std::vector<char> &bytes) {
        const std::string name = Name_In(path_, file);
        if (name.empty() || bytes.empty()) return;
        const int error = platform::Write_File_In(folder, name, bytes.data(), bytes.size(), true);
        if (error != 0 && error != EEXIST && first_error == 0) first_error = error;
    };
    // The stores first: they hold what was acknowledged. Written through the folder's own
    // descriptor, before the folder counts as this copy's: no other write can meet them half made.
    make(Event_Store.File_Name(), Event_Store.File_Image());
    make(Objects_File_Name, Object_Image());
    // korvel.cfg holds the settings last saved, not those changed since and not saved: what the
    // file held, read through the descriptor kept on it, or as last read from it.
    std::vector<char> cfg;
    if (cfg_fd_ >= 0) {
        TSys_Result<std::vector<char>> bytes = Read_All(cfg_fd_);
        if (bytes.Ok() && !bytes.Value.empty()) cfg = std::move(bytes.Value);
    }
    if (cfg.empty()) cfg = cfg_bytes_;
    if (cfg.empty()) {
        // No file was ever there to keep (it could not be made at start): the settings as loaded.
        cfg.resize(sizeof Settings);
        std::memcpy(cfg.data(), &Settings, sizeof Settings);
    }
    make(Cfg_File_Name, cfg);
    if (log_fd_ >= 0 && !log_name_.empty()) {
        TSys_Result<std::vector<char>> bytes = Read_All(log_fd_);
        if (bytes.Ok()) make(path_ + log_name_, bytes.Value);
    }
    return first_error;
}

void TSettings_Folder::Take(int folder) {
    const int files_error = Make_Missing_Files(folder);
    const TSys_Result<TFolder_Id> id = platform::Folder_Id_Of(folder);
    const int old = folder_;
    {
        std::lock_guard<std::mutex> g(lock_);
        folder_ = folder;
        id_ = id.Value;
    }
    // The moved or deleted folder is no longer this copy's; its descriptors go with its lock.
    platform::Release_Instance_Lock(old);
    Close_Kept(cfg_fd_);
    Close_Kept(log_fd_);
    const bool yielded = state_ == TState::Yielded;
    state_ = TState::Owned;
    files_missing_ = files_error != 0;
    next_try_ = platform::Clock_Ms() + Retry_Ms;
    // Files found there (a folder put at the path) are compared with memory as after any change
    // made behind the stores' back, and given the whole image where they differ.
    Event_Store.Start_Watching();
    Object_Store.Watch();
    const uint32_t waited_s = (platform::Clock_Ms() - lost_at_) / 1000;
    std::string text = Lost_Text();
    if (failed_error_ != 0)
        text += "; it could not be " + failed_step_ + " for " + std::to_string(waited_s) + " s (" +
                platform::Error_Text(failed_error_) + ")";
    text += ": it is this copy's again, made at its path from memory (korvel.cfg, korvel.dat, latevn.dat and the "
            "month's log, where missing) and locked";
    if (files_error != 0)
        text += "; not every file could be made (" + platform::Error_Text(files_error) + "), tried again every " +
                std::to_string(Retry_Ms / 1000) + " s";
    text += ". Messages are acknowledged again.";
    failed_error_ = 0;
    failed_step_.clear();
    if (hooks_.Say) hooks_.Say(text, true);
    if (yielded && hooks_.Resume_Answering) hooks_.Resume_Answering();
    Keep_Files();
}

bool TSettings_Folder::Close() {
    if (!held_) return true;
    next_try_ = platform::Clock_Ms();
    Check();
    if (state_ == TState::Owned && At_Path()) return true;
    // Not this copy's: what it holds goes into the folder it holds, wherever that is now.
    const std::string where = platform::Folder_Path_Of(folder_);
    const std::vector<char> events = Event_Store.File_Image();
    int error = events.empty() ? 0
                               : platform::Write_File_In(folder_, Name_In(path_, Event_Store.File_Name()),
                                                         events.data(), events.size(), false);
    const std::vector<char> objects = Object_Image();
    if (const int e =
            platform::Write_File_In(folder_, Name_In(path_, Objects_File_Name), objects.data(), objects.size(), false);
        e != 0 && error == 0)
        error = e;
    const std::string folder_text = where.empty() ? "the folder it holds" : "the folder it holds, " + where;
    std::string text;
    if (error == 0) {
        text = "Settings folder " + path_ + " is not this copy's: korvel.dat and latevn.dat were written into " +
               folder_text + ".";
    } else {
        const uint32_t waiting = Event_Store.Event_Block ? Event_Store.Count_Waiting_Events() : 0;
        text = "Settings folder " + path_ + " is not this copy's, and the stores could not be written into " +
               folder_text + " (" + platform::Error_Text(error) + "): " + std::to_string(waiting) +
               " events waiting for the automation software are lost.";
    }
    if (hooks_.Tell_Outside) hooks_.Tell_Outside(text);
    if (hooks_.Say) hooks_.Say(text, error != 0);
    return false;
}
