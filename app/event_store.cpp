#include "app/event_store.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "app/stores.h"
#include "platform/sys.h"
#include "platform/system.h"

using platform::TKept_File;
using platform::TStatus;
using platform::TSys_Result;

TEvent_Store Event_Store;

namespace {

// The write index is used modulo the slot count: a file holding a larger one holds the same.
bool Same_Events(const char *file, const char *image, size_t size) {
    uint32_t on_disk, in_memory;
    std::memcpy(&on_disk, file, 4);
    std::memcpy(&in_memory, image, 4);
    return on_disk % Event_Slot_Count == in_memory && std::memcmp(file + 4, image + 4, size - 4) == 0;
}

// The image korvel.dat mirrors, from block: each status as the disk holds it (a record waiting
// for its answer is 1, a mark not written yet is written with it).
TKept_File::TImage Event_Image_Of(const TEvent_Block &block) {
    return {Event_Block_Image_Size, [&block](char *to) {
                std::memcpy(to, &block.Write_Index, 4);
                std::memcpy(to + 4, block.Slots, sizeof block.Slots);
                for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
                    char &status = to[Event_Slot_File_Offset(i)];
                    status = static_cast<char>(Evt_Disk_Status(static_cast<uint8_t>(status)));
                }
            },
            Same_Events};
}

// Event block -> korvel.dat image as memory holds it (the file has no gap after the index).
std::vector<char> Event_Image(const TEvent_Block &block) {
    std::vector<char> img(Event_Block_Image_Size);
    std::memcpy(img.data(), &block.Write_Index, 4);
    std::memcpy(img.data() + 4, block.Slots, sizeof block.Slots);
    return img;
}

// A status byte korvel.dat holds that the program never writes there (Evt_Disk_Status changes it:
// a damaged record, or one written by another program or version) becomes the byte it stands for,
// as the output thread would write it: stored, not answered (3) waits again (1); a final mark
// written without its other bits (5, 9) is taken whole (7, 11). Else the first look at the file
// would take the difference for a change made while running. The image is changed in place; the
// text says how many records were set to what (empty: none).
std::string Repair_Loaded_Statuses(const std::string &path, std::vector<char> &image) {
    uint32_t waiting = 0, link_tests = 0, reported = 0, refused = 0;
    for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
        TDC9_Event e;
        std::memcpy(&e, image.data() + Event_Slot_File_Offset(i), sizeof e);
        const uint8_t kept = Evt_Disk_Status(e.Status);
        if (kept == e.Status) continue;
        image[Event_Slot_File_Offset(i)] = static_cast<char>(kept);
        if ((kept & Evt_Refused) != 0) ++refused;
        else if ((kept & Evt_Reported) != 0) ++reported;
        else if (Evt_Waiting(kept, e.Event_Code)) ++waiting;
        else ++link_tests;
    }
    const uint32_t total = waiting + link_tests + reported + refused;
    if (total == 0) return {};
    std::string text = "File " + path + " held " + std::to_string(total) + (total == 1 ? " record" : " records") +
                       " in a state the program does not leave, found at start:";
    bool first = true;
    for (const auto &[count, state] : {std::pair<uint32_t, const char *>{waiting, "waiting (to be forwarded again)"},
                                       {link_tests, "stored (link tests, never forwarded)"},
                                       {reported, "reported"},
                                       {refused, "refused"}}) {
        if (count == 0) continue;
        text += (first ? " " : ", ") + std::to_string(count) + (first ? (count == 1 ? " was set to " : " were set to ") : " to ") + state;
        first = false;
    }
    return text + ".";
}

// Marks a slot only if it still holds the record that was handled (the receiver may have
// overwritten it meanwhile).
bool Mark_Status(TDC9_Event &slot, uint8_t from, uint8_t to) {
    return std::atomic_ref<uint8_t>(slot.Status).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

} // namespace

bool Event_Waiting(const TDC9_Event &e) { return Evt_Waiting(Evt_Status(e), e.Event_Code); }

uint32_t Count_Waiting_Events(const TEvent_Block &block) {
    uint32_t n = 0;
    for (const TDC9_Event &e : block.Slots) n += Event_Waiting(e);
    return n;
}

bool Append_Would_Overwrite_Waiting(const TEvent_Block &block, uint8_t mon_port_mode) {
    if (mon_port_mode == Mon_Port_Closed) return false;
    const TDC9_Event &slot = block.Slots[block.Write_Index % Event_Slot_Count];
    // The output thread only ever adds final marks: a slot seen not waiting here cannot start waiting.
    return Evt_Waiting(Evt_Status(slot), slot.Event_Code);
}

bool Store_Has_Room(const TEvent_Block &block, uint8_t mon_port_mode) {
    if (mon_port_mode == Mon_Port_Closed) return true;
    const uint32_t w = block.Write_Index % Event_Slot_Count;
    for (uint32_t k = 0; k < Store_Room_Margin; ++k) {
        const TDC9_Event &slot = block.Slots[Ring_Slot(w, k)];
        if (Evt_Waiting(Evt_Status(slot), slot.Event_Code)) return false;
    }
    return true;
}

