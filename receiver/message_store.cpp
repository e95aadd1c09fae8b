#include "receiver/message_store.h"

#include <cstring>

#include "app/stores.h"

std::optional<std::string> Extended_Tag_Value(const std::string &extended_data, const char tag[2]) {
    size_t pos = extended_data.find(std::string(tag, 2));
    if (pos == std::string::npos) return std::nullopt;
    std::string value;
    for (size_t i = pos + 2; i < extended_data.size() && value.size() < 16; ++i) {
        char c = extended_data[i];
        if ((c < '0' || c > '9') && c != '.') break;
        value += c;
    }
    return value;
}

std::optional<uint8_t> Signal_Level_Of(const std::string &value) {
    if (value.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt; // the integer conversion refuses it
        v = v * 10 + (c - '0');
        if (v > 0x7FFFFFFF) return std::nullopt;
    }
    return static_cast<uint8_t>(v & 0xFF);
}

uint32_t Update_Object(TDC9_Event &rec, const std::string &extended_data, int64_t rx_time, const TObject_Store &store) {
    rec.Rx_Time = rx_time;
    rec.Status = Evt_Stored;

    // Look-up: stops at the first free entry; keeps the oldest entry as the one to replace.
    uint32_t index = 0, candidate = 0;
    int64_t minimum = rx_time;
    bool found = false, is_new = false;
    for (uint32_t i = 0; i < Object_Count; ++i) {
        TDC9_Object &o = store.table[i];
        if (o.Rx_Time == 0) {
            index = i;
            is_new = true;
            break;
        }
        if (strncmp(o.Account, rec.Account, sizeof o.Account) == 0) {
            index = i;
            found = true;
            break;
        }
        if (o.Rx_Time < minimum) {
            minimum = o.Rx_Time;
            candidate = i;
        }
    }
    if (!found && !is_new) {
        index = candidate;
        is_new = true;
    }

    TDC9_Object &obj = store.table[index];
    // The output thread copies objects under the same lock: it sees the entry before or after
    // this message, never half of each. Held only here, after the reply went out.
    platform::TMutex_Guard g(*store.file_lock);
    obj.Rx_Time = rx_time;
    std::memcpy(obj.Account, rec.Account, sizeof obj.Account);
    std::memcpy(obj.Receiver_Nr, rec.Receiver_Nr, sizeof obj.Receiver_Nr);
    std::memcpy(obj.Line_Nr, rec.Line_Nr, sizeof obj.Line_Nr);
    std::memcpy(obj.Event_Code, rec.Event_Code, sizeof obj.Event_Code);
    std::memcpy(obj.Group, rec.Group, sizeof obj.Group);
    std::memcpy(obj.Zone, rec.Zone, sizeof obj.Zone);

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
