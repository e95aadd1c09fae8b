// The small rules of the automation-software link that need no window.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/system.h"

// Bits of the output port's link state; 3 = ready to report and forward.
constexpr uint32_t Link_Open = 1;
constexpr uint32_t Link_Confirmed = 2;

// The answer in one received chunk: its first byte when that is ACK or NAK, else none.
std::optional<uint8_t> Answer_Of_Chunk(const uint8_t *data, size_t size);

// Heartbeat schedule on the 32-bit millisecond clock. "Not scheduled" means due at once. The
// comparison is made on the difference, so a period keeps its length when the clock wraps.
struct THeartbeat_Schedule {
    bool Scheduled = false;
    uint32_t Due_Ms = 0;

    bool Is_Due(uint32_t now_ms) const { return !Scheduled || static_cast<int32_t>(now_ms - Due_Ms) > 0; }
    void Reset() { Scheduled = false; Due_Ms = 0; }
    // The next one is due one period after this send (the period is capped so the difference
    // stays comparable).
    void Sent_At(uint32_t now_ms, uint32_t period_s) {
        uint64_t ms = uint64_t{period_s} * 1000;
        if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
        Scheduled = true;
        Due_Ms = now_ms + static_cast<uint32_t>(ms);
    }
};

// The link's error texts (" Error: <n>. <text>" of the korvel.dat errors, the socket errors' "?"
// form) are among the system's error texts.
using platform::Format_Last_Error_Text;
using platform::Socket_Error_Text;

// The address edit into Out_IP: at most 16 bytes are stored (16 fill the field without a
// NUL); a longer text leaves the field as it was. False when it was left.
bool Store_Out_IP(char (&field)[16], const std::string &latin1);
// The port name into COM_Nr: cleared first; copied when it has at most 5 bytes, so a NUL
// follows it; a longer text leaves the field empty.
void Store_COM_Nr(char (&field)[6], const std::string &latin1);

// A fixed-width text field up to its NUL or its width.
template <size_t N>
std::string Field_Text(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field, n);
}
