// The settings record, the event store and the object table with their files.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/object_table.h"
#include "app/records.h"
#include "platform/kept_file.h"
#include "platform/owned_ptr.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/sys.h"

// Shared state of the whole run.
extern TReceiver_Settings Settings;
extern platform::TOwned_Ptr<TEvent_Block> Event_Block;
extern uint32_t Event_Block_Size;
// What the start-up load of korvel.dat said (see Load_Event_Store), for Load_All_Stores.
extern std::string Events_File_Error;

// Told, from whichever thread wrote or looked, when a store file was found changed while running
// (cut short or grown, another file at its path, bytes written by another program) and its whole
// image was written again from memory; once per episode. Empty: nobody is told.
extern std::function<void(const std::string &)> Store_File_Report;

// The call that adds a change watch on a store path or one of its folders (a seam: tests put a
// failing one here, as when the user's inotify watches are all used up).
inline auto &Store_Watch_Add = platform::Kept_File_Watch_Add;

extern std::string Settings_Dir;
extern std::string Cfg_File_Name;
extern std::string Events_File_Name;
extern std::string Objects_File_Name;

// Defaults of a newly created korvel.cfg.
void Set_Default_Settings(TReceiver_Settings &s);

// Loads korvel.cfg into s, creating it with the defaults when missing; s is always filled (zero
// when the file cannot be read). A file that can be read but not written is read all the same;
// the failure then tells, in the operator's words, that the settings cannot be saved, or that the
// file cannot be read at all.
platform::TStatus Load_Settings_File(const std::string &path, TReceiver_Settings &s);

// Writes the whole record at the start of korvel.cfg (mode 0600 when created).
platform::TStatus Save_Settings_File(const std::string &path, const TReceiver_Settings &s);
// Writes the whole record into the existing korvel.cfg only: never created or truncated (the
// operator's Save).
platform::TStatus Rewrite_Settings_File(const std::string &path, const TReceiver_Settings &s);

// Whether the first 256 bytes of the file differ from s; a file that is shorter differs. A file
// that cannot be read differs too (Value true), with the errno it failed with.
platform::TSys_Result<bool> Settings_Differ_From_File(const std::string &path, const TReceiver_Settings &s);

// Loads or creates korvel.dat into block (cleared first); sets error to the message of a file that
// had the wrong size (kept aside under a dated name, then recreated), could not be created, could
// not be read or is no regular file, else leaves it empty; *red tells an error from a note. A
// file whose contents could not be read is never written during this run: its waiting events
// stay there for the next start.
void Load_Event_Store(const std::string &path, TEvent_Block &block, std::string &error, bool *red = nullptr);

// The load rule both store files share: create when missing, recreate on a wrong size with what
// the file still holds whole (the records start at first, record bytes each). Fills image with
// the file's bytes (zero when there are none). A failure (said in red) carries its text; a file
// replaced by a new one succeeds with a note in Message (said in black).
platform::TStatus Load_Store_Image(const std::string &path, std::vector<char> &image, size_t first, size_t record);
// The same in the form korvel.dat's load still takes: the text in error, true when it is a failure.
inline bool Load_Store_Image(const std::string &path, std::vector<char> &image, std::string &error, size_t first,
                             size_t record) {
    platform::TStatus loaded = Load_Store_Image(path, image, first, record);
    error = std::move(loaded.Message);
    return !loaded.Ok();
}
// The refusal and the report of both kept store files: a file whose contents could not be read at
// start-up is never written (its errno), and a file made whole again while running is told once
// per episode through Store_File_Report.
int Store_Unread_Error(const std::string &path, const platform::TSys_File_Info &file);
void Report_Store_Restored(const std::string &path, platform::TKept_File::TFound found, int64_t found_size, size_t size);

// The store files are kept open and mapped between writes (see platform::TKept_File).
using TKept_File = platform::TKept_File;

// While one exists in a thread, the store paths are looked at once for all its writes: the
// writes that belong to one message then cost one look, as one moment's view of the files.
using TStore_Paths_Look = platform::TKept_Paths_Look;

// Writes the whole event block image (korvel.dat layout); false on failure.
bool Write_Event_Store(const std::string &path, const TEvent_Block &block);

// Start-up: allocate and load the event store, the settings and the object table from the
// file names above, in that order. From then on korvel.dat is watched: any change to it that the
// program did not make is answered at once by its whole image from memory (latevn.dat from
// Object_Store.Watch on). The value: what the loads have to say, in the order the log tells it
// (settings, objects, events), each a failure (red) or a note (black); loads with nothing to say
// are left out.
std::vector<platform::TStatus> Load_All_Stores();
// At the close: ends both watches and writes the whole image of both stores into their files
// (existing regular files only), so that a change nobody reported (a write through another
// program's mapping) is undone too.
void Close_Store_Files();
// Frees the event store (under Events_File_Lock).
void Release_Event_Block();

// Whether a slot holds an event still waiting for the automation software: stored, not yet
// acknowledged (nor given up), and no link test (those are kept but never sent): Evt_Waiting
// on the status as the output thread writes it.
bool Event_Waiting(const TDC9_Event &e);
// The number of such slots in the store.
uint32_t Count_Waiting_Events(const TEvent_Block &block);

// Appends rec at the write index: the record is copied first, its status written last.
void Append_Event(TEvent_Block &block, const TDC9_Event &rec);
// Counts the appends (after each record's status): a reader that saw the same count before
// knows that no record came since.
extern std::atomic<uint64_t> Events_Appended;
// Wakes the output thread where it sleeps for want of work (automatic reset): set by an append
// while Output_Thread_Idle says it sleeps there, and by whoever gives it other work (a link that
// opens, a pause, the end of the program). Under steady traffic it does not sleep there, and an
// append costs no wake-up.
extern platform::TEvent Output_Work_Event;
extern std::atomic<bool> Output_Thread_Idle;

// Held around every write of an event slot to korvel.dat together with the matching change of
// that slot in memory, by the receiver and by the output thread: neither can write an older copy
// of a slot over a newer record, and the write index on disk never goes back.
extern std::mutex Events_File_Lock;

// Writes parts of korvel.dat at path through the descriptor the receiver's stores use (see
// TKept_File::Pwrite). For the output thread's passes, under Events_File_Lock: each pass checks
// the path at its first write, as it would open the file, and writes the rest through it.
int Write_Events_File(const std::string &path, std::initializer_list<TKept_File::TPart> parts, bool *open_failed,
                      bool check_path);

// Stores an accepted record (status 1): writes it into korvel.dat at the block's write index and
// the advanced index at offset 0, then appends it in memory. An acknowledgement may follow only
// once this succeeded. Returns 0, or the errno value of the failed step; the block is then
// unchanged (the slot on disk may hold the record).
int Store_Event(const std::string &path, TEvent_Block &block, const TDC9_Event &rec);

// ---- Wiping a store (Event List, Object List) ----

// Rewrites an existing store file whole with image_size zero bytes. The store in memory is
// emptied (clear_memory) only once the file is open for it, so that memory and disk never
// disagree: a file that cannot be opened changes nothing. Returns 0, or the errno of the failure.
int Wipe_Store_File(const std::string &path, size_t image_size, const std::function<void()> &clear_memory);
