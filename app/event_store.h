// korvel.dat and the event ring it mirrors, with everything that reads or writes either: the
// receiver's stores, the output thread's persist pass and delivery marks, the Event List's wipe,
// the change watch and the whole-image write at the close. Nothing else writes the file or
// knows an offset in it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "app/records.h"
#include "platform/kept_file.h"
#include "platform/owned_ptr.h"
#include "platform/result.h"
#include "platform/sync.h"

// Whether a slot holds an event still waiting for the automation software: stored, not yet
// acknowledged (nor given up), and no link test (those are kept but never sent): Evt_Waiting
// on the status as the output thread writes it.
bool Event_Waiting(const TDC9_Event &e);
// The number of such slots in the store.
uint32_t Count_Waiting_Events(const TEvent_Block &block);

// Whether an append at the block's write index would overwrite an event that still waits for the
// automation software. Only while an output is configured (mon_port_mode not Mon_Port_Closed):
// a stored event neither reported nor given up that the output sends (a link test is never sent,
// so it does not wait). Without an output nothing ever waits and the ring keeps the newest events.
bool Append_Would_Overwrite_Waiting(const TEvent_Block &block, uint8_t mon_port_mode);

// When a full store counts as taking messages again. A slow automation software frees one slot
// at a time, and the next frame fills it: the store is full again at once, and frames are
// refused on and off for as long as the transmitters send faster than it forwards. Said full
// once, it is said to take messages again only when no frame has been refused for
// Store_Room_Quiet_Ms and these many slots ahead of the write index are free, so each episode
// gives one red and one black line.
constexpr uint32_t Store_Room_Margin = 64;
constexpr uint32_t Store_Room_Quiet_Ms = 30000;

// Whether none of the Store_Room_Margin slots from the write index on holds a waiting event
// (always, without an output).
bool Store_Has_Room(const TEvent_Block &block, uint8_t mon_port_mode);

class TEvent_Store {
public:
    explicit TEvent_Store(std::string path = {});
    TEvent_Store(const TEvent_Store &) = delete;
    TEvent_Store &operator=(const TEvent_Store &) = delete;

    // The ring in memory: null before Load and after Release. Read by the output thread and the
    // Event List without the lock (statuses and the write index atomically); every slot change
    // that goes to the file is made under Events_File_Lock.
    platform::TOwned_Ptr<TEvent_Block> Event_Block;

    // Held around every write of an event slot to korvel.dat together with the matching change of
    // that slot in memory, by the receiver and by the output thread: neither can write an older
    // copy of a slot over a newer record, and the write index on disk never goes back.
    std::mutex Events_File_Lock;

    const std::string &File_Name() const { return path_; }
    void Set_File_Name(std::string path) { path_ = std::move(path); }

    // ---- Start and close ----

    // Allocates the ring when there is none and loads korvel.dat into it (cleared first),
    // creating the file when missing. Done: Value is a note to log in black where a file of the
    // wrong size was kept aside under a dated name and recreated with the whole records it held
    // (empty: nothing to say). Failed: the file could not be created, read, or is no regular
    // file; the message says which, in red. A file whose contents could not be read is never
    // written during this run: its waiting events stay there for the next start.
    platform::TSys_Result<std::string> Load();
    // What the last Load gave.
    const platform::TSys_Result<std::string> &Load_Result() const { return load_result_; }
    // From now on any change to korvel.dat that the program did not make is answered at once by
    // its whole image from memory (a change before the first frame is found too).
    void Start_Watching();
    // At the close: ends the watch and writes the whole image (Write_Store_File), so that a change
    // nobody reported (a write through another program's mapping) is undone too, and a file gone
    // meanwhile holds what memory held.
    void Close_File();
    // Writes the whole image from memory at the path now, making the file where the path holds
    // none (see TKept_File: under a temporary name, then renamed into place). Never over a path
    // that leads to no regular file, or a file whose contents could not be read at start.
    // Takes Events_File_Lock.
    platform::TStatus Write_Store_File();
    // Frees the ring (under Events_File_Lock).
    void Release();

    // ---- The receiver ----

