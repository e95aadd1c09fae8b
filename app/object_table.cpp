#include "app/object_table.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "app/stores.h"

using platform::TKept_File;
using platform::TStatus;

TDC9_Object Object_Table[Object_Count];
TObject_Store Object_Store(Object_Table);

std::optional<std::string_view> Extended_Tag_Value(std::string_view extended_data, const char tag[2]) {
    const size_t pos = extended_data.find(std::string_view(tag, 2));
    if (pos == std::string_view::npos) return std::nullopt;
    size_t end = pos + 2;
    while (end < extended_data.size() && end - (pos + 2) < 16) {
        const char c = extended_data[end];
        if ((c < '0' || c > '9') && c != '.') break;
        ++end;
    }
    return extended_data.substr(pos + 2, end - (pos + 2));
}

std::optional<uint8_t> Signal_Level_Of(std::string_view value) {
    if (value.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt; // the integer conversion refuses it
        v = v * 10 + (c - '0');
        if (v > 0x7FFFFFFF) return std::nullopt;
    }
    return static_cast<uint8_t>(v & 0xFF);
}

TStatus Load_Object_Table(const std::string &path, TDC9_Object *table) {
    std::vector<char> image(Object_Table_Image_Size);
    const platform::TSys_Result<std::string> image_loaded = Load_Store_Image(path, image, 0, sizeof(TDC9_Object));
    // A file replaced by a new one loads with a note, said in black.
    TStatus loaded{image_loaded.Error, image_loaded.Ok() ? image_loaded.Value : image_loaded.Message};
    std::memcpy(static_cast<void *>(table), image.data(), Object_Table_Image_Size);
    for (uint32_t i = 0; i < Object_Count; ++i) table[i].Ping_Countdown_Sec = Countdown_Of_Minutes(table[i].Ping_Timeout_Min);
    return loaded;
}

void Remove_Object(TDC9_Object *table, uint32_t index) {
    if (index >= Object_Count) return;
    uint32_t last = Object_Count - 1;
    while (last > index && table[last].Rx_Time == 0) --last;
    constexpr size_t flags_at = offsetof(TDC9_Object, Flags);
    for (uint32_t k = index; k < last; ++k) {
        char *to = reinterpret_cast<char *>(&table[k]);
        const char *from = reinterpret_cast<const char *>(&table[k + 1]);
        std::memcpy(to, from, flags_at);
        std::memcpy(to + flags_at + 1, from + flags_at + 1, sizeof(TDC9_Object) - flags_at - 1);
        std::atomic_ref<uint8_t>(table[k].Flags).store(Obj_Flags(table[k + 1]), std::memory_order_release);
    }
    char *vacated = reinterpret_cast<char *>(&table[last]);
    std::memset(vacated, 0, flags_at);
    std::memset(vacated + flags_at + 1, 0, sizeof(TDC9_Object) - flags_at - 1);
    std::atomic_ref<uint8_t>(table[last].Flags).store(0, std::memory_order_release);
}

namespace {
// The countdowns run down in memory every second and reach the file only with other changes of
// their entry: they are no difference.
bool Same_Objects(const char *file, const char *image, size_t size) {
    constexpr size_t countdown = offsetof(TDC9_Object, Ping_Countdown_Sec);
    constexpr size_t after = countdown + sizeof(uint32_t);
    for (size_t at = 0; at + sizeof(TDC9_Object) <= size; at += sizeof(TDC9_Object)) {
        if (std::memcmp(file + at, image + at, countdown) != 0 ||
            std::memcmp(file + at + after, image + at + after, sizeof(TDC9_Object) - after) != 0)
            return false;
    }
    return true;
}

TKept_File::TImage Image_Of(const TDC9_Object *table) {
    return {Object_Table_Image_Size,
            [table](char *to) { std::memcpy(to, static_cast<const void *>(table), Object_Table_Image_Size); }, Same_Objects};
}

TStatus Status_Of_Errno(int error) { return {error, {}}; }
} // namespace

TObject_Store::TObject_Store(TDC9_Object *table)
    : Table_(table), File_(Store_File_Unread_Error, Report_Store_Restored, Report_Store_Unmade) {}

TStatus TObject_Store::Load(const std::string &path) {
    platform::TMutex_Guard g(Lock_);
    Path_ = path;
    TStatus loaded = Load_Object_Table(path, Table_);
    Index_.Rebuild(Table_);
    Stored_ = false;
    // Opened from now on, and compared with memory, as a write would.
    const TKept_File::TImage image = Image_Of(Table_);
    File_.Check(Path_, image);
    return loaded;
}

