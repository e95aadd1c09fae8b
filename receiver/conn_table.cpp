#include "receiver/conn_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

TConn_Table Conn_Table;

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

// The first slot that matches the connection, looked for among the slots holding its port up to
// limit (inclusive); Conn_Slot_Count when none does. Port 0 (a connection already gone) is held
// by every forgotten slot: those are looked at one by one.
uint32_t First_Match(const TConn_Table &table, const std::string &remote_address, uint32_t remote_port,
                     uint32_t limit) {
    if (remote_port == 0) {
        for (uint32_t i = 0; i <= limit && i < Conn_Slot_Count; ++i)
            if (Conn_Matches(table, i, remote_address, remote_port)) return i;
        return Conn_Slot_Count;
    }
    const auto it = table.Slots_Of_Port.find(remote_port);
    if (it == table.Slots_Of_Port.end()) return Conn_Slot_Count;
    for (uint32_t i : it->second) {
        if (i > limit) break;
        if (Conn_Matches(table, i, remote_address, remote_port)) return i;
    }
    return Conn_Slot_Count;
}

} // namespace

void Clear_Conn_Table(TConn_Table &table) {
    std::memset(table.Conn_IP, 0, sizeof table.Conn_IP);
    std::memset(table.Conn_Port, 0, sizeof table.Conn_Port);
    std::memset(table.Conn_Countdown, 0, sizeof table.Conn_Countdown);
    table.Slots_Of_Port.clear();
    std::fill(std::begin(table.Free_Slots), std::end(table.Free_Slots), ~uint64_t{0});
}

bool Conn_Matches(const TConn_Table &table, uint32_t slot, const std::string &remote_address, uint32_t remote_port) {
    if (table.Conn_Port[slot] != remote_port) return false;
    std::string ip(table.Conn_IP[slot], strnlen(table.Conn_IP[slot], 16));
    return remote_address.find(ip) != std::string::npos;
}

bool Set_Conn_Countdown(TConn_Table &table, const std::string &remote_address, uint32_t remote_port,
                        uint32_t seconds) {
    // As a walk from slot 0 would: the first slot that matches the connection or is free wins, and
    // a free slot that still matches keeps its text.
    const uint32_t free_slot = First_Free(table);
    const uint32_t match = First_Match(table, remote_address, remote_port, free_slot);
    if (match != Conn_Slot_Count) {
        Set_Countdown(table, match, seconds);
        return true;
    }
    if (free_slot == Conn_Slot_Count) return seconds == 0;
    if (remote_address.size() <= 15) {
        std::memset(table.Conn_IP[free_slot], 0, 16);
        std::memcpy(table.Conn_IP[free_slot], remote_address.data(), remote_address.size());
    }
    Set_Port(table, free_slot, remote_port);
    Set_Countdown(table, free_slot, seconds);
    return true;
}

void Free_Conn_Slots(TConn_Table &table, const std::string &remote_address, uint32_t remote_port) {
    std::vector<uint32_t> slots; // a copy: freeing changes the index
    if (remote_port == 0) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (table.Conn_Port[i] == 0) slots.push_back(i);
    } else if (const auto it = table.Slots_Of_Port.find(remote_port); it != table.Slots_Of_Port.end()) {
        slots = it->second;
    }
    for (uint32_t i : slots) {
        if (table.Conn_Countdown[i] == 0 || remote_address != std::string(table.Conn_IP[i], strnlen(table.Conn_IP[i], 16)))
            continue;
        Set_Countdown(table, i, 0);
        Set_Port(table, i, 0);
        table.Conn_IP[i][0] = 0;
    }
}

void Conn_Countdown_Pass(TConn_Table &table, const std::function<bool(uint32_t slot)> &close_first_match) {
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
