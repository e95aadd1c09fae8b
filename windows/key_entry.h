// The AES key as the receiver page shows it and as the operator types it, in text or
// hexadecimal format, on the 8-bit text of the key edit (one byte a character).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The key edit's text as 8-bit text in Windows-1252, the ANSI code page that the transmitters'
// keys are written in, so that a key typed as text gives the same bytes there and here: one byte
// for each UTF-16 unit, so that positions stay positions in the edit; a character the code page
// lacks becomes "?". Windows-1252 differs from Latin-1 in 0x80-0x9F (0x80 is the euro sign, for
// example); the five bytes it leaves undefined there stand for the control characters of the same
// number, as Windows converts them.
std::string Key_Text_To_Ansi(std::u16string_view text);
// The reverse, for showing key bytes as text.
std::u16string Key_Ansi_To_Text(std::string_view bytes);

// Key bytes the cipher uses for a stored AES mode: 32, 24, else 16 (off and unknown modes too).
uint32_t Aes_Key_Length(uint8_t aes_mode);

// What the key edit shows: hexadecimal, the first L bytes as 2 x L lower-case digits; text, the
// first L bytes up to the first zero byte among them.
std::string Aes_Key_Shown_Text(const uint8_t (&key)[32], uint8_t aes_mode, bool hex);

// Hexadecimal entry: each digit sets its half of its byte, the other half and the bytes the text
// does not reach keep their values. Returns the position of the first refused character (no hex
// digit, or beyond 2 x L digits), or text.size() when every character was taken.
size_t Aes_Key_Hex_Entry(const std::string &text, uint8_t aes_mode, uint8_t (&key)[32]);

// Text entry: the key becomes the text's bytes followed by zeros; a text longer than 32 bytes
// leaves all 32 zero.
void Aes_Key_Text_Entry(const std::string &text, uint8_t (&key)[32]);
