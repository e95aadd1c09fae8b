// The object table and latevn.dat, with one owner: the receiver, the output thread and the
// windows change the table and its file only through it.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/object_index.h"
#include "app/records.h"
#include "platform/kept_file.h"
#include "platform/result.h"
#include "platform/sync.h"

// The program's table, latevn.dat's image in memory, owned by Object_Store.
extern TDC9_Object Object_Table[Object_Count];

// The value of the first occurrence of tag ("[Q" or "[B") in the extended data: up to 16 digits
// and dots following it (a view into extended_data). No value when the tag does not occur.
std::optional<std::string_view> Extended_Tag_Value(std::string_view extended_data, const char tag[2]);

// The signal level of a "[Q" value: the low 8 bits of its decimal value, or no level when the
// text is empty or no 32-bit integer (a dot, or too large).
std::optional<uint8_t> Signal_Level_Of(std::string_view value);

// Loads or creates latevn.dat into table (cleared first), then restarts every countdown; the
// outcome as the store load rule says (see Load_Store_Image). Only the owner's Load uses it on a
// table in use.
platform::TStatus Load_Object_Table(const std::string &path, TDC9_Object *table);

// Removes entry index of table: the later entries move up one place in order and the last entry
// becomes free. Flags bytes are written atomically (the output thread looks at them unlocked).
void Remove_Object(TDC9_Object *table, uint32_t index);

// One second of supervision over every entry. An entry whose countdown runs out gets
// Obj_Ping_Lost and Obj_Report_Pending, then write_entry(index) puts it on disk. The report flag
// is set before the write so that it survives a restart; the automation software may then get
// the report twice, but never not at all. True when an entry ran out.
template <typename Write_Entry>
bool Ping_Supervision_Pass(TDC9_Object *table, uint32_t count, Write_Entry &&write_entry) {
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) {
        TDC9_Object &o = table[i];
        if (o.Account[0] != '\0' && o.Ping_Countdown_Sec >= 2) {
            --o.Ping_Countdown_Sec;
        } else if (o.Ping_Countdown_Sec == 1) {
            o.Ping_Countdown_Sec = 0;
            Obj_Flags_Set(o, Obj_Ping_Lost | Obj_Report_Pending);
            write_entry(i);
            changed = true;
        }
    }
    return changed;
}

class TObject_Store {
public:
    // table: Object_Count entries.
    explicit TObject_Store(TDC9_Object *table);
    TObject_Store(const TObject_Store &) = delete;
    TObject_Store &operator=(const TObject_Store &) = delete;

    TDC9_Object *Table() const { return Table_; }
    const std::string &Path() const { return Path_; }
    // Held around every change of the table and its file, and by whoever copies entries whole
    // (the output thread). Recursive: the owner's calls may be made under it.
    platform::TMutex &Lock() { return Lock_; }

    // Start-up: loads (or creates) the file at path, restarts the countdowns and indexes the
    // table. A failure (said in red) is an error with its text; a file replaced by a new one
    // succeeds with a note in Message.
    platform::TStatus Load(const std::string &path);
    // The file the entries are written to, without loading it.
    void Set_Path(const std::string &path) { Path_ = path; }
    // From now on, a change of latevn.dat that the program did not make is undone from memory.
    void Watch();
    // At the close: ends the watch and writes the whole image (Write_Store_File), so that a
    // change nobody reported is undone too, and a file gone meanwhile holds what memory held.
    void Close();
    // Writes the whole table from memory at the path now, making the file where the path holds
    // none (see TKept_File: under a temporary name, then renamed into place). Never over a path
    // that leads to no regular file, or a file whose contents could not be read at start.
    // Takes Lock().
    platform::TStatus Write_Store_File();

    // Updates (or creates) the record's account and writes its entry; fills the record's
    // Rx_Time, Status, Signal_Level and Ip_Text as stored. The value is the entry's index, the
    // error that of the write (memory is updated either way).
    platform::TSys_Result<uint32_t> Update_Object(TDC9_Event &rec, std::string_view extended_data, int64_t rx_time);
    // The operator's new time-out of an entry (restarts its countdown when it changed).
    platform::TStatus Edit_Time_Out(uint32_t index, uint32_t minutes);
    // Deletes one entry (the later ones move up) and writes the whole table.
    platform::TStatus Remove(uint32_t index);
    // Deletes every entry, in memory only once the file could be opened (or, gone, made) for it.
    platform::TStatus Wipe();

    // The report flag: whether entry index waits to be reported (a look without the lock), a
    // consistent copy of it, and its acknowledgement: the flag is cleared where the reported
    // object is now (the Object List may have moved it), unless its state changed meanwhile,
    // and written to the file.
    bool Report_Pending(uint32_t index) const;
    TDC9_Object Copy(uint32_t index);
    platform::TStatus Report_Acknowledged(uint32_t was_at, const TDC9_Object &reported);

    // One second of the silent-account supervision; true when an entry ran out. Run once a second
    // on the main thread by a timer of the program's own, not of a window.
    bool Supervision_Tick();
    // Whether an entry ran out since the last call: the Object List shows it then.
    bool Take_Ran_Out() { return Ran_Out_.exchange(false); }
    // Whether a message updated an entry since the last Take_Stored (Stored: without taking it);
    // the Object List catches up then. Note_Stored tells of entries written directly.
    bool Take_Stored() { return Stored_.exchange(false, std::memory_order_acq_rel); }
    bool Stored() const { return Stored_.load(std::memory_order_acquire); }
    void Note_Stored() { Stored_.store(true, std::memory_order_release); }

    // The entry a frame of account at rx_time goes to, and the first entry ahead of the first
    // free one that holds account (else Object_Count): what a walk over the table finds.
    TObject_Index::TFound Find(const char (&account)[17], int64_t rx_time);
    uint32_t Find_Account(const char (&account)[17]);

    // Writes one entry, or the whole table, to the file.
    platform::TStatus Write_Entry(uint32_t index);
    platform::TStatus Write_Image();
    // After entries' Rx_Time or Account were written directly (tests fill the table so).
    void Reindex();

private:
    TDC9_Object *Table_;
    std::string Path_;
    platform::TMutex Lock_;
    TObject_Index Index_;
    platform::TKept_File File_;
    std::atomic<bool> Ran_Out_{false};
    std::atomic<bool> Stored_{false};
};

// The program's object table and latevn.dat.
extern TObject_Store Object_Store;
