/*
 * Drives the DC-09 frame parser one read at a time. Each read is copied into a buffer of exactly
 * its size and handed to DC9_Parse_Message with sentinel-filled outputs. Then the result code, the
 * sequence number, the event strings, the extended data and the received time are compared with
 * what the case expects. The fixture switches the time zone to UTC around every test so that
 * stamps in frames convert to fixed numbers, and puts the old zone back afterwards. Plain,
 * encrypted and link-test frames, bad lengths and CRCs, random garbage and the fuzz seed corpus
 * all go through this same parse path, with frames and cipher text built by the shared test
 * support helpers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "receiver/aes.h"
#include "receiver/dc09.h"
#include "tests/unit/dc09_test_support.h"

using namespace dc09_test;

namespace {

// 13:05:22 on 14 March 2024, read as local time with the zone set to UTC by the fixture.
constexpr int64_t Stamp_Time = 1710421522;
// Underscore, hh:mm:ss, comma, mm-dd-yyyy: the stamp section that may follow the data block, with
// Stamp_Time as its value under UTC.
const std::string Stamp = "_13:05:22,03-14-2024";

// Everything one parse leaves behind, kept together so a case can check every output and also how
// the parse changed its input buffer.
struct Parsed {
    TDC9_Parse_Result result;
    TDC9_Event event;
    uint32_t seq;
    TDC9_Extended_Data ext;
    std::vector<char> bytes; // the read after the parse
};

// The read is handed over in a buffer of exactly its size, so that a sanitizer build catches
// any access past it.
Parsed Parse(const std::string &read, const TReceiver_Settings &settings) {
    // Value-initialised so ext starts with Length 0 and an empty Text. The parser appends to
    // whatever ext already holds, so a stale value would leak into the expected text.
    Parsed p{};
    p.bytes.assign(read.begin(), read.end());
    // Filling every byte with 0xEE shows which event fields the parser writes. Worked_Example
    // expects Signal_Level still all 0xEE, and the fields the parser clears at zero.
    std::memset(&p.event, 0xEE, sizeof p.event);
    // Cases refused before the sequence field expect 0, so the parse must overwrite this value
    // rather than leave it.
    p.seq = 0xDEAD;
    p.result = DC9_Parse_Message(p.bytes.data(), p.bytes.size(), p.event, p.seq, p.ext, settings);
    return p;
}

// With AES off the receiver only undoes the XOR chaining.
std::vector<uint8_t> Xor_Chain(std::vector<uint8_t> data) {
    // Walking forward, each full 16-byte block is XORed with the already chained block before it:
    // block 1 becomes p1^p0, block 2 p2^p1^p0. That is CBC chaining with a zero IV and no block
    // cipher. The first block and any trailing partial block stay as they are.
    for (size_t off = 16; off + 16 <= data.size(); off += 16)
        for (int i = 0; i < 16; ++i) data[off + i] ^= data[off - 16 + i];
    return data;
}

const std::string Worked_Body = "\"ADM-CID\"0012R1L1#1234[#1234|1401 01 001]";
// LF, CRC E744 and length 0029 in hex, the body, then CR. The body is 41 characters, which is
// 0x29.
const std::string Worked = "\nE7440029" + Worked_Body + "\r";

// SetUp saves TZ and sets UTC so stamps convert the same on any host. TearDown restores the saved
// value, or unsets TZ if there was none, so the change does not leak into later tests.
class DC9_Parser : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        // tzset makes the C library reread TZ. Without it, the local-time conversion could keep
        // the zone it loaded before.
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Zero-initialised settings, used wherever no AES key is involved.
    TReceiver_Settings plain_settings_{};

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// The check value of "123456789" pins the CRC variant, and the worked body must give the E744
// written in its frame.
TEST_F(DC9_Parser, Crc16_Is_Arc) {
    EXPECT_EQ(0xBB3D, Crc("123456789")); // the CRC-16/ARC check value
    EXPECT_EQ(0xE744, Crc(Worked_Body));
    // An empty input leaves the start value 0 untouched.
    EXPECT_EQ(0x0000, Crc(""));
}

// Eight bytes a step must give what one byte a step gives: every length around the step, every
// alignment, NULs and high bytes included, and a running value carried in.
TEST_F(DC9_Parser, Crc16_Over_A_Block_Equals_Byte_By_Byte) {
    EXPECT_EQ(0xBB3D, DC9_Crc16(0, "123456789", 9));
    std::mt19937 random(12345);
    std::vector<uint8_t> bytes(300);
    // Each round uses random bytes, a start offset of 0 to 7 so that every alignment is hit, and a
    // length below the bytes left. The block routine must match a byte-by-byte fold with
    // DC9_Crc16_Update.
    for (int round = 0; round < 200; ++round) {
        for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
        const size_t offset = random() % 8;
        const size_t size = random() % (bytes.size() - offset);
        // Round zero starts from 0; later rounds carry a random running value in, so the block
        // routine cannot assume a zero start.
        const uint16_t start = static_cast<uint16_t>(round == 0 ? 0 : random());
        uint16_t expected = start;
        for (size_t i = 0; i < size; ++i) expected = DC9_Crc16_Update(expected, bytes[offset + i]);
        EXPECT_EQ(expected, DC9_Crc16(start, bytes.data() + offset, size)) << "size " << size;
    }
}

// Hex_Digit_Value takes only 0-9 and upper-case A-F and returns 16 for anything else, lower case
// included. '/', ':' and '@' sit right next to the accepted ranges, so they catch range checks
// that are one too wide.
TEST_F(DC9_Parser, Hex_Helpers) {
    EXPECT_EQ(0, Hex_Digit_Value('0'));
    EXPECT_EQ(9, Hex_Digit_Value('9'));
    EXPECT_EQ(10, Hex_Digit_Value('A'));
    EXPECT_EQ(15, Hex_Digit_Value('F'));
    for (char c : {'a', 'f', 'G', '\0', '/', ':', '@', '|'}) EXPECT_EQ(16, Hex_Digit_Value(c)) << int(c);

    char field[8];
    std::memset(field, 'x', sizeof field);
    // Copying stops at the first character that is not upper-case hex, or at the limit, and
    // returns the count. "12Ab" gives 3 because 'b' is lower case.
    EXPECT_EQ(3u, DC9_Copy_Hex_Field("12Ab", field, 6));
    EXPECT_EQ("12Axxxxx", std::string(field, 8)); // no terminator written
    // With a limit of 2, only two of the six hex characters are taken.
    EXPECT_EQ(2u, DC9_Copy_Hex_Field("ABCDEF", field, 2));

    EXPECT_EQ(23, Two_Digit_Value("23"));
    EXPECT_EQ(11, Two_Digit_Value("1A")); // 'A' & 15 is 1: not a digit, still a value
}

TEST_F(DC9_Parser, Worked_Example) {
    const Parsed p = Parse(Worked, plain_settings_);
    // ASSERT, because the field checks below mean nothing once the frame is refused.
    ASSERT_EQ(Parse_Plain_OK, p.result);
    EXPECT_EQ(12u, p.seq);
    EXPECT_STREQ("1", p.event.Receiver_Nr);
    EXPECT_STREQ("1", p.event.Line_Nr);
    EXPECT_STREQ("1234", p.event.Account);
    EXPECT_STREQ("1401", p.event.Event_Code);
    EXPECT_STREQ("01", p.event.Group);
    EXPECT_STREQ("001", p.event.Zone);
    EXPECT_EQ(0, p.event.Rx_Time);
    // The frame has no stamp and no extended sections, so Rx_Time stays 0 and Text stays empty.
    EXPECT_STREQ("", p.ext.Text);
    // Cleared fields, with Signal_Level left to the caller.
    EXPECT_EQ(0, p.event.Status);
    EXPECT_EQ(0, p.event.Ip_Text[0]);
    EXPECT_EQ(0, p.event.Pad_2C[0]);
    EXPECT_EQ(0xEEEEEEEEu, p.event.Signal_Level);

    // A lower-case 'e' in the CRC field makes the read no frame at all, in line with the
    // upper-case-only hex rule above.
    EXPECT_EQ(Parse_Not_Frame, Parse("\ne7440029" + Worked_Body + "\r", plain_settings_).result);
}

// One table row: a name for the output, the read, the expected result and sequence, the expected
// event strings, the extended text and the Rx_Time.
struct Parse_Case {
    const char *name;
    std::string read;
    TDC9_Parse_Result result;
    uint32_t seq;
    const char *receiver, *line, *account, *code, *group, *zone, *ext;
    int64_t rx_time;
};

// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const Parse_Case &c, std::ostream *os) { *os << c.name; }

// Puts the quoted ADM-CID id in front of a header and block and passes the result to Frame.
std::string Body(const std::string &header_and_block) { return Frame("\"ADM-CID\"" + header_and_block); }

// 72 characters of sections, more than the 64 that ext keeps; the cut falls right after [Y99].
const std::string Long_Ext = "[Q45][B10.0.0.1][X0123456789012345678901234567890123456789][Y99][Z12345]";

std::vector<Parse_Case> Parse_Cases() {
    const std::string second = Body("0013R2L2#5678[#5678|3401 02 002]");
    // Worked plus an extra CR, with the length raised to 002A (42), so a CR sits where the longer
    // length points and only the CRC can refuse the frame.
    std::string long_len = Worked + "\r"; // a CR at the longer length too: the CRC decides
    long_len.replace(5, 4, "002A");
    std::string short_len = Worked;
    // Length 0028 (40) makes the frame end on the body's final ']' instead of its CR.
    short_len.replace(5, 4, "0028");
    // Rows refused before the sequence expect seq 0 and empty fields. Rows refused later keep
    // whatever was read up to that point: contact_id_no_blank keeps event 1401 but gets no group
    // or zone. Three-digit cases such as contact_id_group_0X show a field cut at its first non-hex
    // character.
    return {
        {"two_frames_in_one_read", Worked + second, Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"bytes_before_the_lf", "xx\r\"junk\"" + Worked, Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"characters_between_len_and_quote", "\nE7440029 ~" + Worked_Body + "\r", Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"len_one_too_large", long_len, Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"len_one_too_small", short_len, Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"crc_mismatch", "\nE7450029" + Worked_Body + "\r", Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"unknown_id", Frame("\"SIA-DCS\"0012R1L1#1234[#1234|NRI1/BA1]"), Parse_Bad_Content, 0, "", "", "", "", "", "", "", 0},
        {"id_without_closing_quote", Frame("\"ADM-CID 0012R1L1#1234[#1234|1401 01 001]"), Parse_Bad_Content, 0, "", "", "", "", "", "", "", 0},
        {"sequence_00A2", Body("00A2R1L1#1234[#1234|1401 01 001]"), Parse_Bad_Content, 0, "", "", "", "", "", "", "", 0},
        {"sequence_cut_by_the_end", Body("00"), Parse_Bad_Content, 0, "", "", "", "", "", "", "", 0},
        {"no_bracket", Body("0012R1L1#1234"), Parse_Not_Frame, 12, "1", "1", "1234", "", "", "", "", 0},
        {"header_R1L_hash_1234", Body("0012R1L#1234[#1234|1401 01 001]"), Parse_Plain_OK, 12, "1", "", "", "1401", "01", "001", "", 0},
        {"header_R1L1_hash_then_block", Body("0012R1L1#[#1234|1401 01 001]"), Parse_Not_Frame, 12, "1", "1", "1234", "", "", "", "", 0},
        {"header_marker_at_frame_end", Body("0012R1L1#") + "[#1234|1401 01 001]\r", Parse_Not_Frame, 12, "1", "1", "", "", "", "", "", 0},
        {"header_hash_R1_read_in_one_pass", Body("0012#R1L1[#|1401 01 001]"), Parse_Plain_OK, 12, "1", "1", "", "1401", "01", "001", "", 0},
        {"header_fields_capped", Body("0012R1234567L89ABCDEF#0123456789ABCDEF01[#0123456789ABCDEF|1401 01 001]"), Parse_Plain_OK, 12, "123456", "89ABCD", "0123456789ABCDEF", "1401", "01", "001", "", 0},
        {"no_account_in_header", Body("0012R1L1[#9999|1401 01 001]"), Parse_Plain_OK, 12, "1", "1", "", "1401", "01", "001", "", 0},
        {"block_account_longer", Body("0012R1L1#1234[#12345|1401 01 001]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"block_account_shorter", Body("0012R1L1#1234[#123|1401 01 001]"), Parse_Bad_Content, 12, "1", "1", "1234", "", "", "", "", 0},
        {"block_account_differs", Body("0012R1L1#1234[1235|1401 01 001]"), Parse_Bad_Content, 12, "1", "1", "1234", "", "", "", "", 0},
        {"block_without_hash", Body("0012R1L1#1234[1234|1401 01 001]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"no_separator_bar", Body("0012R1L1#1234[#1234][Q45]" + Stamp), Parse_Plain_OK, 12, "1", "1", "1234", "", "", "", "", 0},
        {"contact_id_three_characters", Body("0012R1L1#1234[#1234|140 01 001]"), Parse_Bad_Content, 12, "1", "1", "1234", "140", "", "", "", 0},
        {"contact_id_group_0X", Body("0012R1L1#1234[#1234|1401 0X 001]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "0", "001", "", 0},
        {"contact_id_zone_short", Body("0012R1L1#1234[#1234|1401 01 0Z1]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "0", "", 0},
        {"contact_id_no_blank", Body("0012R1L1#1234[#1234|1401-01 001]"), Parse_Bad_Content, 12, "1", "1", "1234", "1401", "", "", "", 0},
        {"contact_id_no_closing", Body("0012R1L1#1234[#1234|1401 01 001|"), Parse_Bad_Content, 12, "1", "1", "1234", "1401", "", "", "", 0},
        {"contact_id_cut_by_the_end", Body("0012R1L1#1234[#1234|1401 0"), Parse_Bad_Content, 12, "1", "1", "1234", "1401", "", "", "", 0},
        {"extended_data_and_stamp", Body("0012R1L1#1234[#1234|1401 01 001][Q45][B10.0.0.1]" + Stamp), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "[Q45][B10.0.0.1]", Stamp_Time},
        {"extended_data_cut_at_64", Body("0012R1L1#1234[#1234|1401 01 001]" + Long_Ext), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"sections_joined_over_a_bad_stamp", Body("0012R1L1#1234[#1234|1401 01 001][Q45]_xxx[B1]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "[Q45][B1]", 0},
        {"stamp_hour_23", Body("0012R1L1#1234[#1234|1401 01 001]_23:59:59,12-31-2023"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 1704067199},
        {"stamp_hour_24_scan_goes_on", Body("0012R1L1#1234[#1234|1401 01 001]_24:00:00,01-01-2024[Q1]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "[Q1]", 0},
        {"stamp_letter_in_year", Body("0012R1L1#1234[#1234|1401 01 001]_13:05:22,03-14-20X4"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"stamp_cut_by_the_end", Body("0012R1L1#1234[#1234|1401 01 001]_13:05:22,03-14-202"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", 0},
        {"two_stamps_first_taken_rest_unread", Body("0012R1L1#1234[#1234|1401 01 001]" + Stamp + "_14:00:00,01-01-2025[Q9]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", Stamp_Time},
        {"stamp_then_nothing_read", Body("0012R1L1#1234[#1234|1401 01 001]" + Stamp + "[Q9]"), Parse_Plain_OK, 12, "1", "1", "1234", "1401", "01", "001", "", Stamp_Time},
        {"null_link_test", Frame("\"NULL\"0034R12L3#ABCD[]" + Stamp), Parse_Plain_OK, 34, "12", "3", "ABCD", "NULL", "", "", "", Stamp_Time},
        {"nul_byte_inside_frame", Frame(std::string("\"NULL\"0034R1L1#1234[]\0[Q1]", 26)), Parse_Plain_OK, 34, "1", "1", "1234", "NULL", "", "", "", 0},
        {"nul_byte_before_the_lf", std::string("\0", 1) + Worked, Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"no_cr", "\nE7440029" + Worked_Body, Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"len_FFFF", "\nE744FFFF" + Worked_Body + "\r", Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"no_lf", Worked.substr(1), Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"lf_only", "\n", Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"cut_inside_crc", "\nE7", Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
        {"empty_read", "", Parse_Not_Frame, 0, "", "", "", "", "", "", "", 0},
    };
}

// Runs the table rows with the UTC fixture from DC9_Parser.
class DC9_Parse_Table : public DC9_Parser, public ::testing::WithParamInterface<Parse_Case> {};

TEST_P(DC9_Parse_Table, Gives_Result_And_Fields) {
    const Parse_Case &c = GetParam();
    const Parsed p = Parse(c.read, plain_settings_);
    EXPECT_EQ(c.result, p.result);
    EXPECT_EQ(c.seq, p.seq);
    EXPECT_STREQ(c.receiver, p.event.Receiver_Nr);
    EXPECT_STREQ(c.line, p.event.Line_Nr);
    EXPECT_STREQ(c.account, p.event.Account);
    EXPECT_STREQ(c.code, p.event.Event_Code);
    EXPECT_STREQ(c.group, p.event.Group);
    EXPECT_STREQ(c.zone, p.event.Zone);
    // This row is checked against a prefix of Long_Ext and against Length, not against a literal.
    // The ASSERT guards that the input really goes past 64.
    if (std::string(c.name) == "extended_data_cut_at_64") {
        ASSERT_GT(Long_Ext.size(), 64u);
        EXPECT_EQ(Long_Ext.substr(0, 64), p.ext.Text);
        EXPECT_EQ(64u, p.ext.Length);
    } else {
        EXPECT_STREQ(c.ext, p.ext.Text);
    }
    EXPECT_EQ(c.rx_time, p.event.Rx_Time);
}

// The lambda names each instance after its row, so row names must stay letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, DC9_Parse_Table, ::testing::ValuesIn(Parse_Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Only the first frame of a read is parsed, and the bytes after it are left as they were. The
// frame's own CR, though, is overwritten with a NUL.
TEST_F(DC9_Parser, Bytes_After_The_Frame_Are_Left_Alone) {
    const std::string second = Body("0013R2L2#5678[#5678|3401 02 002]" + Stamp);
    const Parsed p = Parse(Worked + second, plain_settings_);
    ASSERT_EQ(Parse_Plain_OK, p.result);
    EXPECT_EQ(second, std::string(p.bytes.begin() + static_cast<long>(Worked.size()), p.bytes.end()));
    EXPECT_EQ('\0', p.bytes[Worked.size() - 1]); // the frame's CR
}

// The parse appends to ext rather than clearing it, so "[A]" held by the caller gains "[Q45]"
// behind it. A caller that wants one message's sections alone has to reset ext first.
TEST_F(DC9_Parser, Extended_Data_Appends_To_What_The_Caller_Holds) {
    std::string read = Body("0012R1L1#1234[#1234|1401 01 001][Q45]");
    std::vector<char> bytes(read.begin(), read.end());
    TDC9_Event event{};
    uint32_t seq = 0;
    TDC9_Extended_Data ext;
    std::memcpy(ext.Text, "[A]", 4);
    ext.Length = 3;
    ASSERT_EQ(Parse_Plain_OK, DC9_Parse_Message(bytes.data(), bytes.size(), event, seq, ext, plain_settings_));
    EXPECT_STREQ("[A][Q45]", ext.Text);
}

// ---- Encrypted messages --------------------------------------------------------------------

std::string Encrypted_Frame(const std::string &id, const std::string &header, const std::vector<uint8_t> &cipher) {
    // The id, the header, "[" and the cipher text as hex, with no closing bracket.
    return Frame("\"" + id + "\"" + header + "[" + To_Hex(cipher));
}

TEST_F(DC9_Parser, Encrypted_With_Aes_Off_Is_Only_Xor_Chained) {
    const std::vector<uint8_t> plain = Pad_Plain("#1234|1401 01 001][Q45]" + Stamp, 10);
    // The '*' before the id marks the frame as encrypted. With AES off the parser only undoes the
    // XOR chaining, so the chained plain text is what it decodes.
    const std::string read = Encrypted_Frame("*ADM-CID", "0012R1L1#1234", Xor_Chain(plain));
    const Parsed p = Parse(read, plain_settings_);
    ASSERT_EQ(Parse_Encrypted_OK, p.result);
    EXPECT_STREQ("1401", p.event.Event_Code);
    EXPECT_STREQ("[Q45]", p.ext.Text);
    EXPECT_EQ(Stamp_Time, p.event.Rx_Time);
}

// The sequence and the account come from the clear header, so every row keeps 12 and 1234 whatever
// becomes of the cipher text. A refusal must not set Rx_Time, even though the plain text carries a
// stamp.
TEST_F(DC9_Parser, Encrypted_Refusals) {
    const std::vector<uint8_t> plain = Pad_Plain("#1234|1401 01 001]" + Stamp, 10);
    const std::string sent_128 = Encrypted_Frame("*ADM-CID", "0012R1L1#1234", Cbc_Encrypt_Ours(AES_128, Key_A, plain));
    // Each row changes one thing from right_key: the key, the key length, the mode, the deciphered
    // content, the hex case, or the cipher text's length. Lower-case hex is refused here, as it is
    // in the CRC.
    const struct { const char *name; std::string read; TReceiver_Settings settings; TDC9_Parse_Result result; } cases[] = {
        {"right_key", sent_128, Aes_Settings(AES_128, Key_A), Parse_Encrypted_OK},
        {"wrong_key", sent_128, Aes_Settings(AES_128, Key_B), Parse_Bad_Content},
        {"wrong_key_length", sent_128, Aes_Settings(AES_192, Key_A), Parse_Bad_Content},
        {"aes_off", sent_128, TReceiver_Settings{}, Parse_Bad_Content},
        {"unknown_mode", sent_128, Aes_Settings(7, Key_A), Parse_Bad_Content},
        {"no_bar_after_decryption", Encrypted_Frame("*ADM-CID", "0012R1L1#1234", Cbc_Encrypt_Ours(AES_128, Key_A, std::vector<uint8_t>(32, 'x'))), Aes_Settings(AES_128, Key_A), Parse_Bad_Content},
        {"nul_in_pad_hides_bar", Encrypted_Frame("*ADM-CID", "0012R1L1#1234", Cbc_Encrypt_Ours(AES_128, Key_A, [&] { auto v = plain; v[3] = 0; return v; }())), Aes_Settings(AES_128, Key_A), Parse_Bad_Content},
        {"lower_case_cipher_text", [&] { std::string h = To_Hex(Cbc_Encrypt_Ours(AES_128, Key_A, plain)); for (char &c : h) c = static_cast<char>(std::tolower(c)); return Frame("\"*ADM-CID\"0012R1L1#1234[" + h); }(), Aes_Settings(AES_128, Key_A), Parse_Bad_Content},
        {"empty_cipher_text", Encrypted_Frame("*ADM-CID", "0012R1L1#1234", {}), Aes_Settings(AES_128, Key_A), Parse_Bad_Content},
    };
    // SCOPED_TRACE puts the row name on every failure inside the loop, since the rows share one
    // test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse(c.read, c.settings);
        EXPECT_EQ(c.result, p.result);
        EXPECT_EQ(12u, p.seq);
        EXPECT_STREQ("1234", p.event.Account);
        if (c.result != Parse_Encrypted_OK) {
            EXPECT_EQ(0, p.event.Rx_Time);
        }
    }
}

TEST_F(DC9_Parser, Encrypted_Tail_Shorter_Than_A_Block_Stays_As_Decoded) {
    // 25 bytes: the first block enciphered, the last 9 bytes sent as they are.
    const std::string text = std::string(7, 'p') + "|1234|1401 01 001]";
    ASSERT_EQ(25u, text.size());
    std::vector<uint8_t> cipher = Cbc_Encrypt_Ours(AES_256, Key_A, Bytes(text));
    // The last 9 bytes come out of the encryption helper unchanged, so the parser has to take a
    // partial last block as it stands.
    ASSERT_EQ(text.substr(16), std::string(cipher.begin() + 16, cipher.end()));
    const std::string hex50 = To_Hex(cipher);
    // 25 bytes give 50 hex characters.
    ASSERT_EQ(50u, hex50.size());
    for (const std::string &hex : {hex50, hex50 + "7"}) { // an odd last character is dropped
        const Parsed p = Parse(Frame("\"*ADM-CID\"0012R1L1#1234[" + hex), Aes_Settings(AES_256, Key_A));
        EXPECT_EQ(Parse_Encrypted_OK, p.result) << hex.size();
        EXPECT_STREQ("1401", p.event.Event_Code);
        EXPECT_STREQ("001", p.event.Zone);
    }
}

// Random text of every length from 0 to 200 is tried under each mode, with bars, brackets,
// underscores, blanks and hashes mixed in among the hex digits. Only Bad_Content or Encrypted_OK
// may come back, and Length must never exceed DC9_Extended_Data_Max.
TEST_F(DC9_Parser, Cipher_Text_Of_Any_Length_Is_Read_Within_The_Frame) {
    std::mt19937 rng(7);
    const char digits[] = "0123456789ABCDEF|[_ ]#";
    for (uint8_t mode : {AES_Off, AES_128, AES_192, AES_256}) {
        for (size_t len = 0; len <= 200; ++len) {
            std::string hex;
            // sizeof digits - 1 leaves out the terminating NUL.
            for (size_t i = 0; i < len; ++i) hex += digits[rng() % (sizeof digits - 1)];
            const Parsed p = Parse(Frame("\"*NULL\"0001R1L1#1234[" + hex), Aes_Settings(mode, Key_A));
            EXPECT_TRUE(p.result == Parse_Bad_Content || p.result == Parse_Encrypted_OK) << len;
            EXPECT_LE(p.ext.Length, DC9_Extended_Data_Max);
        }
    }
}

// Every suffix of the garbage must be refused as a frame, however often LFs, quotes and brackets
// happen to line up.
TEST_F(DC9_Parser, Garbage_Of_64_KiB_Is_Not_A_Frame) {
    std::mt19937 rng(64);
    std::string read(64 * 1024, '\0');
    const char alphabet[] = "\n\r\"[]|#RL_0123456789ABCDEF:,-*ADM-CIDNULL";
    // In three rounds out of four the character comes from the alphabet of frame characters;
    // otherwise it is a random byte, NUL and high bytes included.
    for (char &c : read) c = rng() % 4 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
    for (int i = 0; i < 8; ++i) {
        // Eight suffixes, starting at 0, 8192 and so on, running from 64 KiB down to 8 KiB.
        const Parsed p = Parse(read.substr(static_cast<size_t>(i) * 8192), plain_settings_);
        EXPECT_EQ(Parse_Not_Frame, p.result);
    }
}

// The fuzzer's seeds must stay valid frames, or it starts from nothing.
TEST_F(DC9_Parser, Fuzz_Seed_Corpus_Is_Accepted) {
    // KORVEL_FUZZ_CORPUS is a macro naming the seed directory.
    const std::filesystem::path dir = KORVEL_FUZZ_CORPUS;
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An aes128, aes192 or aes256 prefix in the file name picks the AES mode, all with Key_A.
        // Every other file is parsed as a plain frame.
        const uint8_t mode = name.rfind("aes128", 0) == 0 ? AES_128 : name.rfind("aes192", 0) == 0 ? AES_192
                           : name.rfind("aes256", 0) == 0 ? AES_256 : AES_Off;
        const Parsed p = Parse(read, Aes_Settings(mode, Key_A));
        EXPECT_EQ(mode == AES_Off ? Parse_Plain_OK : Parse_Encrypted_OK, p.result);
        EXPECT_STRNE("", p.event.Event_Code);
        ++seen;
    }
    // At least seven seeds must be found, so an empty or wrong directory fails instead of passing
    // with nothing checked.
    EXPECT_GE(seen, 7);
}

#ifdef KORVEL_HAVE_OPENSSL

// Frames enciphered by OpenSSL: pad bytes, "|", the body, AES-CBC with a zero IV.
TEST_F(DC9_Parser, OpenSSL_Encrypted_Frames_Round_Trip) {
    std::mt19937 rng(99);
    const struct { uint8_t mode; int bits; } modes[] = {{AES_128, 128}, {AES_192, 192}, {AES_256, 256}};
    for (const auto &m : modes) {
        for (bool link_test : {false, true}) {
            SCOPED_TRACE(testing::Message() << m.bits << (link_test ? " *NULL" : " *ADM-CID"));
            std::vector<uint8_t> key(32);
            for (uint8_t &b : key) b = static_cast<uint8_t>(rng());
            // A link test carries only "]" before the sections, so it gives event code NULL with
            // an empty group and zone.
            const std::string text = (link_test ? std::string("]") : std::string("#00FF|3130 07 123]")) + "[Q7][B192.168.1.20]" + Stamp;
            std::vector<uint8_t> plain = Pad_Plain(text, 4);
            // 0x10 + rng() % 0x6C spans 0x10 to 0x7B, which stays below '|' (0x7C) and above NUL.
            // The first bar is then the one Pad_Plain placed.
            for (size_t i = 0; plain[i] != '|'; ++i) plain[i] = static_cast<uint8_t>(0x10 + rng() % 0x6C); // no bar, no NUL
            const std::vector<uint8_t> cipher = Evp_Cbc_Crypt(true, m.bits, key.data(), plain);
            const std::string read = Encrypted_Frame(link_test ? "*NULL" : "*ADM-CID", "0099R5L6#00FF", cipher);

            // The same 32-byte key goes to the parser, along with the mode matching the bit length
            // used to encrypt.
            const Parsed p = Parse(read, Aes_Settings(m.mode, key));
            ASSERT_EQ(Parse_Encrypted_OK, p.result);
            EXPECT_EQ(99u, p.seq);
            EXPECT_STREQ("5", p.event.Receiver_Nr);
            EXPECT_STREQ("6", p.event.Line_Nr);
            EXPECT_STREQ("00FF", p.event.Account);
            EXPECT_STREQ(link_test ? "NULL" : "3130", p.event.Event_Code);
            EXPECT_STREQ(link_test ? "" : "07", p.event.Group);
            EXPECT_STREQ(link_test ? "" : "123", p.event.Zone);
            EXPECT_STREQ("[Q7][B192.168.1.20]", p.ext.Text);
            EXPECT_EQ(Stamp_Time, p.event.Rx_Time);
        }
    }
}

#endif

} // namespace
