/*
 * Checks the output link's small helpers, each on its own with no socket or thread: reading an
 * answer from a received chunk, a heartbeat schedule kept on a wrapping 32-bit clock, formatting
 * error text into a bounded buffer, and storing addresses and port names into fixed-width fields.
 * Each test calls one helper with chosen inputs and compares its result or the bytes it wrote.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "automation/output_link.h"
#include "common/temp_dir.h"

namespace {

// Only the first byte decides: 'A' or a NUL in front of 0x06 gives no answer, and neither does an
// empty chunk. The NUL case needs an explicit length because a C string would stop at that byte.
TEST(Answer_Of_Chunk, Only_The_First_Byte_Counts) {
    struct Case {
        std::string chunk;
        int expected; // -1: no answer
    } cases[] = {
        {"\x06", 0x06}, {"\x15", 0x15}, {std::string("\x06\x15"), 0x06}, {std::string("\x15\x06"), 0x15},
        {"A\x06", -1},  {"", -1},       {std::string("\0\x06", 2), -1},
    };
    for (const Case &c : cases) {
        // The chunk's size labels each case, since most chunks are unprintable bytes.
        SCOPED_TRACE(c.chunk.size());
        auto a = Answer_Of_Chunk(reinterpret_cast<const uint8_t *>(c.chunk.data()), c.chunk.size());
        if (c.expected < 0) EXPECT_FALSE(a.has_value());
        else {
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(c.expected, *a);
        }
    }
}

TEST(Heartbeat_Schedule, Due_At_Once_Then_One_Period_After_The_Send) {
    // A schedule that has never sent is due at any clock value, and Reset returns it to that
    // state.
    THeartbeat_Schedule h;
    EXPECT_TRUE(h.Is_Due(0));
    EXPECT_TRUE(h.Is_Due(0x90000000u)); // a first heartbeat after the clock passed 2^31
    // The period counts a thousand clock ticks per unit, so 1000 + 30 * 1000 puts the due time at
    // 31000. The check is strict, so 31000 is not yet due and 31001 is.
    h.Sent_At(1000, 30);
    EXPECT_FALSE(h.Is_Due(1000));
    EXPECT_FALSE(h.Is_Due(31000)); // due only once the clock is past the due time
    EXPECT_TRUE(h.Is_Due(31001));
    h.Reset();
    EXPECT_TRUE(h.Is_Due(5));
}

TEST(Heartbeat_Schedule, Keeps_Its_Period_Across_The_Clock_Wrap) {
    // 0x7FFFF000 makes the due time cross 2^31. 0xFFFFF000 + 30000 wraps to 0x6530. Both pass only
    // if the check goes by the wrapped distance from the send, not by the raw values.
    for (uint32_t sent : {0x7FFFF000u, 0xFFFFF000u}) {
        SCOPED_TRACE(sent);
        THeartbeat_Schedule h;
        h.Sent_At(sent, 30);
        EXPECT_FALSE(h.Is_Due(sent + 1));
        EXPECT_FALSE(h.Is_Due(sent + 29999));
        EXPECT_TRUE(h.Is_Due(sent + 30001));
    }
}

TEST(Heartbeat_Schedule, A_Huge_Period_Stays_In_The_Future) {
    THeartbeat_Schedule h;
    // 0xFFFFFFFF times 1000 does not fit 32 bits, yet the due time must stay at least 0x7FFFFFF0
    // ticks ahead.
    h.Sent_At(100, 0xFFFFFFFFu);
    EXPECT_FALSE(h.Is_Due(101));
    EXPECT_FALSE(h.Is_Due(100 + 0x7FFFFFF0u));
}

TEST(Last_Error_Text, Prefix_Number_And_System_Text) {
    char buf[256];
    Format_Last_Error_Text(ENOENT, buf, sizeof buf);
    EXPECT_EQ(std::string(" Error: 2. ") + std::strerror(ENOENT), buf);
}

TEST(Last_Error_Text, Never_Writes_Past_The_Buffer) {
    // " Error: 2. " is 11 characters, so size 12 holds exactly that much and no system text. Size
    // 20 cuts inside the system text, and size 1 leaves only the terminator.
    for (size_t size : {size_t{1}, size_t{5}, size_t{12}, size_t{20}}) {
        SCOPED_TRACE(size);
        char buf[64];
        // The '#' fill shows any byte written at or past size.
        std::memset(buf, '#', sizeof buf);
        Format_Last_Error_Text(ENOENT, buf, size);
        EXPECT_EQ(size - 1, std::strlen(buf));
        for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ('#', buf[i]);
    }
}

TEST(Socket_Error_Text, System_Text_Or_Question_Mark) {
    EXPECT_EQ(std::strerror(ECONNREFUSED), Socket_Error_Text(ECONNREFUSED));
    // An unknown code gives "?" instead of the system's own text for unknown numbers.
    EXPECT_EQ("?", Socket_Error_Text(987654));
}

// The field has 16 bytes. A 15-character address fits with its NUL, a 16-character one fills it
// with no NUL, and a 17-character one is refused with the field left unchanged.
TEST(Store_Out_IP, Up_To_16_Bytes_Are_Stored) {
    char field[16];
    std::memset(field, 'x', sizeof field);
    EXPECT_TRUE(Store_Out_IP(field, "192.168.100.200"));
    EXPECT_EQ(0, std::memcmp(field, "192.168.100.200", 16)); // with its NUL
    EXPECT_TRUE(Store_Out_IP(field, "1234567890123456"));
    EXPECT_EQ(0, std::memcmp(field, "1234567890123456", 16));
    EXPECT_EQ("1234567890123456", Field_Text(field));
    EXPECT_FALSE(Store_Out_IP(field, "12345678901234567"));
    EXPECT_EQ("1234567890123456", Field_Text(field));
    EXPECT_TRUE(Store_Out_IP(field, "10.0.0.1"));
    EXPECT_EQ("10.0.0.1", Field_Text(field));
    // A short address after a full-width one clears the last byte, so none of the older text
    // remains readable.
    EXPECT_EQ(0, field[15]);
}

// Six bytes hold five characters and a NUL. A longer name clears all six bytes rather than storing
// a cut name.
TEST(Store_COM_Nr, Five_Bytes_At_Most_Else_Empty) {
    char field[6];
    Store_COM_Nr(field, "COM10");
    EXPECT_EQ("COM10", Field_Text(field));
    EXPECT_EQ(0, field[5]);
    Store_COM_Nr(field, "COM100");
    EXPECT_EQ("", Field_Text(field));
    EXPECT_EQ(0, std::memcmp(field, "\0\0\0\0\0\0", 6));
}

} // namespace
