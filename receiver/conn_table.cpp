#include "receiver/conn_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace {

void Set_Countdown(TConn_Table &table, uint32_t slot, uint32_t seconds) {
    table.Conn_Countdown[slot] = seconds;
    const uint64_t bit = uint64_t{1} << (slot % 64);
    if (seconds == 0) table.Free_Slots[slot / 64] |= bit;
    else table.Free_Slots[slot / 64] &= ~bit;
}

void Set_Port(TConn_Table &table, uint32_t slot, uint32_t port) {
    const uint32_t old = table.Conn_Port[slot];
    if (old == port) return;
    if (old != 0) {
        auto it = table.Slots_Of_Port.find(old);
        std::vector<uint32_t> &slots = it->second;
        slots.erase(std::lower_bound(slots.begin(), slots.end(), slot));
        if (slots.empty()) table.Slots_Of_Port.erase(it);
    }
    if (port != 0) {
        std::vector<uint32_t> &slots = table.Slots_Of_Port[port];
        slots.insert(std::lower_bound(slots.begin(), slots.end(), slot), slot);
    }
    table.Conn_Port[slot] = port;
}

uint32_t First_Free(const TConn_Table &table) {
    for (uint32_t w = 0; w < Conn_Slot_Count / 64; ++w)
        if (table.Free_Slots[w] != 0) return w * 64 + static_cast<uint32_t>(std::countr_zero(table.Free_Slots[w]));
    return Conn_Slot_Count;
}

// The first slot whose countdown runs and that stands for the connection; Conn_Slot_Count when
// none does. Port 0 (a connection already gone) is held by every forgotten slot: those are looked
// at one by one.
uint32_t Held_Slot(const TConn_Table &table, const std::string &remote_address, uint32_t remote_port) {
    if (remote_port == 0) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (table.Conn_Countdown[i] != 0 && Conn_Matches(table, i, remote_address, remote_port)) return i;
        return Conn_Slot_Count;
    }
    const auto it = table.Slots_Of_Port.find(remote_port);
    if (it == table.Slots_Of_Port.end()) return Conn_Slot_Count;
    for (uint32_t i : it->second)
        if (table.Conn_Countdown[i] != 0 && Conn_Matches(table, i, remote_address, remote_port)) return i;
    return Conn_Slot_Count;
}

void Forget(TConn_Table &table, uint32_t slot) {
    Set_Countdown(table, slot, 0);
    Set_Port(table, slot, 0);
    table.Conn_IP[slot][0] = 0;
    table.Conn_Accepted[slot] = false;
}

// Only when the table is full, so the scan costs nothing while it has room: the oldest
// connection without an accepted frame that has had its chance to send one, else the one silent
// longest of those with an accepted frame, else the oldest of the rest.
uint32_t Slot_To_Give_Up(const TConn_Table &table) {
    uint32_t oldest = Conn_Slot_Count, silent = Conn_Slot_Count;
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        if (table.Conn_Countdown[i] == 0) continue;
        if (!table.Conn_Accepted[i]) {
            if (oldest == Conn_Slot_Count || table.Conn_Since[i] < table.Conn_Since[oldest]) oldest = i;
        } else if (silent == Conn_Slot_Count || table.Conn_Heard[i] < table.Conn_Heard[silent]) {
            silent = i;
        }
    }
    if (oldest != Conn_Slot_Count && (table.Conn_Since[oldest] < table.Young_From || silent == Conn_Slot_Count))
        return oldest;
    return silent;
}

} // namespace

void Clear_Conn_Table(TConn_Table &table) {
    std::memset(table.Conn_IP, 0, sizeof table.Conn_IP);
    std::memset(table.Conn_Port, 0, sizeof table.Conn_Port);
    std::memset(table.Conn_Countdown, 0, sizeof table.Conn_Countdown);
    std::memset(table.Conn_Accepted, 0, sizeof table.Conn_Accepted);
    std::memset(table.Conn_Since, 0, sizeof table.Conn_Since);
    std::memset(table.Conn_Heard, 0, sizeof table.Conn_Heard);
    table.Next_Stamp = 1;
    table.Young_From = 0;
    table.Last_Pass_Stamp = 0;
    table.Passes = 0;
    table.Slots_Of_Port.clear();
    std::fill(std::begin(table.Free_Slots), std::end(table.Free_Slots), ~uint64_t{0});
}

