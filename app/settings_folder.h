// The settings folder the program holds: locked against a second copy from the start, and made
// again at its path from memory when it is renamed, moved or deleted while running. The copy
// that holds the lock of the folder now at the path owns it; every write into the folder asks
// Refusal first, so a copy that does not own it never writes there.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"

class TSettings_Folder {
public:
    // How the folder's fate is told and what the program does about it, set by the composition
    // (all called on the main thread, from Check and Close).
    struct THooks {
        // One line of the system log, red or black.
        std::function<void(const std::string &text, bool red)> Say;
        // The same where whoever started the program sees it (standard error): the log may be
        // gone with the folder.
        std::function<void(const std::string &text)> Tell_Outside;
        // The receiver stops answering (another copy owns the folder), and starts again.
        std::function<void()> Stop_Answering;
        std::function<void()> Resume_Answering;
    };

    // Start-up: the folder at path (ending with '/') locked against a second copy, as
    // platform::Acquire_Instance_Lock says; held from then on when taken.
    platform::TInstance_Lock_Result Hold(const std::string &path);
    void Set_Hooks(THooks hooks) { hooks_ = std::move(hooks); }

    // One look, once a second on the main thread: is the folder at the path still the one held?
    // If not, it is made again there (or the one found there taken) from memory, or another copy
    // is found to own it; a folder that cannot be made is tried again every Retry_Ms.
    void Check();
    // At the close, before the stores' own close: one more attempt to hold the folder at the
    // path. Where this copy still does not, both stores are written into the folder it holds
    // (through its descriptor), and what could not be is said. True when the folder at the path
    // is this copy's (the stores' own close writes there).
    bool Close();
    // The end of a run: nothing is refused any more (the lock itself stays with the process).
    void Forget();

    // 0 when a file at path may be written: it is not in the settings folder held, or the folder
    // at the path is the one held. Else the errno the write fails with: ENOENT where no folder is
    // there, EBUSY where another folder is (another copy's, or one not taken yet). Any thread.
    int Refusal(const std::string &path) const;
    // Whether the folder at the path is the one held (true while nothing is held).
    bool At_Path() const;

    static constexpr uint32_t Retry_Ms = 3000;

private:
    enum class TState { Owned, Lost, Yielded };
    void Keep_Files();
    void Try_Take(const platform::TSys_Result<platform::TFolder_Id> &at);
    void Failing(int error, const std::string &step);
    void Take(int folder);
    int Make_Missing_Files(int folder);
    std::string Lost_Text() const;

    THooks hooks_;
    mutable std::mutex lock_; // path_, id_ and held_ for Refusal on other threads
    std::string path_;
    platform::TFolder_Id id_;
    bool held_ = false;
    int folder_ = -1;

    TState state_ = TState::Owned;
    bool removed_ = false; // the folder held was deleted, not moved
    uint32_t lost_at_ = 0; // platform::Clock_Ms() when it was found gone
    uint32_t next_try_ = 0;
    int failed_error_ = 0; // the first reason it could not be made, said once
    std::string failed_step_;
    platform::TFolder_Id yielded_to_; // the other copy's folder
    bool files_missing_ = false;      // taken, but not every file could be made in it
    // korvel.cfg and the month's log, kept open while the folder is this copy's: what they held
    // can be read through them after the folder was moved or deleted.
    int cfg_fd_ = -1;
    std::vector<char> cfg_bytes_;
    int log_fd_ = -1;
    std::string log_name_;
};

extern TSettings_Folder Settings_Folder;
