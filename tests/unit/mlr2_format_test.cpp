/*
 * Checks that Format_MLR2_Line turns a TDC9_Event of fixed-width, NUL-filled text fields into one
 * terminated line, by comparing its output with expected text and exact bytes. Parameterised cases
 * vary every field and each Report_Format value. Damaged records check that any byte a frame would
 * not leave goes out as a '?' placeholder, and that the count returned matches MLR2_Mask_Damaged.
 * A random sweep feeds raw bytes, and further tests cover Build_Heartbeat_Line and the records
 * Build_Supervision_Report makes from a TDC9_Object. Format writes the global
 * Settings.Report_Format, so the parameterised test sets it back to 0 when it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "app/stores.h"
#include "automation/mlr2_format.h"

namespace {

// Fills a fixed-width field; a text as long as the field leaves no NUL in it.
template <size_t N>
void Put(char (&field)[N], const std::string &text) {
    // The ASSERT returns only from this helper. A text exactly N long fills the field with no NUL,
    // which the full-width cases rely on.
    ASSERT_LE(text.size(), N);
    // Zeroing first leaves every byte past the text as NUL, the way a frame leaves a field.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

// The record of the line format's first example: "501002 181234E40101015".
TDC9_Event Example_1_Event() {
    // Value-initialisation zeroes Status and every field not set below.
    TDC9_Event e{};
    Put(e.Receiver_Nr, "1");
    Put(e.Line_Nr, "2");
    Put(e.Account, "1234");
    Put(e.Event_Code, "1401");
    Put(e.Group, "01");
    Put(e.Zone, "015");
    return e;
}

std::string Line_Text(const char (&line)[MLR2_Line_Size]) {
    // Searching only within the buffer keeps an unterminated line from being read past its end; it
    // records a failure and yields an empty string instead.
    const void *nul = std::memchr(line, 0, MLR2_Line_Size);
    EXPECT_NE(nul, nullptr) << "line has no NUL inside the buffer";
    return nul ? std::string(line, static_cast<const char *>(nul)) : std::string();
}

std::string Format(const TDC9_Event &e, int8_t report_format) {
    // This global outlives the call, so a caller that changes it must set it back.
    Settings.Report_Format = report_format;
    char line[MLR2_Line_Size];
    // Filling with 0xAA instead of zero makes a missing NUL or stale bytes fail the comparison,
    // where zeroed memory could hide them.
    std::memset(line, 0xAA, sizeof line);
    Format_MLR2_Line(line, e);
    return Line_Text(line);
}

void Expect_Well_Formed(const std::string &line) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), MLR2_Terminator);
    EXPECT_EQ(std::count(line.begin(), line.end(), MLR2_Terminator), 1);
    EXPECT_EQ(line.find_first_of(std::string("\r\n", 2)), std::string::npos);
    // Strictly less, so the NUL after the terminator still fits in the buffer.
    EXPECT_LT(line.size(), MLR2_Line_Size);
}

struct Event_Case {
    const char *name;
    std::string receiver, line_nr, account, event_code, group, zone;
    // The terminator is appended when the case is run.
    std::string expected; // without the DC4
};

const Event_Case Event_Cases[] = {
    {"Example_1", "1", "2", "1234", "1401", "01", "015", "501002 181234E40101015"},
    {"Example_2_Hex_Letters_End_Numbers", "12A", "B1", "ABCD1234", "3130", "02", "007", "512000 18ABCDR13002007"},
    {"Empty_Receiver_And_Line", "", "", "1234", "1401", "01", "015", "500000 181234E40101015"},
    {"Six_Digit_Receiver_Printed_Whole", "123456", "7", "1234", "1401", "01", "015", "5123456007 181234E40101015"},
    {"Four_Digit_Line", "01", "1000", "1234", "1401", "01", "015", "5011000 181234E40101015"},
    {"Short_Account_Shortens_Line", "1", "2", "12", "1401", "01", "015", "501002 1812E40101015"},
    {"Long_Account_Keeps_Four", "1", "2", "1234567890ABCDEF", "1401", "01", "015", "501002 181234E40101015"},
    {"Code_1_Becomes_E", "1", "2", "1234", "1130", "01", "015", "501002 181234E13001015"},
    {"Code_2_Unchanged", "1", "2", "1234", "2130", "01", "015", "501002 181234213001015"},
    {"Code_3_Becomes_R", "1", "2", "1234", "3130", "01", "015", "501002 181234R13001015"},
    {"Code_6_Becomes_P", "1", "2", "1234", "6130", "01", "015", "501002 181234P13001015"},
    {"Empty_Code_Contributes_Nothing", "1", "2", "1234", "", "01", "015", "501002 18123401015"},
    {"Link_Test_Code_Unchanged", "1", "2", "1234", "NULL", "01", "015", "501002 181234NULL01015"},
    {"Empty_Group_And_Zone", "1", "2", "1234", "1401", "", "", "501002 181234E401"},
    // Every field filled to its width with no NUL: each ends at its field's end (35 bytes).
    {"Full_Width_Fields", "1234567", "7654321", "ABCDEFGHIJKLMNOPQ", "14012", "123", "4567",
     "512345677654321 18ABCDE40121234567"},
};

class MLR2_Event_Line : public ::testing::TestWithParam<Event_Case> {};

TEST_P(MLR2_Event_Line, Gives_Expected_Bytes_For_Every_Report_Format) {
    const Event_Case &c = GetParam();
    TDC9_Event e{};
    Put(e.Receiver_Nr, c.receiver);
    Put(e.Line_Nr, c.line_nr);
    Put(e.Account, c.account);
    Put(e.Event_Code, c.event_code);
    Put(e.Group, c.group);
    Put(e.Zone, c.zone);
    // Status carries flags, yet the expected lines hold none of it.
    e.Status = Evt_Stored | Evt_On_Disk;
    // A byte copy is kept to prove formatting leaves the record untouched.
    const TDC9_Event before = e;

    const std::string expected = c.expected + MLR2_Terminator;
    // 0 and 1 are the offered formats; the others are what an edited list or a foreign
    // korvel.cfg may leave.
    for (int8_t format : {int8_t{0}, int8_t{1}, int8_t{-1}, int8_t{2}, int8_t{127}}) {
        SCOPED_TRACE(testing::Message() << "Report_Format " << int{format});
        const std::string line = Format(e, format);
        EXPECT_EQ(line, expected);
        Expect_Well_Formed(line);
    }
    EXPECT_EQ(0, std::memcmp(&before, &e, sizeof e)) << "the record itself must stay unchanged";
    // Set back so later tests start from format 0.
    Settings.Report_Format = 0;
}

// Each case's name becomes its test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, MLR2_Event_Line, ::testing::ValuesIn(Event_Cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MLR2_Event_Line_Bytes, Example_1_Byte_For_Byte) {
    TDC9_Event e = Example_1_Event();
    const unsigned char expected[] = {0x35, 0x30, 0x31, 0x30, 0x30, 0x32, 0x20, 0x31, 0x38, 0x31, 0x32, 0x33,
                                      0x34, 0x45, 0x34, 0x30, 0x31, 0x30, 0x31, 0x30, 0x31, 0x35, 0x14};
    char line[MLR2_Line_Size];
    Format_MLR2_Line(line, e);
    // The buffer is not pre-filled here, so strlen depends on the NUL that Format_MLR2_Line
    // writes.
    ASSERT_EQ(std::strlen(line), sizeof expected);
    EXPECT_EQ(0, std::memcmp(line, expected, sizeof expected));
}

// ---- damaged records ----------------------------------------------------------------------
// A frame leaves only hex digits in these fields; a damaged korvel.dat or latevn.dat may hold any
// byte there. A DC4 would end the line early and the rest arrive as a line of its own.

struct Damaged_Case {
    const char *name;
    size_t offset, width; // the field
    std::string bytes;    // what it holds, NUL-filled to its width
    std::string expected; // without the DC4
    // How many placeholder bytes the record yields: the expected return of both Format_MLR2_Line
    // and MLR2_Mask_Damaged.
    size_t masked;
};

// Expands to two initialisers, filling the case's offset and width from the named member of
// TDC9_Event.
#define FIELD(f) offsetof(TDC9_Event, f), sizeof(TDC9_Event::f)

// The base record's line is "501002 181234E40101015".
const Damaged_Case Damaged_Cases[] = {
    {"DC4_In_Account", FIELD(Account), std::string("12\x14" "4"), "501002 1812?4E40101015", 1},
    {"CR_LF_In_Zone", FIELD(Zone), "\r\n5", "501002 181234E40101??5", 2},
    {"Lowercase_Hex_In_Group", FIELD(Group), "0a", "501002 181234E4010?015", 1},
    {"DEL_In_Group", FIELD(Group), "0\x7F", "501002 181234E4010?015", 1},
    {"High_Byte_In_Code", FIELD(Event_Code), "1\xFF" "01", "501002 181234E?0101015", 1},
    {"Control_Byte_First_In_Code", FIELD(Event_Code), std::string("\x14" "401"), "501002 181234?40101015", 1},
    {"Blank_And_Letter_Past_F_In_Account", FIELD(Account), "12 G", "501002 1812??E40101015", 2},
    // The numbers end at the placeholder, as at any byte that is no decimal digit.
    {"Damage_In_Receiver_Ends_Its_Number", FIELD(Receiver_Nr), std::string("1\x14" "3"), "501002 181234E40101015", 1},
    {"Damage_First_In_Line_Number", FIELD(Line_Nr), "\n2", "501000 181234E40101015", 1},
    // The line carries four account characters: the record is damaged all the same.
    {"Damage_After_The_Four_Account_Characters", FIELD(Account), "1234\x01\x02", "501002 181234E40101015", 2},
    {"Every_Hex_Letter_Is_Kept", FIELD(Account), "ABCDEF", "501002 18ABCDE40101015", 0},
    {"Link_Test_Code_Is_Kept", FIELD(Event_Code), "NULL", "501002 181234NULL01015", 0},
    {"Undamaged", FIELD(Zone), "015", "501002 181234E40101015", 0},
};

#undef FIELD

class MLR2_Damaged_Record : public ::testing::TestWithParam<Damaged_Case> {};

TEST_P(MLR2_Damaged_Record, Each_Byte_No_Frame_Sends_Goes_As_The_Placeholder) {
    const Damaged_Case &c = GetParam();
    TDC9_Event e = Example_1_Event();
    ASSERT_LE(c.bytes.size(), c.width);
    // The field is reached by raw offset into the record, so a single case type can cover any
    // field.
    char *field = reinterpret_cast<char *>(&e) + c.offset;
    std::memset(field, 0, c.width);
    std::memcpy(field, c.bytes.data(), c.bytes.size());
    const TDC9_Event before = e;

    char line[MLR2_Line_Size];
    std::memset(line, 0xAA, sizeof line);
    // The count includes damaged bytes that never reach the line. In "1\x14" "3" the receiver
    // prints as 01 but one byte is still counted.
    EXPECT_EQ(c.masked, Format_MLR2_Line(line, e));
    const std::string text = Line_Text(line);
    EXPECT_EQ(c.expected + MLR2_Terminator, text);
    Expect_Well_Formed(text);
    EXPECT_EQ(0, std::memcmp(&before, &e, sizeof e)) << "the record itself must stay unchanged";

    // MLR2_Mask_Damaged takes a non-const record, so it gets a copy. Only its count is compared
    // here.
    TDC9_Event masked = e;
    EXPECT_EQ(c.masked, MLR2_Mask_Damaged(masked));
}

INSTANTIATE_TEST_SUITE_P(Cases, MLR2_Damaged_Record, ::testing::ValuesIn(Damaged_Cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Records of random bytes, as a damaged store holds them: every line is one line, of the bytes a
// line is made of, whatever the record held.
TEST(MLR2_Damaged_Record_Sweep, Random_Records_Give_Only_Line_Bytes) {
    // A fixed seed makes every run see the same 20000 records.
    std::mt19937 random(20261215);
    // Hex digits, the P and R the code mapping gives, the blank, and the placeholder.
    const std::string allowed = "0123456789ABCDEFPR ?";
    for (int n = 0; n < 20000; ++n) {
        TDC9_Event e;
        auto *bytes = reinterpret_cast<unsigned char *>(&e);
        // Every byte of the record, padding included, is random.
        for (size_t k = 0; k < sizeof e; ++k) bytes[k] = static_cast<unsigned char>(random());
        // Fields cut at a random length as well, as the NULs a frame leaves.
        bytes[1 + random() % 79] = 0;
        char line[MLR2_Line_Size];
        Format_MLR2_Line(line, e);
        const std::string text = Line_Text(line);
        Expect_Well_Formed(text);
        // The terminator is dropped so only the body is checked against the allowed bytes.
        const std::string body = text.substr(0, text.size() - 1);
        ASSERT_EQ(std::string::npos, body.find_first_not_of(allowed)) << "record " << n << ": " << body;
    }
}

struct Heartbeat_Case {
    int8_t receiver;
    std::string number_text;
};

TEST(MLR2_Heartbeat_Line, Receiver_Number_Is_Signed_With_Two_Digits) {
    // 200 and 251 wrap to -56 and -5 as int8_t. The number is printed signed with at least two
    // digits, so -5 gives "-05" and 127 gives "127".
    const Heartbeat_Case cases[] = {
        {0, "00"}, {1, "01"}, {static_cast<int8_t>(200), "-56"}, {static_cast<int8_t>(251), "-05"}, {127, "127"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "Test_Rec_Nr " << int{c.receiver});
        char line[MLR2_Line_Size];
        std::memset(line, 0xAA, sizeof line);
        Build_Heartbeat_Line(line, c.receiver);
        const std::string text = Line_Text(line);
        // The line is "1", the number, "000", 11 blanks, "@", 4 blanks, then the terminator.
        EXPECT_EQ(text, "1" + c.number_text + "000" + std::string(11, ' ') + "@" + std::string(4, ' ') + MLR2_Terminator);
        Expect_Well_Formed(text);
    }
}

TEST(MLR2_Heartbeat_Line, Example_Byte_For_Byte) {
    const unsigned char expected[] = {0x31, 0x30, 0x31, 0x30, 0x30, 0x30, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                      0x20, 0x20, 0x20, 0x20, 0x20, 0x40, 0x20, 0x20, 0x20, 0x20, 0x14};
    char line[MLR2_Line_Size];
    // Receiver 1 gives the "01" form checked above.
    Build_Heartbeat_Line(line, 1);
    ASSERT_EQ(std::strlen(line), sizeof expected);
    EXPECT_EQ(0, std::memcmp(line, expected, sizeof expected));
}

class Supervision_Report : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroing first leaves Status, addresses and every other unset field at zero.
        std::memset(&object, 0, sizeof object);
        Put(object.Receiver_Nr, "1");
        Put(object.Line_Nr, "1");
        Put(object.Account, "5678");
        Put(object.Event_Code, "1401");
        Put(object.Group, "09");
        Put(object.Zone, "123");
        // A non-zero Rx_Time and a pending report, the state a supervised object is in when its
        // report is built.
        object.Rx_Time = 1700000000;
        object.Flags = Obj_Report_Pending;
    }
    TDC9_Object object;
};

TEST_F(Supervision_Report, Time_Out_And_Restore_Lines_Byte_For_Byte) {
    unsigned char expected[] = {0x35, 0x30, 0x31, 0x30, 0x30, 0x31, 0x20, 0x31, 0x38, 0x35, 0x36, 0x37,
                                0x38, 0x45, 0x33, 0x35, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x14};
    char line[MLR2_Line_Size];

    // The line is built from the returned record, so it shows only what Build_Supervision_Report
    // copies or fixes.
    Obj_Flags_Set(object, Obj_Ping_Lost);
    Format_MLR2_Line(line, Build_Supervision_Report(object));
    ASSERT_EQ(std::strlen(line), sizeof expected);
    EXPECT_EQ(0, std::memcmp(line, expected, sizeof expected));

    Obj_Flags_Clear(object, Obj_Ping_Lost);
    // Clearing Obj_Ping_Lost must change only this one byte of the line.
    expected[13] = 0x52; // R
    Format_MLR2_Line(line, Build_Supervision_Report(object));
    ASSERT_EQ(std::strlen(line), sizeof expected);
    EXPECT_EQ(0, std::memcmp(line, expected, sizeof expected));
}

TEST_F(Supervision_Report, Record_Holds_Only_The_Copied_Fields_And_Fixed_Parts) {
    // Full width with no NUL, so all 17 bytes must come across.
    Put(object.Account, "ABCDEFGHIJKLMNOPQ"); // full width, copied whole
    Obj_Flags_Set(object, Obj_Ping_Lost);
    const TDC9_Event rec = Build_Supervision_Report(object);

    TDC9_Event expected;
    std::memset(&expected, 0, sizeof expected);
    // The widths are the fields' sizes: 7, 7, 17, then 5, 3 and 4, with each literal's NUL
    // included.
    std::memcpy(expected.Receiver_Nr, object.Receiver_Nr, 7);
    std::memcpy(expected.Line_Nr, object.Line_Nr, 7);
    std::memcpy(expected.Account, object.Account, 17);
    std::memcpy(expected.Event_Code, "1350", 5);
    std::memcpy(expected.Group, "01", 3);
    std::memcpy(expected.Zone, "000", 4);
    // The object's own code, group, zone, time and flags must not reach the record; only receiver,
    // line and account are copied.
    EXPECT_EQ(0, std::memcmp(&rec, &expected, sizeof rec)) << "status, time and address must be zero";
}

} // namespace
