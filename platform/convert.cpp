/*
 * Parses a settings text into a 32-bit integer by hand. Try_Str_To_Int reports failure as false,
 * and Str_To_Int turns that false into a platform::Exception that quotes the text.
 */
#include "platform/convert.h"

#include "platform/exception.h"

namespace platform {

namespace {
int Hex_Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

bool Try_Str_To_Int(const std::string &text, int32_t &value) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';

    uint32_t magnitude = 0;
    size_t digits = 0;
    // A lone "0" stays decimal, because the hex form with a leading zero needs an x right after
    // it.
    const bool hex = i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X' ||
                               (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')));
    if (hex) {
        i += text[i] == '0' ? 2 : 1;
        for (; i < n && Hex_Digit(text[i]) >= 0; ++i, ++digits) {
            if (magnitude > 0x0FFFFFFFu) return false; // a ninth significant digit
            magnitude = (magnitude << 4) | static_cast<uint32_t>(Hex_Digit(text[i]));
        }
    } else {
        const uint64_t limit = negative ? 2147483648u : 2147483647u;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            uint64_t next = uint64_t{magnitude} * 10 + static_cast<uint64_t>(text[i] - '0');
            if (next > limit) return false;
            magnitude = static_cast<uint32_t>(next);
        }
    }
    // A sign or prefix with no digits ("-", "$") fails, and so does any trailing character,
    // trailing blanks included.
    if (digits == 0 || i != n) return false;
    // Hex keeps the raw bits: "$FFFFFFFF" gives magnitude 0xFFFFFFFF, which casts to -1, and
    // "-$10" gives 0u - 16, which is -16.
    value = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    return true;
}

int32_t Str_To_Int(const std::string &text) {
    int32_t value = 0;
    if (!Try_Str_To_Int(text, value)) throw Exception("'" + text + "' is not a valid integer value");
    return value;
}

} // namespace platform
