#include "receiver/message_store.h"

#include <cstring>

#include "app/stores.h"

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

uint32_t Update_Object(TDC9_Event &rec, std::string_view extended_data, int64_t rx_time, const TObject_Store &store) {
    rec.Rx_Time = rx_time;
    rec.Status = Evt_Stored;

    // The output thread copies objects, and finds a reported one again, under the same lock: it
    // sees the entry before or after this message, never half of each, and the index as the
    // table is. Held only here, after the reply went out.
    platform::TMutex_Guard g(*store.file_lock);
    const TObject_Index::TFound found = store.index->Find(store.table, rec.Account, rx_time);
    const uint32_t index = found.Index;
    const bool is_new = found.Is_New;

    TDC9_Object &obj = store.table[index];
    obj.Rx_Time = rx_time;
    std::memcpy(obj.Account, rec.Account, sizeof obj.Account);
    std::memcpy(obj.Receiver_Nr, rec.Receiver_Nr, sizeof obj.Receiver_Nr);
    std::memcpy(obj.Line_Nr, rec.Line_Nr, sizeof obj.Line_Nr);
    std::memcpy(obj.Event_Code, rec.Event_Code, sizeof obj.Event_Code);
    std::memcpy(obj.Group, rec.Group, sizeof obj.Group);
    std::memcpy(obj.Zone, rec.Zone, sizeof obj.Zone);
    store.index->Note(store.table, index);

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

    // Still under the lock taken above.
    Write_Object_Record(store.objects_file, store.table, index);
    return index;
}
