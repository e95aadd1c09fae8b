// The AES key as the receiver page shows it and as the operator types it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "windows/key_entry.h"

namespace {

struct Key {
    uint8_t b[32];
};

Key Pattern() {
    Key k;
    for (int i = 0; i < 32; ++i) k.b[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}

} // namespace

TEST(Aes_Key, Length_Follows_The_Mode_And_Unknown_Modes_Use_16) {
    const struct {
        uint8_t mode;
        uint32_t length;
    } cases[] = {{0, 16}, {1, 16}, {2, 24}, {3, 32}, {4, 16}, {255, 16}};
    for (const auto &c : cases) EXPECT_EQ(Aes_Key_Length(c.mode), c.length) << int(c.mode);
}

TEST(Aes_Key, Shown_Text_In_Both_Formats) {
    Key k = Pattern();
    EXPECT_EQ(Aes_Key_Shown_Text(k.b, 1, true), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(Aes_Key_Shown_Text(k.b, 3, true).size(), 64u);
    EXPECT_EQ(Aes_Key_Shown_Text(k.b, 2, true).size(), 48u);

    Key t{};
    std::memcpy(t.b, "secret-key-0123456789abcdefghijk", 32);
    const struct {
        uint8_t mode;
        const char *shown;
    } cases[] = {
        {3, "secret-key-0123456789abcdefghijk"},
        {2, "secret-key-0123456789abc"},
        {1, "secret-key-01234"},
        {9, "secret-key-01234"},
    };
    for (const auto &c : cases) EXPECT_EQ(Aes_Key_Shown_Text(t.b, c.mode, false), c.shown) << int(c.mode);
    t.b[3] = 0; // the text ends at the first zero byte
    EXPECT_EQ(Aes_Key_Shown_Text(t.b, 3, false), "sec");
    Key zero{};
    EXPECT_EQ(Aes_Key_Shown_Text(zero.b, 1, false), "");
    EXPECT_EQ(Aes_Key_Shown_Text(zero.b, 1, true), std::string(32, '0'));
}

TEST(Aes_Key, Hex_Entry_Sets_Halves_And_Refuses_Non_Digits_And_Excess) {
    const struct {
        const char *what;
        const char *text;
        uint8_t mode;
        size_t refused_at;
        std::string expect; // first bytes of the key after the entry, in hex
    } cases[] = {
        {"empty keeps the key", "", 1, 0, "a0a1a2"},
        {"high half only", "0", 1, 1, "00a1a2"},
        {"0 then g: g refused", "0g", 1, 1, "00a1a2"},
        {"odd count keeps the low half", "123", 1, 3, "1231a2"},
        {"upper case digits", "FfE", 1, 3, "ffe1a2"},
        {"refused char drops the rest", "12z34", 1, 2, "12a1a2"},
        {"blank refused", " 1", 1, 0, "a0a1a2"},
    };
    for (const auto &c : cases) {
        Key k = Pattern();
        EXPECT_EQ(Aes_Key_Hex_Entry(c.text, c.mode, k.b), c.refused_at) << c.what;
        EXPECT_EQ(Aes_Key_Shown_Text(k.b, 1, true).substr(0, c.expect.size()), c.expect) << c.what;
    }
}

TEST(Aes_Key, Hex_Entry_Stops_At_Twice_The_Key_Length) {
    const struct {
        uint8_t mode;
        size_t digits;
    } cases[] = {{1, 32}, {2, 48}, {3, 64}, {0, 32}, {7, 32}};
    for (const auto &c : cases) {
        Key k = Pattern();
        std::string text(c.digits + 1, '5');
        EXPECT_EQ(Aes_Key_Hex_Entry(text, c.mode, k.b), c.digits) << int(c.mode);
        for (size_t i = 0; i < 32; ++i)
            EXPECT_EQ(k.b[i], i < c.digits / 2 ? 0x55 : 0xA0 + i) << int(c.mode) << " byte " << i;
    }
}

TEST(Aes_Key, Text_Entry_Is_The_Text_Then_Zeros) {
    const struct {
        std::string text;
        std::string key_start;
        bool all_zero;
    } cases[] = {
        {"abc", "abc", false},
        {"", "", true},
        {std::string(32, 'k'), std::string(32, 'k'), false},
        {std::string(33, 'k'), "", true}, // too long for the field: nothing of it
    };
    for (const auto &c : cases) {
        Key k = Pattern();
        Aes_Key_Text_Entry(c.text, k.b);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(k.b), c.key_start.size()), c.key_start);
        for (size_t i = c.key_start.size(); i < 32; ++i) EXPECT_EQ(k.b[i], 0) << c.text.size() << " byte " << i;
    }
}

TEST(Aes_Key, Text_Is_Converted_In_Windows_1252) {
    // 0x80-0x9F are the code page's own characters there, not Latin-1's control characters.
    EXPECT_EQ(Key_Text_To_Ansi(u"\u20AC\u201A\u0153\u0178 \u00E9\u00FF"), "\x80\x82\x9c\x9f \xe9\xff");
    // The five bytes the code page leaves free keep their number; a character it lacks is "?"
    // (Latin-1's U+0080 is not 0x80 here), one byte per UTF-16 unit so that positions stay.
    EXPECT_EQ(Key_Text_To_Ansi(u"\u0081\u008D\u008F\u0090\u009D"), "\x81\x8d\x8f\x90\x9d");
    EXPECT_EQ(Key_Text_To_Ansi(u"\u0080\u4E2D\U0001F600a"), "????a");
    // Every byte is shown as a character that converts back to it.
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(Key_Text_To_Ansi(Key_Ansi_To_Text(all)), all);
    EXPECT_EQ(Key_Ansi_To_Text("\x80"), u"\u20AC");
}