void TObject_Store::Watch() {
    {
        platform::TMutex_Guard g(Lock_);
        const TKept_File::TImage image = Image_Of(Table_);
        File_.Check(Path_, image);
    }
    // The check runs on the watch's thread, under the lock every writer holds.
    File_.Watch_Changes([this] {
        platform::TMutex_Guard g(Lock_);
        const TKept_File::TImage image = Image_Of(Table_);
        File_.Check(Path_, image);
    });
}

void TObject_Store::Close() {
    File_.Stop_Watching();
    Write_Store_File();
}

TStatus TObject_Store::Write_Store_File() {
    platform::TMutex_Guard g(Lock_);
    const TKept_File::TImage image = Image_Of(Table_);
    return Status_Of_Errno(File_.Write_Image(Path_, image));
}

TStatus TObject_Store::Write_Entry(uint32_t index) {
    if (index >= Object_Count) return Status_Of_Errno(EINVAL);
    platform::TMutex_Guard g(Lock_);
    const TKept_File::TImage image = Image_Of(Table_);
    return Status_Of_Errno(File_.Pwrite(
        Path_, {{&Table_[index], sizeof(TDC9_Object), static_cast<off_t>(sizeof(TDC9_Object)) * index}}, nullptr, true, &image));
}

TStatus TObject_Store::Write_Image() {
    platform::TMutex_Guard g(Lock_);
    const TKept_File::TImage image = Image_Of(Table_);
    return Status_Of_Errno(File_.Pwrite(Path_, {{Table_, Object_Table_Image_Size, 0}}, nullptr, true, &image));
}

void TObject_Store::Reindex() {
    platform::TMutex_Guard g(Lock_);
    Index_.Rebuild(Table_);
}

TObject_Index::TFound TObject_Store::Find(const char (&account)[17], int64_t rx_time) {
    platform::TMutex_Guard g(Lock_);
    return Index_.Find(Table_, account, rx_time);
}

uint32_t TObject_Store::Find_Account(const char (&account)[17]) {
    platform::TMutex_Guard g(Lock_);
    return Index_.Find_Account(Table_, account);
}

platform::TSys_Result<uint32_t> TObject_Store::Update_Object(TDC9_Event &rec, std::string_view extended_data,
                                                             int64_t rx_time) {
    rec.Rx_Time = rx_time;
    rec.Status = Evt_Stored;

    // The output thread copies objects, and finds a reported one again, under the same lock: it
    // sees the entry before or after this message, never half of each, and the index as the
    // table is. Held only here, after the reply went out.
    platform::TMutex_Guard g(Lock_);
    const TObject_Index::TFound found = Index_.Find(Table_, rec.Account, rx_time);
    const uint32_t index = found.Index;
    const bool is_new = found.Is_New;

    TDC9_Object &obj = Table_[index];
    obj.Rx_Time = rx_time;
    std::memcpy(obj.Account, rec.Account, sizeof obj.Account);
    std::memcpy(obj.Receiver_Nr, rec.Receiver_Nr, sizeof obj.Receiver_Nr);
    std::memcpy(obj.Line_Nr, rec.Line_Nr, sizeof obj.Line_Nr);
    std::memcpy(obj.Event_Code, rec.Event_Code, sizeof obj.Event_Code);
    std::memcpy(obj.Group, rec.Group, sizeof obj.Group);
    std::memcpy(obj.Zone, rec.Zone, sizeof obj.Zone);
    Index_.Note(Table_, index);

    std::optional<uint8_t> level;
    if (auto q = Extended_Tag_Value(extended_data, "[Q")) level = Signal_Level_Of(*q);
    obj.Signal_Level = level ? *level : static_cast<uint8_t>(Signal_None);
    rec.Signal_Level = level ? *level : Signal_None;
    if (is_new) obj.Ping_Timeout_Min = level ? 6 : 70;

    auto b = Extended_Tag_Value(extended_data, "[B");
    if (b && !b->empty()) {
        char field[16] = {};
        std::memcpy(field, b->data(), b->size());
        std::memcpy(obj.Ip_Text, field, 16);
        std::memcpy(rec.Ip_Text, field, 16);
    } else {
        std::memcpy(obj.Ip_Text, rec.Ip_Text, 16);
    }

    if (is_new) {
        obj.Ping_Countdown_Sec = Countdown_Of_Minutes(obj.Ping_Timeout_Min);
        std::atomic_ref<uint8_t>(obj.Flags).store(0, std::memory_order_release);
    } else {
        if (obj.Ping_Timeout_Min != 0) obj.Ping_Countdown_Sec = Countdown_Of_Minutes(obj.Ping_Timeout_Min);
        // Restore: the report flag goes to disk with the cleared time-out, so a restart before
        // the automation software acknowledged the restore still sends it.
        std::atomic_ref<uint8_t> flags(obj.Flags);
        uint8_t now = flags.load(std::memory_order_acquire);
        while ((now & Obj_Ping_Lost) != 0 &&
               !flags.compare_exchange_weak(now, static_cast<uint8_t>((now & ~Obj_Ping_Lost) | Obj_Report_Pending),
                                            std::memory_order_acq_rel)) {
        }
    }

    const TStatus written = Write_Entry(index);
    Note_Stored();
    return {index, written.Error, written.Message};
}

