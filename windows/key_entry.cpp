#include "windows/key_entry.h"

#include <cstdio>
#include <cstring>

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
        if (i / 2 >= length) return i;
        uint8_t &b = key[i / 2];
        b = (i % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (v << 4)) : static_cast<uint8_t>((b & 0xF0) | v);
    }
    return text.size();
}

void Aes_Key_Text_Entry(const std::string &text, uint8_t (&key)[32]) {
    std::memset(key, 0, sizeof key);
    if (text.size() <= sizeof key) std::memcpy(key, text.data(), text.size());
}
