// Supervision of the receiver's connections: one countdown per connection, in fixed slots.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

constexpr uint32_t Conn_Slot_Count = 2048;

// The three arrays are read by anyone; they are written only through the functions below, which
// keep the index beside them.
struct TConn_Table {
    char Conn_IP[Conn_Slot_Count][16];
    uint32_t Conn_Port[Conn_Slot_Count];
    uint32_t Conn_Countdown[Conn_Slot_Count];
    // Whether the slot's connection has sent a frame that was accepted, when that connection
    // first took a slot and when it was last heard from (its connect or its latest chunk); both
    // running numbers of one count. A full table gives a new connection the slot of the oldest
    // connection without an accepted frame, or when every one has had a frame accepted, the slot
    // of the one silent longest: connections that hold slots without sending valid frames, or
    // without sending anything more, cannot lock the transmitters out.
    bool Conn_Accepted[Conn_Slot_Count];
    uint64_t Conn_Since[Conn_Slot_Count];
    uint64_t Conn_Heard[Conn_Slot_Count];
    uint64_t Next_Stamp;
    // A connection that took its slot after the tick before last (up to two seconds ago) has not
    // yet had its chance to send a frame: it is closed for a newcomer only when no other
    // connection can be. Transmitters that reconnect for every frame would otherwise close each
    // other between connect and frame.
    uint64_t Young_From;
    uint64_t Last_Pass_Stamp;
    uint64_t Passes; // countdown passes since the table was cleared
    // Index: the slots holding each port other than 0 (in slot order), and the slots whose
    // countdown is 0 (one bit each). A connection finds its slot from these without a scan.
    std::unordered_map<uint32_t, std::vector<uint32_t>> Slots_Of_Port;
    uint64_t Free_Slots[Conn_Slot_Count / 64];
};

// Every slot free.
void Clear_Conn_Table(TConn_Table &table);

// Gives the connection (peer address text and port) its countdown: the first slot that holds it
// or is free wins, and a connection that moves to an earlier free slot frees the one it leaves
// (a connection holds one slot, and only that slot's countdown closes it). accepted_frame says
// that the chunk behind the renewal was accepted, and the connection keeps that for as long as
// it holds a slot. When the table is full, a connection without a slot takes the slot of the
// oldest connection that has no accepted frame (one that is not young, see Young_From), or when
// there is none, of the connection silent longest: close_holder(slot) is asked to close that
// connection first (its close may free its slot). A countdown of 0 frees the connection's slot
// and takes none.
void Set_Conn_Countdown(TConn_Table &table, const std::string &remote_address, uint32_t remote_port,
                        uint32_t seconds, bool accepted_frame = false,
                        const std::function<void(uint32_t slot)> &close_holder = {});

// A connection that closed gives back its slots at once (those holding exactly its address and
// port), so that connections coming and going cannot hold every slot until their countdowns run out.
void Free_Conn_Slots(TConn_Table &table, const std::string &remote_address, uint32_t remote_port);

// One tick: each slot about to run out asks close_first_match to close the first live connection
// that matches it (Conn_Matches); when one matched, the slot forgets its peer. Then every running
// countdown goes down by one.
void Conn_Countdown_Pass(TConn_Table &table, const std::function<bool(uint32_t slot)> &close_first_match);

// Whether the slot stands for the connection: the same address text and the same port. Exact,
// so that peers such as 127.0.0.1 and 127.0.0.10 on one port never share a slot.
bool Conn_Matches(const TConn_Table &table, uint32_t slot, const std::string &remote_address, uint32_t remote_port);
