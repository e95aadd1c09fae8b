// The class library's text-to-integer conversion, which every numeric edit of the settings uses.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Leading blanks, an optional "+" or "-", then decimal digits or hexadecimal digits after "$",
// "x" or "0x" (either case). Decimal must fit a signed 32-bit value; hexadecimal may use all
// 32 bits ("$FFFFFFFF" is -1). False for anything else, the empty text included.
bool Try_Str_To_Int(const std::string &text, int32_t &value);

// The same, raising platform::Exception "'<text>' is not a valid integer value" on failure.
int32_t Str_To_Int(const std::string &text);

} // namespace platform
