/*
 * Checks DC9_Build_Reply byte for byte. Each reply is LF, four hex digits of CRC over the counted
 * body, four hex digits of its length, the body from the opening quote, then CR. Plain ACK, DUH
 * and NAK replies are compared with worked examples and with frames rebuilt from Crc and Hex4. The
 * encrypted ACK is opened again by undoing the XOR chain, by the support header's CBC and, where
 * it is built in, by OpenSSL. Every reply goes through Build, and the key-change test interleaves
 * DC9_Parse_Message and DC9_Build_Reply on one thread, so its steps must keep their order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "receiver/dc09.h"
#include "tests/unit/dc09_test_support.h"

using namespace dc09_test;

namespace {

// 13:05:22 UTC on 14 March 2024.
constexpr time_t Now = 1710421522;
// The builder appends this for Now: the closing bracket, an underscore, the UTC time, a comma and
// the date as month-day-year, 21 characters in all.
const std::string Stamp = "]_13:05:22,03-14-2024";

// Only the three header fields and Rx_Time are set. strcpy needs each string to fit its field with
// its terminator, as the 6, 6 and 16 character strings used below do. In these tests an ACK for an
// event with Rx_Time 0 carries no stamp.
TDC9_Event Event(const char *receiver, const char *line, const char *account, int64_t rx_time = 0) {
    TDC9_Event e{};
    std::strcpy(e.Receiver_Nr, receiver);
    std::strcpy(e.Line_Nr, line);
    std::strcpy(e.Account, account);
    e.Rx_Time = rx_time;
    return e;
}

std::string Build(TDC9_Reply code, const TDC9_Event &e, uint32_t seq, const TReceiver_Settings &s = {},
                  time_t now = Now) {
    char reply[DC9_Reply_Buffer_Size];
    // The buffer is filled with a non-zero byte first, so the strlen check fails unless the
    // builder writes its own terminator exactly at the returned length.
    std::memset(reply, 'Z', sizeof reply);
    const size_t n = DC9_Build_Reply(code, e, seq, reply, s, now);
    EXPECT_EQ(n, std::strlen(reply));
    return std::string(reply, n);
}

TEST(DC9_Reply, Worked_Examples) {
    const TDC9_Event e = Event("1", "1", "1234");
    const TDC9_Event stamped = Event("1", "1", "1234", 1);
    // The counted body "ACK"0012R1L1#1234[] is 5+4+2+2+5+2 = 20 bytes, hence length 0014. The
    // sequence is written in decimal with four digits.
    EXPECT_EQ("\n57710014\"ACK\"0012R1L1#1234[]\r", Build(Reply_ACK, e, 12));
    // A non-zero Rx_Time adds the stamp after the bracket: 19 bytes up to "[" plus 21 of stamp
    // gives 40, so the length is 0028.
    EXPECT_EQ("\n8C940028\"ACK\"0012R1L1#1234[]_13:05:22,03-14-2024\r", Build(Reply_ACK, stamped, 12));
    // An empty event gives no R field, L0 for the missing line and # alone for the missing
    // account: 14 bytes, 000E.
    EXPECT_EQ("\n80B6000E\"DUH\"0000L0#[]\r", Build(Reply_DUH, TDC9_Event{}, 0));
    // NAK ignores the event's fields and sequence and writes 0000R0L0A0. It carries the stamp even
    // though Rx_Time is 0: 5+4+6+1+21 = 37, so the length is 0025.
    EXPECT_EQ("\n6D9A0025\"NAK\"0000R0L0A0[]_13:05:22,03-14-2024\r", Build(Reply_NAK, e, 12));

    // With default settings the encrypted ACK's data is 64 hex digits: 10 pad bytes, the bar and
    // the 21-character stamp make 32 bytes, two blocks.
    const std::string ack = Build(Reply_ACK_Encrypted, e, 12);
    // The reply is LF, 8 hex digits of CRC and length, 84 counted bytes (20 of header up to the
    // bracket plus 64 hex), then CR; 84 is 0054.
    ASSERT_EQ(1u + 8 + 84 + 1, ack.size());
    const std::string counted = ack.substr(9, 84);
    EXPECT_EQ("\n" + Hex4(Crc(counted)) + "0054", ack.substr(0, 9));
    EXPECT_EQ("\"*ACK\"0012R1L1#1234[", counted.substr(0, 20));
    // Everything after the bracket is upper-case hex, so no closing bracket comes before the CR.
    EXPECT_EQ(std::string::npos, counted.substr(20).find_first_not_of("0123456789ABCDEF"));
    EXPECT_EQ('\r', ack.back());
}

TEST(DC9_Reply, Header_And_Stamp_Rules) {
    // Each case gives the body after the quoted identifier. The sequence keeps at least four
    // decimal digits, and larger values appear in full, as 4294967295 shows. An Rx_Time of 5 or -1
    // adds the stamp. NAK replaces every field and the sequence, whatever the event holds.
    const struct { const char *name; TDC9_Reply code; TDC9_Event event; uint32_t seq; std::string after_id; } cases[] = {
        {"no_receiver_no_R", Reply_ACK, Event("", "2", "99"), 7, "0007L2#99[]"},
        {"no_line_L0", Reply_ACK, Event("A", "", "99"), 7, "0007RAL0#99[]"},
        {"no_account_hash_alone", Reply_DUH, Event("A", "B", ""), 9999, "9999RALB#[]"},
        {"duh_echoes_fields_and_stamp", Reply_DUH, Event("1", "1", "1234", 5), 12, "0012R1L1#1234[" + Stamp},
        {"nak_echoes_nothing", Reply_NAK, Event("123456", "654321", "0123456789ABCDEF", 5), 4321, "0000R0L0A0[" + Stamp},
        {"stamp_minus_one_counts", Reply_ACK, Event("1", "1", "1", -1), 1, "0001R1L1#1[" + Stamp},
        {"full_width_fields", Reply_ACK, Event("123456", "654321", "0123456789ABCDEF"), 1, "0001R123456L654321#0123456789ABCDEF[]"},
        {"sequence_wider_than_four", Reply_ACK, Event("1", "1", "1"), 4294967295u, "4294967295R1L1#1[]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = Build(c.code, c.event, c.seq);
        const char *id = c.code == Reply_ACK ? "\"ACK\"" : c.code == Reply_DUH ? "\"DUH\"" : "\"NAK\"";
        const std::string counted = id + c.after_id;
        // The whole frame is rebuilt from the expected body, so the CRC and length are checked for
        // each case, not just the text.
        EXPECT_EQ("\n" + Hex4(Crc(counted)) + Hex4(static_cast<unsigned>(counted.size())) + counted + "\r", reply);
        // Offsets 5 and 6 hold the high byte of the length. Every body here is shorter than 256
        // bytes, so they read 00.
        EXPECT_EQ("00", reply.substr(5, 2));
    }
}

TEST(DC9_Reply, Stamp_Has_Leading_Zeros_And_Is_UTC) {
    // Seconds since the epoch, each with the stamp it must give. Fields are zero-padded and the
    // clock is UTC. Leap years follow the Gregorian rules: 2000 and 2400 have 29 February, 2100
    // does not. Years outside four digits are written as the formatting functions produce them.
    const struct { time_t now; const char *stamp; } cases[] = {
        {1241398923, "]_01:02:03,05-04-2009\r"},   // whatever the local zone
        {0, "]_00:00:00,01-01-1970\r"},
        {951782400, "]_00:00:00,02-29-2000\r"},
        {68214896, "]_12:34:56,02-29-1972\r"},
        {4107542399, "]_23:59:59,02-28-2100\r"}, // a century without 29 February
        {4107542400, "]_00:00:00,03-01-2100\r"},
        {13574585228, "]_06:07:08,02-29-2400\r"},
        {1735689599, "]_23:59:59,12-31-2024\r"},
        {253402300799, "]_23:59:59,12-31-9999\r"},
        {253402300800, "]_00:00:00,01-01-10000\r"}, // the year keeps every digit
        {-62167219200, "]_00:00:00,01-01-0000\r"},
        {-62198755200, "]_00:00:00,01-01--001\r"}, // a year before 0 as the formatting functions write it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.now);
        // NAK is used because it always carries the stamp, even for an empty event.
        const std::string reply = Build(Reply_NAK, TDC9_Event{}, 0, {}, c.now);
        EXPECT_NE(std::string::npos, reply.find(c.stamp)) << reply;
    }
}

// Each field is filled to its last byte with no terminator. The expected text shows the builder
// stops at each field's size, 7, 7 and 17 characters, rather than reading on into the next field.
TEST(DC9_Reply, Field_Without_Terminator_Is_Read_To_Its_Width) {
    TDC9_Event e{};
    std::memset(e.Receiver_Nr, '7', sizeof e.Receiver_Nr);
    std::memset(e.Line_Nr, '8', sizeof e.Line_Nr);
    std::memset(e.Account, '9', sizeof e.Account);
    const std::string reply = Build(Reply_ACK, e, 1);
    EXPECT_NE(std::string::npos, reply.find("\"ACK\"0001R7777777L8888888#99999999999999999[]\r"));
}

TEST(DC9_Reply, Other_Codes_Build_Nothing) {
    // Codes other than the reply kinds give an empty reply, and Build still requires a terminator
    // at position 0.
    EXPECT_EQ("", Build(Reply_None, TDC9_Event{}, 0));
    EXPECT_EQ("", Build(static_cast<TDC9_Reply>(5), TDC9_Event{}, 0));
}

TEST(DC9_Reply, Longest_Reply_Is_116_Bytes) {
    TReceiver_Settings s{};
    s.DC9_AES_Mode = AES_256;
    // All fields are at full width with AES-256. The counted body is 6+4+7+7+17+1 = 42 bytes of
    // header plus 64 hex digits, which is 106 or 006A, and framing brings it to 1+8+106+1 = 116.
    // The key length does not change the size.
    const std::string reply = Build(Reply_ACK_Encrypted, Event("123456", "654321", "0123456789ABCDEF"), 9999, s);
    EXPECT_EQ(116u, reply.size());
    EXPECT_EQ("006A", reply.substr(5, 4));
}

// The 64 hex characters of "*ACK": pad bytes 0x10..0x4F, the bar, the stamp.
void Expect_Ack_Plain_Text(const std::vector<uint8_t> &plain) {
    // Two blocks: 10 pad bytes, one bar and 21 stamp bytes.
    ASSERT_EQ(32u, plain.size());
    // Each pad byte lies in 0x10..0x4F, which allows 64 possible values.
    for (int i = 0; i < 10; ++i) {
        EXPECT_GE(plain[i], 0x10) << i;
        EXPECT_LE(plain[i], 0x4F) << i;
    }
    EXPECT_EQ('|', plain[10]);
    EXPECT_EQ(Stamp, std::string(plain.begin() + 11, plain.end()));
}

std::vector<uint8_t> Ack_Cipher(const std::string &reply) {
    // Takes the hex between the opening bracket and the final CR; the length size - open - 2 drops
    // both the bracket and the CR.
    const size_t open = reply.find('[');
    return From_Hex(reply.substr(open + 1, reply.size() - open - 2));
}

TEST(DC9_Reply, Encrypted_Ack_With_Aes_Off_Is_Xor_Chained_Plain_Text) {
    const std::string reply = Build(Reply_ACK_Encrypted, Event("1", "1", "1234"), 12);
    std::vector<uint8_t> bytes = Ack_Cipher(reply);
    ASSERT_EQ(32u, bytes.size());
    // With AES off the first block is sent as is, and each later block is XORed with the block
    // before it as sent. Going from the last byte down keeps those earlier bytes unchanged while
    // they are still needed.
    for (int i = 31; i >= 16; --i) bytes[i] ^= bytes[i - 16];
    Expect_Ack_Plain_Text(bytes);
}

// The pad must not be predictable: rand() is never seeded, so its values repeat after every
// start (srand(1) puts it back where a start leaves it).
TEST(DC9_Reply, Encrypted_Ack_Pad_Is_Unpredictable_And_Covers_Its_Range) {
    std::set<std::string> replies;
    std::set<uint8_t> pad_values;
    for (int start = 0; start < 200; ++start) {
        // Puts rand() back in the same state before every build, as after a fresh start. All other
        // inputs are identical too, so 200 distinct replies show the pad does not come from that
        // sequence alone.
        std::srand(1);
        const std::string reply = Build(Reply_ACK_Encrypted, Event("1", "1", "1234"), 12);
        replies.insert(reply);
        std::vector<uint8_t> bytes = Ack_Cipher(reply);
        ASSERT_EQ(32u, bytes.size());
        for (int i = 31; i >= 16; --i) bytes[i] ^= bytes[i - 16];
        Expect_Ack_Plain_Text(bytes);
        // Collects the 10 pad bytes of each reply, 2000 samples in all, so the check below sees
        // whether every pad value is reached.
        pad_values.insert(bytes.begin(), bytes.begin() + 10);
    }
    EXPECT_EQ(200u, replies.size());
    EXPECT_EQ(64u, pad_values.size()); // every value from 0x10 to 0x4F turns up
}

#ifdef KORVEL_HAVE_OPENSSL

TEST(DC9_Reply, Encrypted_Ack_Deciphers_With_OpenSSL) {
    const struct { uint8_t mode; int bits; } modes[] = {{AES_128, 128}, {AES_192, 192}, {AES_256, 256}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.bits);
        TReceiver_Settings s{};
        s.DC9_AES_Mode = m.mode;
        // The key is derived from each byte's index across all 32 bytes. Each mode runs 20 rounds,
        // so replies with differing pads are all deciphered.
        for (int i = 0; i < 32; ++i) s.DC9_Encoding_Key[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
        for (int round = 0; round < 20; ++round) {
            const std::string reply = Build(Reply_ACK_Encrypted, Event("1", "1", "1234"), 12, s);
            // Decrypts with OpenSSL using no padding, then checks for the same 32-byte plain text
            // as the XOR case.
            Expect_Ack_Plain_Text(Evp_Cbc_Crypt(false, m.bits, s.DC9_Encoding_Key, Ack_Cipher(reply)));
        }
    }
}

#endif

// The receiver keeps each thread's last expanded key between frames, while the settings page
// may change the key or its length between any two of them. The steps run in this order, each
// after the one before on the same thread; every key differs from the one before it.
TEST(DC9_Reply, Key_Changes_Between_Frames_Are_Honoured) {
    std::vector<uint8_t> key_a_last_byte = Key_A; // AES-256 only uses byte 31
    key_a_last_byte[31] ^= 1;
    std::vector<uint8_t> key_a_byte_15 = Key_A; // AES-128 uses bytes 0 to 15
    key_a_byte_15[15] ^= 1;
    // A step either parses a frame enciphered under frame_mode and frame_key, using the settings'
    // mode and key, or builds an encrypted ACK under the settings and opens it with the support
    // CBC.
    enum Action { Parse, Reply };
    const struct {
        const char *name;
        Action action;
        uint8_t mode;
        const std::vector<uint8_t> &key;
        uint8_t frame_mode; // for a parse: how the frame was enciphered
        const std::vector<uint8_t> &frame_key;
        TDC9_Parse_Result result;
    } steps[] = {
        {"a128_frame_under_a128", Parse, AES_128, Key_A, AES_128, Key_A, Parse_Encrypted_OK},
        {"b128_frame_under_b128", Parse, AES_128, Key_B, AES_128, Key_B, Parse_Encrypted_OK},
        {"reply_under_b128", Reply, AES_128, Key_B, 0, Key_B, Parse_Encrypted_OK},
        {"reply_under_a128_first_after_the_change", Reply, AES_128, Key_A, 0, Key_A, Parse_Encrypted_OK},
        {"b128_frame_under_a128", Parse, AES_128, Key_A, AES_128, Key_B, Parse_Bad_Content},
        {"a128_frame_under_a128_byte_15_changed", Parse, AES_128, key_a_byte_15, AES_128, Key_A, Parse_Bad_Content},
        {"a256_frame_under_a256", Parse, AES_256, Key_A, AES_256, Key_A, Parse_Encrypted_OK},
        {"a256_frame_under_a256_last_byte_changed", Parse, AES_256, key_a_last_byte, AES_256, Key_A, Parse_Bad_Content},
        {"reply_under_a256_last_byte_changed", Reply, AES_256, key_a_last_byte, 0, key_a_last_byte, Parse_Encrypted_OK},
        {"a128_frame_under_a128_after_a256_same_first_bytes", Parse, AES_128, Key_A, AES_128, Key_A, Parse_Encrypted_OK},
        {"reply_under_a192", Reply, AES_192, Key_A, 0, Key_A, Parse_Encrypted_OK},
        {"a192_frame_under_a192", Parse, AES_192, Key_A, AES_192, Key_A, Parse_Encrypted_OK},
        {"b192_frame_under_b256", Parse, AES_256, Key_B, AES_192, Key_B, Parse_Bad_Content},
        {"reply_under_b256", Reply, AES_256, Key_B, 0, Key_B, Parse_Encrypted_OK},
    };
    // All steps share the receiver's per-thread expanded key, so each step runs against whatever
    // key the step before left behind. Reordering them would change what is checked.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const TReceiver_Settings settings = Aes_Settings(step.mode, step.key);
        if (step.action == Reply) {
            const std::string reply = Build(Reply_ACK_Encrypted, Event("1", "1", "1234"), 12, settings);
            // Opened with the byte-oriented support CBC under the same mode and key, so a reply
            // built with a stale expanded key would not give the plain text.
            Expect_Ack_Plain_Text(Cbc_Decrypt_Ours(step.mode, step.key, Ack_Cipher(reply)));
            continue;
        }
        // The 18-character text plus its bar is 19 bytes. With at least 10 pad bytes,
        // (19+10+15)/16 gives 2 blocks, 32 bytes, which leaves 13 pad bytes.
        const std::vector<uint8_t> cipher = Cbc_Encrypt_Ours(step.frame_mode, step.frame_key, Pad_Plain("#1234|1401 01 001]", 10));
        std::string read = Frame("\"*ADM-CID\"0012R1L1#1234[" + To_Hex(cipher));
        TDC9_Event e{};
        uint32_t seq = 0;
        TDC9_Extended_Data ext;
        EXPECT_EQ(step.result, DC9_Parse_Message(read.data(), read.size(), e, seq, ext, settings));
        // A successful parse yields event code 1401, and a rejected one must leave the
        // zero-initialised field empty.
        EXPECT_STREQ(step.result == Parse_Encrypted_OK ? "1401" : "", e.Event_Code);
    }
}

TEST(DC9_Reply, Answers_The_Parsed_Worked_Example) {
    // A plain frame with CRC E744 and length 0029, 41 counted bytes, which the parser accepts.
    std::string read = "\nE7440029\"ADM-CID\"0012R1L1#1234[#1234|1401 01 001]\r";
    TDC9_Event e{};
    uint32_t seq = 0;
    TDC9_Extended_Data ext;
    const TReceiver_Settings s{};
    ASSERT_EQ(Parse_Plain_OK, DC9_Parse_Message(read.data(), read.size(), e, seq, ext, s));
    // The event and sequence taken from the frame give the same ACK as the first worked example,
    // with no stamp.
    EXPECT_EQ("\n57710014\"ACK\"0012R1L1#1234[]\r", Build(Reply_ACK, e, seq, s));
}

} // namespace
