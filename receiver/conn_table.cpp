#include "receiver/conn_table.h"

#include <cstring>

TConn_Table Conn_Table;

void Clear_Conn_Table(TConn_Table &table) { std::memset(&table, 0, sizeof table); }

bool Conn_Matches(const TConn_Table &table, uint32_t slot, const std::string &remote_address, uint32_t remote_port) {
    if (table.Conn_Port[slot] != remote_port) return false;
    std::string ip(table.Conn_IP[slot], strnlen(table.Conn_IP[slot], 16));
    return remote_address.find(ip) != std::string::npos;
}

bool Set_Conn_Countdown(TConn_Table &table, const std::string &remote_address, uint32_t remote_port,
                        uint32_t seconds) {
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        if (Conn_Matches(table, i, remote_address, remote_port)) {
            table.Conn_Countdown[i] = seconds;
            return true;
        }
        if (table.Conn_Countdown[i] == 0) {
            if (remote_address.size() <= 15) {
                std::memset(table.Conn_IP[i], 0, 16);
                std::memcpy(table.Conn_IP[i], remote_address.data(), remote_address.size());
            }
            table.Conn_Port[i] = remote_port;
            table.Conn_Countdown[i] = seconds;
            return true;
        }
    }
    return seconds == 0;
}

void Free_Conn_Slots(TConn_Table &table, const std::string &remote_address, uint32_t remote_port) {
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        if (table.Conn_Countdown[i] == 0 || table.Conn_Port[i] != remote_port ||
            remote_address != std::string(table.Conn_IP[i], strnlen(table.Conn_IP[i], 16)))
            continue;
        table.Conn_Countdown[i] = 0;
        table.Conn_Port[i] = 0;
        table.Conn_IP[i][0] = 0;
    }
}

void Conn_Countdown_Pass(TConn_Table &table, const std::function<bool(uint32_t slot)> &close_first_match) {
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        if (table.Conn_Countdown[i] == 0) continue;
        // Once the slot forgot its peer (port 0) no further connection can match it.
        if (table.Conn_Countdown[i] == 1 && close_first_match(i)) {
            table.Conn_Port[i] = 0;
            table.Conn_IP[i][0] = 0;
        }
        // The close above may have freed the slot already.
        if (table.Conn_Countdown[i] != 0) --table.Conn_Countdown[i];
    }
}
