/*
 * Converts the key edit's text between UTF-16 and 8-bit Windows-1252 bytes one unit for one byte,
 * and shows or takes in AES keys held in a 32-byte buffer of which the mode decides how many bytes
 * count.
 */
#include "windows/key_entry.h"

#include <cstdio>
#include <cstring>

namespace {

// Windows-1252 0x80-0x9F; the undefined five keep their own number.
constexpr char16_t Cp1252_80_9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char Ansi_Byte(char16_t c) {
    // These ranges are the same number in both encodings; only 0x80-0x9F needs the table, whose
    // index plus 0x80 is the byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i)
        if (Cp1252_80_9F[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

} // namespace

std::string Key_Text_To_Ansi(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (char16_t c : text) bytes += Ansi_Byte(c);
    return bytes;
}

std::u16string Key_Ansi_To_Text(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    for (char b : bytes) {
        const auto u = static_cast<uint8_t>(b);
        // Bytes outside 0x80-0x9F are the same number as UTF-16 units, so text from
        // Key_Text_To_Ansi comes back unchanged except where "?" replaced a character.
        text += (u >= 0x80 && u <= 0x9F) ? Cp1252_80_9F[u - 0x80] : static_cast<char16_t>(u);
    }
    return text;
}

uint32_t Aes_Key_Length(uint8_t aes_mode) {
    switch (aes_mode) {
    case 3: return 32;
    case 2: return 24;
    default: return 16;
    }
}

std::string Aes_Key_Shown_Text(const uint8_t (&key)[32], uint8_t aes_mode, bool hex) {
    const uint32_t length = Aes_Key_Length(aes_mode);
    std::string text;
    if (hex) {
        char digits[3];
        for (uint32_t i = 0; i < length; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", key[i]);
            text += digits;
        }
    } else {
        // The first zero byte ends the text, so the bytes after it are not shown.
        for (uint32_t i = 0; i < length && key[i] != 0; ++i) text += static_cast<char>(key[i]);
    }
    return text;
}

size_t Aes_Key_Hex_Entry(const std::string &text, uint8_t aes_mode, uint8_t (&key)[32]) {
    const uint32_t length = Aes_Key_Length(aes_mode);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return i;
        // Digit i belongs to byte i / 2; with mode 1 (16 bytes), digit 32 is refused. An even
        // position sets the high half: "A" at position 0 turns 0x3C into 0xAC.
        if (i / 2 >= length) return i;
        uint8_t &b = key[i / 2];
        b = (i % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (v << 4)) : static_cast<uint8_t>((b & 0xF0) | v);
    }
    return text.size();
}

void Aes_Key_Text_Entry(const std::string &text, uint8_t (&key)[32]) {
    std::memset(key, 0, sizeof key);
    // Exactly 32 bytes fill the key with no zero after them.
    if (text.size() <= sizeof key) std::memcpy(key, text.data(), text.size());
}