// latevn.dat and korvel.dat are each written once per accepted message, korvel.dat before the
// answer; an open, a write and a close around each cost the receiver as much as the rest of the
// message's handling. The file stays open and mapped instead (see TKept_File).
TEvent_Store::TEvent_Store(std::string path)
    : path_(std::move(path)), file_(Store_File_Unread_Error, Report_Store_Restored, Report_Store_Unmade) {}

// ---- Start and close ----

TSys_Result<std::string> TEvent_Store::Load() {
    if (!Event_Block) Event_Block = std::make_unique<TEvent_Block>();
    TEvent_Block &block = *Event_Block;
    std::memset(&block, 0, sizeof block);
    std::vector<char> image(Event_Block_Image_Size);
    load_result_ = Load_Store_Image(path_, image, 4, sizeof(TDC9_Event));
    if (std::string repaired = Repair_Loaded_Statuses(path_, image); !repaired.empty()) {
        // Written before the file is watched: the program's own repair, said as what the start found.
        const int error = load_result_.Ok() ? Write_Store_File_Start(path_, image.data(), image.size()).Error : 0;
        // Else the next start finds and sets them again: nothing is lost or sent twice meanwhile.
        if (error != 0) repaired += " They could not be written into the file (" + platform::Error_Text(error) + ").";
        std::string &said = load_result_.Ok() ? load_result_.Value : load_result_.Message;
        said += (said.empty() ? "" : " ") + repaired;
    }
    std::memcpy(&block.Write_Index, image.data(), 4);
    std::memcpy(block.Slots, image.data() + 4, sizeof block.Slots);
    block.Write_Index %= Event_Slot_Count;
    return load_result_;
}

// The check runs on the watch's thread: the image is copied and compared under the lock its
// writers hold (the store's, then the file's own, as theirs).
void TEvent_Store::Check_File() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    if (!Event_Block) return;
    const TKept_File::TImage image = Event_Image_Of(*Event_Block);
    file_.Check(path_, image);
}

void TEvent_Store::Start_Watching() {
    // Opened, and so watched, from now on: a change before the first frame is found too.
    Check_File();
    file_.Watch_Changes([this] { Check_File(); });
}

void TEvent_Store::Close_File() {
    file_.Stop_Watching();
    Write_Store_File();
}

TStatus TEvent_Store::Write_Store_File() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    if (!Event_Block) return platform::Status_Failed(EINVAL);
    const TKept_File::TImage image = Event_Image_Of(*Event_Block);
    return platform::Status_Failed(file_.Write_Image(path_, image));
}

std::vector<char> TEvent_Store::File_Image() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    if (!Event_Block) return {};
    const TKept_File::TImage image = Event_Image_Of(*Event_Block);
    std::vector<char> bytes(image.size);
    image.fill(bytes.data());
    return bytes;
}

void TEvent_Store::Release() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    Event_Block.reset();
}

// ---- The receiver ----

void TEvent_Store::Append_Event(const TDC9_Event &rec) {
    TEvent_Block &block = *Event_Block;
    uint32_t idx = block.Write_Index % Event_Slot_Count;
    TDC9_Event &slot = block.Slots[idx];
    // The other thread must never see the new status with the old content.
    Set_Evt_Status(slot, 0);
    TDC9_Event copy = rec;
    copy.Status = 0;
    std::memcpy(reinterpret_cast<char *>(&slot) + 1, reinterpret_cast<const char *>(&copy) + 1, sizeof copy - 1);
    Set_Evt_Status(slot, rec.Status);
    // Read by the output thread without a lock.
    std::atomic_ref<uint32_t>(block.Write_Index).store((idx + 1) % Event_Slot_Count, std::memory_order_release);
    // Sequentially consistent, as the thread's side: it sees this count or this append sees it idle.
    events_appended_.fetch_add(1);
    if (output_thread_idle_.load()) output_work_event_.SetEvent();
}

TStatus TEvent_Store::Store_Event(const TDC9_Event &rec) {
    const std::string &path = path_;
    TEvent_Block &block = *Event_Block;
    std::lock_guard<std::mutex> g(Events_File_Lock);
    const uint32_t idx = block.Write_Index % Event_Slot_Count;
    const uint32_t next = (idx + 1) % Event_Slot_Count;
    // Existing file only, as the output thread opens it: a removed korvel.dat stores nothing.
    const TKept_File::TImage image = Event_Image_Of(block);
    const int error =
        file_.Pwrite(path, {{&rec, sizeof rec, Event_Slot_File_Offset(idx)}, {&next, sizeof next, 0}}, nullptr, true, &image);
    if (error != 0) return platform::Status_Failed(error);
    Append_Event(rec);
    return platform::Status_Ok();
}