TStatus TObject_Store::Edit_Time_Out(uint32_t index, uint32_t minutes) {
    if (index >= Object_Count) return Status_Of_Errno(EINVAL);
    platform::TMutex_Guard g(Lock_);
    TDC9_Object &o = Table_[index];
    if (minutes != o.Ping_Timeout_Min) {
        o.Ping_Timeout_Min = minutes;
        o.Ping_Countdown_Sec = Countdown_Of_Minutes(o.Ping_Timeout_Min);
    }
    return Write_Entry(index);
}

TStatus TObject_Store::Remove(uint32_t index) {
    // The move is made under the lock: the output thread copies an entry for its report, and
    // finds the reported entry again for the acknowledgement, only while holding it, so it never
    // meets an entry half moved. Its one look without the lock, at the Flags byte, is atomic on
    // both sides and only tells it which entries to copy.
    platform::TMutex_Guard g(Lock_);
    if (index < Object_Count) {
        Remove_Object(Table_, index);
        Index_.Rebuild(Table_);
    }
    return Write_Image();
}

TStatus TObject_Store::Wipe() {
    platform::TMutex_Guard g(Lock_);
    const auto clear = [this] {
        std::memset(static_cast<void *>(Table_), 0, Object_Table_Image_Size);
        Index_.Rebuild(Table_);
    };
    return Status_Of_Errno(Wipe_Store_File(File_, Path_, Object_Table_Image_Size, clear));
}

bool TObject_Store::Report_Pending(uint32_t index) const {
    return index < Object_Count && (Obj_Flags(Table_[index]) & Obj_Report_Pending) != 0;
}

TDC9_Object TObject_Store::Copy(uint32_t index) {
    TDC9_Object object{};
    if (index >= Object_Count) return object;
    // One consistent copy: the Object List moves entries under the same lock.
    platform::TMutex_Guard g(Lock_);
    std::memcpy(static_cast<void *>(&object), &Table_[index], sizeof object);
    object.Flags = Obj_Flags(Table_[index]);
    return object;
}

TStatus TObject_Store::Report_Acknowledged(uint32_t was_at, const TDC9_Object &reported) {
    platform::TMutex_Guard g(Lock_);
    // The reported object, wherever the Object List has moved it meanwhile.
    uint32_t at = was_at;
    if (at >= Object_Count || std::strncmp(Table_[at].Account, reported.Account, sizeof reported.Account) != 0)
        at = Index_.Find_Account(Table_, reported.Account);
    if (at == Object_Count) return {};
    // A state that changed during the wait (restore after a time-out, or the reverse) keeps its
    // flag and is reported next.
    std::atomic_ref<uint8_t> flags(Table_[at].Flags);
    uint8_t now = flags.load(std::memory_order_acquire);
    bool cleared = false;
    while (!cleared && (now & Obj_Ping_Lost) == (reported.Flags & Obj_Ping_Lost)) {
        cleared = flags.compare_exchange_weak(now, static_cast<uint8_t>(now & ~Obj_Report_Pending), std::memory_order_acq_rel);
    }
    // A report flag left set in latevn.dat would send the same report at every start.
    if (!cleared) return {};
    return Write_Entry(at);
}

bool TObject_Store::Supervision_Tick() {
    // The output thread copies entries under this lock: it never reads a countdown being changed.
    platform::TMutex_Guard g(Lock_);
    const bool ran_out = Ping_Supervision_Pass(Table_, Object_Count, [this](uint32_t i) { Write_Entry(i); });
    if (ran_out) Ran_Out_ = true;
    return ran_out;
}
