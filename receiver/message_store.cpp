#include "receiver/message_store.h"

#include <cstring>

#include "app/stores.h"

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