bool TEvent_Store::Append_Would_Overwrite_Waiting(uint8_t mon_port_mode) const {
    return ::Append_Would_Overwrite_Waiting(*Event_Block, mon_port_mode);
}

bool TEvent_Store::Store_Has_Room(uint8_t mon_port_mode) const { return ::Store_Has_Room(*Event_Block, mon_port_mode); }

uint32_t TEvent_Store::Count_Waiting_Events() const { return ::Count_Waiting_Events(*Event_Block); }

// ---- The output thread ----

TDC9_Event TEvent_Store::Slot_Copy(uint32_t i) {
    TDC9_Event &slot = Event_Block->Slots[i];
    TDC9_Event record;
    std::lock_guard<std::mutex> g(Events_File_Lock);
    std::memcpy(&record, &slot, sizeof record);
    record.Status = Evt_Status(slot);
    return record;
}

TStatus TEvent_Store::Persist_Slot(uint32_t i, bool check_path) {
    TDC9_Event &slot = Event_Block->Slots[i];
    // The receiver stores into this slot too: copy and write as one step against it.
    std::lock_guard<std::mutex> g(Events_File_Lock);
    const uint8_t status = Evt_Status(slot);
    if ((status & Evt_Stored) == 0 || (status & Evt_On_Disk) != 0) return platform::Status_Ok();
    TDC9_Event image;
    std::memcpy(&image, &slot, sizeof image);
    image.Status = Evt_Disk_Status(status);
    // A short write leaves a torn record on disk: it counts as failed and is done again.
    const TStatus written = Write_Parts({{&image, sizeof image, Event_Slot_File_Offset(i)}}, check_path);
    if (written.Ok()) Mark_Status(slot, status, status | Evt_On_Disk);
    return written;
}

TStatus TEvent_Store::Persist_Write_Index() {
    std::lock_guard<std::mutex> g(Events_File_Lock);
    const uint32_t index = Write_Index();
    return Write_Parts({{&index, sizeof index, 0}}, false);
}

bool TEvent_Store::Mark_Final(uint32_t i, const TDC9_Event &record, uint8_t mark) {
    TDC9_Event &slot = Event_Block->Slots[i];
    std::lock_guard<std::mutex> g(Events_File_Lock);
    // A slot the receiver has refilled during the wait holds a new record: leave it alone.
    if (std::memcmp(reinterpret_cast<const char *>(&slot) + 1, reinterpret_cast<const char *>(&record) + 1,
                    sizeof record - 1) != 0)
        return false;
    // Marked in memory at once; on disk by the write that follows, or a later pass.
    return Mark_Status(slot, record.Status, static_cast<uint8_t>((record.Status | mark) & ~Evt_On_Disk));
}

void TEvent_Store::Wait_For_Work(uint64_t seen, uint32_t ms) {
    output_thread_idle_.store(true);
    if (events_appended_.load() == seen) output_work_event_.WaitFor(ms);
    output_thread_idle_.store(false);
}

TStatus TEvent_Store::Write_Parts(std::initializer_list<TKept_File::TPart> parts, bool check_path, bool *open_failed) {
    if (!Event_Block) return platform::Status_Failed(file_.Pwrite(path_, parts, open_failed, check_path));
    const TKept_File::TImage image = Event_Image_Of(*Event_Block);
    return platform::Status_Failed(file_.Pwrite(path_, parts, open_failed, check_path, &image));
}

// ---- The Event List ----

void TEvent_Store::Set_Wipe_Pause(std::function<void()> pause, std::function<void()> resume) {
    pause_ = std::move(pause);
    resume_ = std::move(resume);
}

TStatus TEvent_Store::Wipe(const std::function<void(bool emptied)> &shown) {
    // A frame, a timer or the output thread acting during the wipe would meet the store half
    // wiped, or have an event acknowledged and then wiped.
    if (pause_) pause_();
    bool emptied = false;
    int error = 0;
    {
        // Memory and file change together for the watch's check: the wipe is the program's own
        // change, not another program's.
        std::lock_guard<std::mutex> g(Events_File_Lock);
        error = Wipe_Store_File(file_, path_, Event_Block_Image_Size, [this, &emptied] {
            if (Event_Block) std::memset(static_cast<void *>(Event_Block.get()), 0, sizeof *Event_Block);
            emptied = true;
        });
    }
    if (shown) shown(emptied);
    if (resume_) resume_();
    return platform::Status_Failed(error);
}

TStatus TEvent_Store::Write_Event_Store(const std::string &path, const TEvent_Block &block) {
    const TSys_Result<platform::TSys_File_Info> st = platform::Sys_Stat(path.c_str());
    if (st.Ok() && st.Value.Kind != platform::TSys_File_Kind::Regular) return platform::Status_Failed(EINVAL);
    if (st.Ok()) {
        if (const int unread = Store_File_Unread_Error(path, st.Value); unread != 0) return platform::Status_Failed(unread);
    }
    std::vector<char> img = Event_Image(block);
    return Write_Store_File_Start(path, img.data(), img.size());
}