bool Conn_Matches(const TConn_Table &table, uint32_t slot, const std::string &remote_address, uint32_t remote_port) {
    return table.Conn_Port[slot] == remote_port &&
           remote_address == std::string_view(table.Conn_IP[slot], strnlen(table.Conn_IP[slot], 16));
}

void Set_Conn_Countdown(TConn_Table &table, const std::string &remote_address, uint32_t remote_port,
                        uint32_t seconds, bool accepted_frame, const std::function<void(uint32_t slot)> &close_holder) {
    const uint64_t now = table.Next_Stamp++;
    // As a walk from slot 0 would: the first slot that holds the connection or is free wins.
    const uint32_t own = Held_Slot(table, remote_address, remote_port);
    uint32_t slot = First_Free(table);
    if (own < slot) {
        table.Conn_Accepted[own] = table.Conn_Accepted[own] || accepted_frame;
        table.Conn_Heard[own] = now;
        Set_Countdown(table, own, seconds);
        return;
    }
    if (slot == Conn_Slot_Count) {
        if (seconds == 0) return;
        const uint32_t victim = Slot_To_Give_Up(table);
        if (close_holder) close_holder(victim);
        // Its close freed the slot, or nothing was there to close.
        if (table.Conn_Countdown[victim] != 0) Forget(table, victim);
        slot = First_Free(table);
    }
    // A connection that takes an earlier free slot stays what it was: as old, and as trusted.
    const bool moved = own != Conn_Slot_Count;
    const bool accepted = accepted_frame || (moved && table.Conn_Accepted[own]);
    const uint64_t since = moved ? table.Conn_Since[own] : now;
    // The slot it leaves would go on counting down and close it while it is in use.
    if (moved) Forget(table, own);
    if (remote_address.size() <= 15) {
        std::memset(table.Conn_IP[slot], 0, 16);
        std::memcpy(table.Conn_IP[slot], remote_address.data(), remote_address.size());
    }
    Set_Port(table, slot, remote_port);
    Set_Countdown(table, slot, seconds);
    table.Conn_Accepted[slot] = accepted;
    table.Conn_Since[slot] = since;
    table.Conn_Heard[slot] = now;
}

void Free_Conn_Slots(TConn_Table &table, const std::string &remote_address, uint32_t remote_port) {
    std::vector<uint32_t> slots; // a copy: freeing changes the index
    if (remote_port == 0) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (table.Conn_Port[i] == 0) slots.push_back(i);
    } else if (const auto it = table.Slots_Of_Port.find(remote_port); it != table.Slots_Of_Port.end()) {
        slots = it->second;
    }
    for (uint32_t i : slots)
        if (table.Conn_Countdown[i] != 0 && Conn_Matches(table, i, remote_address, remote_port)) Forget(table, i);
}

void Conn_Countdown_Pass(TConn_Table &table, const std::function<bool(uint32_t slot)> &close_first_match) {
    table.Young_From = table.Last_Pass_Stamp;
    table.Last_Pass_Stamp = table.Next_Stamp;
    ++table.Passes;
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        if (table.Conn_Countdown[i] == 0) continue;
        // Once the slot forgot its peer (port 0) no further connection can match it.
        if (table.Conn_Countdown[i] == 1 && close_first_match(i)) {
            Set_Port(table, i, 0);
            table.Conn_IP[i][0] = 0;
        }
        // The close above may have freed the slot already.
        if (table.Conn_Countdown[i] != 0) Set_Countdown(table, i, table.Conn_Countdown[i] - 1);
    }
}
