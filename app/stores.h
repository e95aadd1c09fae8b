// The settings record and the object table with their files, and what the store files share
// (the event store itself is app/event_store.h).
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
#include "app/report.h"
#include "platform/kept_file.h"
#include "platform/owned_ptr.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/sys.h"

// Shared state of the whole run.
extern TReceiver_Settings Settings;

// Told, from whichever thread wrote or looked, when a store file was found changed while running
// (cut short or grown, another file at its path, bytes written by another program, no file at its
// path) and its whole image was written again from memory, once per episode, in red; and when
// one that was gone could not be made again (red) and then could (black), once each. Empty:
// nobody is told.
extern std::function<void(const std::string &, TColor)> Store_File_Report;

// Set at start-up before the stores are loaded when the settings folder held a store file or a
// month's log (the program ran there before): a store file missing then is said in red. Cleared
// once they are loaded.
extern bool Store_Files_Expected;

// The call that adds a change watch on a store path or one of its folders (a seam: tests put a
// failing one here, as when the user's inotify watches are all used up).
inline auto &Store_Watch_Add = platform::Kept_File_Watch_Add;

extern std::string Settings_Dir;
extern std::string Cfg_File_Name;
extern std::string Objects_File_Name;

// Defaults of a newly created korvel.cfg.
void Set_Default_Settings(TReceiver_Settings &s);

// Loads korvel.cfg into s, creating it with the defaults when missing; s is always filled (zero
// when the file cannot be read). A file that can be read but not written is read all the same;
// the failure then tells, in the operator's words, that the settings cannot be saved, or that the
// file cannot be read at all. A file shorter or longer than the record fails too (red), saying the
// size found and what the load did with it.
platform::TStatus Load_Settings_File(const std::string &path, TReceiver_Settings &s);

// Writes the whole record at the start of korvel.cfg (mode 0600 when created).
platform::TStatus Save_Settings_File(const std::string &path, const TReceiver_Settings &s);
// Writes the whole record into the existing korvel.cfg only: never created or truncated (the
// operator's Save).
platform::TStatus Rewrite_Settings_File(const std::string &path, const TReceiver_Settings &s);

// Whether the first 256 bytes of the file differ from s; a file that is shorter differs. A file
// that cannot be read differs too (Value true), with the errno it failed with.
platform::TSys_Result<bool> Settings_Differ_From_File(const std::string &path, const TReceiver_Settings &s);

// The load rule of both store files: fills image (image.size() bytes, records of record bytes
// from first on) from the file at path, creating it when missing. A file of the wrong size is
// kept aside under a dated name and recreated with every whole record it held: done, with that
// note (else Value is empty). Failed, with the message to say in red: the file could not be
// created, read, or is no regular file, or (ENOENT) it was missing while Store_Files_Expected said
// it should be there, and was created empty. A file whose contents could not be read is never
// written during this run (see Store_File_Unread_Error): what waits in it stays there for the
// next start.
platform::TSys_Result<std::string> Load_Store_Image(const std::string &path, std::vector<char> &image, size_t first,
                                                    size_t record);
// The error a write into file (found at path) fails with because its contents could not be read
// at start-up, or 0 (the stores' TKept_File refusal).
int Store_File_Unread_Error(const std::string &path, const platform::TSys_File_Info &file);
// Says that a store file found changed while running got its whole image again (through
// Store_File_Report, once per episode): the stores' TKept_File report.
void Report_Store_Restored(const std::string &path, platform::TKept_File::TFound found, int64_t found_size, size_t size);
// Says that a store file gone while running cannot be made again (once, until it is): the
// stores' TKept_File report of it.
void Report_Store_Unmade(const std::string &path, platform::TKept_File::TFound found, int error);
// Opens (creating when missing, mode 0600, never truncating) and writes size bytes at the start.
platform::TStatus Write_Store_File_Start(const std::string &path, const void *data, size_t size);

// The store files are kept open and mapped between writes (see platform::TKept_File).
using TKept_File = platform::TKept_File;

// While one exists in a thread, the store paths are looked at once for all its writes: the
// writes that belong to one message then cost one look, as one moment's view of the files.
using TStore_Paths_Look = platform::TKept_Paths_Look;

// Start-up: loads the settings and the object table from the file names above, in that order
// (after the event store's Load; latevn.dat is watched from Object_Store.Watch on). The value:
// what the loads have to say, in the order the log tells it (settings, objects, events), each a
// failure (red) or a note (black); loads with nothing to say are left out.
std::vector<platform::TStatus> Load_All_Stores();
// At the close: ends the object table's watch and writes its whole image into its file (made
// where the path holds none), so that a change nobody reported (a write through another
// program's mapping) is undone too. korvel.dat's owner closes its own file.
void Close_Store_Files();

// ---- Wiping a store file (Object List) ----

// Rewrites the store file whole with image_size zero bytes; one removed before the wipe is made
// so (through file, as the kept file makes a missing store). The store in memory is emptied
// (clear_memory) only once the file is open or made for it, so that memory and disk never
// disagree: a file that cannot be opened or made changes nothing. Returns 0, or the errno of the
// failure.
int Wipe_Store_File(TKept_File &file, const std::string &path, size_t image_size,
                    const std::function<void()> &clear_memory);