    // Stores an accepted record (status 1): writes it into korvel.dat at the ring's write index
    // and the advanced index at offset 0, then appends it in memory. An acknowledgement may
    // follow only once this succeeded. On failure the ring is unchanged (the slot on disk may
    // hold the record).
    platform::TStatus Store_Event(const TDC9_Event &rec);
    // Appends rec at the write index in memory only: the record is copied first, its status
    // written last.
    void Append_Event(const TDC9_Event &rec);
    // The ring-full rules above, on this ring.
    bool Append_Would_Overwrite_Waiting(uint8_t mon_port_mode) const;
    bool Store_Has_Room(uint8_t mon_port_mode) const;
    uint32_t Count_Waiting_Events() const;

    // ---- The output thread ----

    // The write index as the output thread reads it (without the lock).
    uint32_t Write_Index() const {
        return std::atomic_ref<uint32_t>(Event_Block->Write_Index).load(std::memory_order_relaxed);
    }
    // The status of slot i, read without the lock.
    uint8_t Slot_Status(uint32_t i) const { return Evt_Status(Event_Block->Slots[i]); }
    // One consistent copy of slot i: the receiver refills slots under the lock.
    TDC9_Event Slot_Copy(uint32_t i);
    // korvel.dat is the copy of the marks in memory: writes slot i when memory is ahead of the
    // disk (Evt_Stored without Evt_On_Disk) and sets Evt_On_Disk. check_path: look at the path
    // first, as an open of the file would (each pass does at its first write).
    platform::TStatus Persist_Slot(uint32_t i, bool check_path);
    // Writes the write index at the end of a pass that wrote records.
    platform::TStatus Persist_Write_Index();
    // Sets mark (Evt_Reported or Evt_Refused) in memory on slot i if it still holds record;
    // false when the receiver has refilled it meanwhile. The file gets it by Persist_Slot.
    bool Mark_Final(uint32_t i, const TDC9_Event &record, uint8_t mark);

    // Counts the appends (after each record's status): a reader that saw the same count before
    // knows that no record came since.
    uint64_t Appended() const { return events_appended_.load(std::memory_order_acquire); }
    // The output thread sleeps here for want of work, up to ms, unless an append came since it
    // saw seen appends. Woken by an append while it sleeps here, and by Wake_Output. Under steady
    // traffic it does not sleep here, and an append costs no wake-up.
    void Wait_For_Work(uint64_t seen, uint32_t ms);
    // Gives the output thread other work (a link that opens, a pause, the end of the program).
    void Wake_Output() { output_work_event_.SetEvent(); }

    // Writes parts at their offsets of korvel.dat through the descriptor the stores keep open
    // (see TKept_File::Pwrite); *open_failed, when given, tells whether the open or a write
    // failed. For this store's own writes, under Events_File_Lock.
    platform::TStatus Write_Parts(std::initializer_list<platform::TKept_File::TPart> parts, bool check_path,
                                  bool *open_failed = nullptr);

    // ---- The Event List ----

    // Called around the wipe (set by the composition): pause returns once the output thread
    // stands still, resume lets it go on.
    void Set_Wipe_Pause(std::function<void()> pause, std::function<void()> resume);
    // Rewrites korvel.dat whole with zero bytes (made so where the path holds no file), and
    // empties the ring once the file is open for it, so that memory and disk never disagree: a
    // file that cannot be opened or made changes nothing. Runs while the output thread is paused; shown (with whether the ring was
    // emptied) runs before it goes on.
    platform::TStatus Wipe(const std::function<void(bool emptied)> &shown = {});

    // The whole korvel.dat image as the file holds it (statuses in their disk form), copied
    // under Events_File_Lock; empty before Load.
    std::vector<char> File_Image();

    // Writes block whole as a korvel.dat image into the file at path (created when missing);
    // never over a file that is no regular file or whose contents could not be read at start.
    static platform::TStatus Write_Event_Store(const std::string &path, const TEvent_Block &block);

private:
    void Check_File();

    std::string path_;
    platform::TKept_File file_;
    platform::TSys_Result<std::string> load_result_;
    std::atomic<uint64_t> events_appended_{0};
    // Automatic reset: set by an append while output_thread_idle_ says the thread sleeps.
    platform::TEvent output_work_event_{false, false};
    std::atomic<bool> output_thread_idle_{false};
    std::function<void()> pause_;
    std::function<void()> resume_;
};

// The program's event store.
extern TEvent_Store Event_Store;
