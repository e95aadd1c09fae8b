/*
 * Keeps the output link's state word and retry countdown, takes an ACK or NAK answer out of a
 * received chunk, and stores the address and port edits into fixed-width settings fields.
 */
#include "automation/output_link.h"

#include "app/event_store.h"
#include "app/stores.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sys.h"

std::atomic<uint32_t> Out_Link_State{0};

void Set_Link_Open() {
    // fetch_or returns the bits from before it, so only the call that first sets Link_Open wakes
    // the output thread.
    if ((Out_Link_State.fetch_or(Link_Open) & Link_Open) == 0) Event_Store.Wake_Output();
}
std::atomic<uint32_t> Out_Retry_Countdown{0};

std::optional<uint8_t> Answer_Of_Chunk(const uint8_t *data, size_t size) {
    if (size == 0) return std::nullopt;
    if (data[0] == 0x06 || data[0] == 0x15) return data[0];
    return std::nullopt;
}

bool Store_Out_IP(char (&field)[16], const std::string &latin1) {
    if (latin1.size() > sizeof field) return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, latin1.data(), latin1.size());
    return true;
}

void Store_COM_Nr(char (&field)[6], const std::string &latin1) {
    std::memset(field, 0, sizeof field);
    if (latin1.size() <= 5) std::memcpy(field, latin1.data(), latin1.size());
}
