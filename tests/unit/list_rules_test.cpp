/*
 * Checks how event records and object entries become the text cells of their list grids, and the
 * rules those grids rest on. Ring slots map to grid rows newest first, and column widths are
 * shares of the grid width. The object table is counted down by a ping supervision pass, and
 * entries are removed by moving later ones up. The ping time-out editor filters keys and turns
 * minutes into a countdown. Each case builds its records with the shared sample helpers, so only
 * the field under test differs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/list_records.h"
#include "app/stores.h"
#include "windows/list_rules.h"

namespace {

TDC9_Event Event(const char *code, uint8_t status, uint32_t signal) {
    return Sample_Event("1234ABCD", code, status, signal);
}

// Gathers every cell's text in column order, so a whole row compares in one assertion.
std::vector<std::string> Texts(const TEvent_Row &row) {
    std::vector<std::string> t;
    for (const auto &c : row.Cells) t.emplace_back(c.Text);
    return t;
}

TEST(Event_List_Texts, Cells_Of_One_Record) {
    TEvent_Row row{};
    Event_Row_Texts(Event("1130", 7, 100), row);
    EXPECT_EQ((std::vector<std::string>{"   14:03:09 2024-03-02", " 12", " 3", " 1234ABCD", " 1   130", " 01", " 015",
                                        " 10.0.0.7", "100", "Reported"}),
              Texts(row));
}

// The status cell only depends on the status number here: 1 and 3 are pending, 5 and 7 reported, 9
// and 11 refused, 2 unknown. A "NULL" code is shown as PING and not reportable whatever its
// status. A signal above 100, such as 101, 255 or 1000, leaves its cell empty, while 100 and 0 are
// shown.
TEST(Event_List_Texts, Status_Signal_And_Code_Cases) {
    struct Case {
        const char *code;
        uint8_t status;
        uint32_t signal;
        const char *event_text, *signal_text, *status_text;
    } cases[] = {
        {"1130", 1, 0, " 1   130", "0", "Pending"}, // forwarded whether or not korvel.dat has it
        {"1130", 3, 101, " 1   130", "", "Pending"},
        {"3401", 7, 255, " 3   401", "", "Reported"},
        {"E401", 5, 50, " 5   401", "50", "Reported"}, // 'E' & 0x0F; its mark not on disk yet
        {"1130", 11, 0, " 1   130", "0", "Refused"},
        {"1130", 9, 0, " 1   130", "0", "Refused"},
        {"1130", 2, 0, " 1   130", "0", "Unknown"},
        {"", 3, 1000, " 0   ", "", "Pending"},
        {"NULL", 7, 20, " PING", "20", "Not reportable"},
        {"NULL", 1, 20, " PING", "20", "Not reportable"},
    };
    for (const Case &c : cases) {
        TEvent_Row row{};
        Event_Row_Texts(Event(c.code, c.status, c.signal), row);
        SCOPED_TRACE(std::string(c.code) + " status " + std::to_string(c.status));
        EXPECT_STREQ(c.event_text, row.Cells[4].Text);
        EXPECT_STREQ(c.signal_text, row.Cells[8].Text);
        EXPECT_STREQ(c.status_text, row.Cells[9].Text);
    }
}

TEST(Event_List_Texts, Fields_That_Fill_Their_Width_Stop_There) {
    TDC9_Event e = Event("1130", 3, 0);
    // Both fields are filled to their full width, 16 and 17 characters, so the cells must show
    // exactly those characters and stop there.
    std::memset(e.Ip_Text, '9', sizeof e.Ip_Text); // no NUL: the next field is not read
    std::memset(e.Account, 'A', sizeof e.Account);
    TEvent_Row row{};
    Event_Row_Texts(e, row);
    EXPECT_EQ(" " + std::string(16, '9'), row.Cells[7].Text);
    EXPECT_EQ(" " + std::string(17, 'A'), row.Cells[3].Text);
}

// Times only a damaged file holds: a year of five digits shows whole, a time the C library cannot
// convert gives an empty cell.
TEST(Event_List_Texts, Damaged_Times) {
    TDC9_Event e = Event("1130", 7, 0);
    e.Rx_Time = Local_Time(12345, 6, 7, 8, 9, 10);
    TEvent_Row row{};
    Event_Row_Texts(e, row);
    EXPECT_STREQ("   08:09:10 12345-06-07", row.Cells[0].Text);
    // INT64_MAX cannot be converted, so the time cell is empty, and the other cells of the row are
    // still filled.
    e.Rx_Time = INT64_MAX;
    Event_Row_Texts(e, row);
    EXPECT_STREQ("", row.Cells[0].Text);
    EXPECT_STREQ("Reported", row.Cells[9].Text);
}

TEST(Event_List_Rows, Newest_First_Over_The_Ring) {
    struct Case {
        uint32_t write_index, slot, row;
    } cases[] = {{5, 4, 1}, {5, 0, 5}, {0, 4095, 1}, {0, 0, 4096}, {4101, 4, 1}, {4101, 5, 4096}, {1, 0, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.row, Event_Grid_Row(c.write_index, c.slot)) << c.write_index << " " << c.slot;
    }
}

TEST(Event_List_Rows, Empty_Slots_Leave_Their_Rows_And_Are_Not_Counted) {
    auto block = std::make_unique<TEvent_Block>();
    std::memset(block.get(), 0, sizeof *block);
    // Row indexes start at 1, so the array holds one more row than there are slots.
    auto rows = std::make_unique<TEvent_Row[]>(Event_Slot_Count + 1);
    std::strcpy(rows[2].Cells[3].Text, "old");
    // With write index 3, slot 2 goes to row 1 and slot 0 to row 3. Slot 1 is empty, so row 2
    // keeps its old text and only two rows are counted.
    block->Write_Index = 3;
    block->Slots[2] = Event("1130", 3, 0);
    block->Slots[0] = Event("1131", 7, 0);
    EXPECT_EQ(2u, Fill_Event_Rows(*block, rows.get()));
    EXPECT_STREQ(" 1   130", rows[1].Cells[4].Text);
    EXPECT_STREQ("old", rows[2].Cells[3].Text);
    EXPECT_STREQ(" 1   131", rows[3].Cells[4].Text);
}

TEST(List_Column_Widths, Shares_Of_The_Grid_Width) {
    int32_t e[Event_List_Columns];
    // The widths are rounded shares and need not add up to the grid width: these add up to 952 of
    // 975.
    Event_Column_Widths(975, e);
    EXPECT_EQ((std::vector<int32_t>{156, 58, 58, 156, 78, 58, 58, 117, 48, 165}), std::vector<int32_t>(e, e + 10));
    int32_t o[Object_List_Columns];
    Object_Column_Widths(777, o);
    EXPECT_EQ((std::vector<int32_t>{132, 124, 46, 46, 46, 46, 46, 116, 38, 69, 46}), std::vector<int32_t>(o, o + 11));
}

TDC9_Object Object(const char *account, uint32_t minutes) { return Sample_Object(account, minutes); }

TEST(Object_List_Texts, Cells_Of_One_Entry) {
    TObject_Row row{};
    // Column 10 is not written by Object_Row_Texts, so whatever it held stays.
    std::strcpy(row.Cells[10].Text, "kept");
    TDC9_Object o = Object("1234", 70);
    Object_Row_Texts(o, row);
    std::vector<std::string> t;
    for (const auto &c : row.Cells) t.emplace_back(c.Text);
    EXPECT_EQ((std::vector<std::string>{"14:03:09   2024-03-02", "1234", "12", "3", " 1   130", "01", "015",
                                        "10.0.0.7", " 254 %", "70 min", "kept"}),
              t);
    // A signal level of 255 gives an empty cell, and the largest time-out is printed in full.
    o.Signal_Level = 255;
    o.Ping_Timeout_Min = 4294967295u;
    std::strcpy(o.Event_Code, "NULL");
    Object_Row_Texts(o, row);
    EXPECT_STREQ("", row.Cells[8].Text);
    EXPECT_STREQ("4294967295 min", row.Cells[9].Text);
    EXPECT_STREQ(" PING", row.Cells[4].Text);
}

// Each test gets a fresh zeroed table. Tick runs one supervision pass and records which entries
// were handed over to be written.
class Object_Table_Rules : public ::testing::Test {
protected:
    void SetUp() override { table = std::make_unique<TDC9_Object[]>(Object_Count); }
    std::unique_ptr<TDC9_Object[]> table;
    std::vector<uint32_t> written;
    bool Tick() {
        return Ping_Supervision_Pass(table.get(), Object_Count, [&](uint32_t i) {
            // What goes to disk carries both flags.
            EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Obj_Flags(table[i]));
            written.push_back(i);
        });
    }
};

// Six minutes make a countdown of 360 seconds, one second per tick. So the 359 ticks before it
// leave 1, and the 360th pass reports the write.
TEST_F(Object_Table_Rules, Six_Minutes_Run_Out_At_The_360th_Tick) {
    table[0] = Object("A", 6);
    table[1] = Object("B", 70);
    table[2] = Object("", 6);    // no account: never counted down
    table[3] = Object("D", 0);   // no supervision
    for (int tick = 1; tick < 360; ++tick) ASSERT_FALSE(Tick()) << tick;
    EXPECT_EQ(1u, table[0].Ping_Countdown_Sec);
    EXPECT_TRUE(Tick());
    EXPECT_EQ((std::vector<uint32_t>{0}), written);
    EXPECT_EQ(0u, table[0].Ping_Countdown_Sec);
    // Seventy minutes make 4200 seconds, of which 360 have run.
    EXPECT_EQ(4200u - 360u, table[1].Ping_Countdown_Sec);
    EXPECT_EQ(360u, table[2].Ping_Countdown_Sec);
    EXPECT_EQ(0u, Obj_Flags(table[2]));
    EXPECT_EQ(0u, table[3].Ping_Countdown_Sec);
    // Run out once: later ticks leave it, its flags stay.
    EXPECT_FALSE(Tick());
    EXPECT_EQ(1u, written.size());
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Obj_Flags(table[0]));
}

// After a removal the last entry is all zeros, including when the removed entry is the one before
// it, 9998.
TEST_F(Object_Table_Rules, Remove_Moves_The_Later_Entries_Up_And_Frees_The_Last) {
    table[0] = Object("A", 6);
    table[1] = Object("B", 6);
    table[2] = Object("C", 6);
    Obj_Flags_Set(table[2], Obj_Ping_Lost);
    Remove_Object(table.get(), 1);
    EXPECT_STREQ("A", table[0].Account);
    EXPECT_STREQ("C", table[1].Account);
    EXPECT_EQ(Obj_Ping_Lost, Obj_Flags(table[1]));
    const TDC9_Object zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &table[2], sizeof zero));

    for (uint32_t i = 0; i < Object_Count; ++i) table[i] = Object(std::to_string(i).c_str(), 6);
    Remove_Object(table.get(), 0);
    EXPECT_STREQ("1", table[0].Account);
    EXPECT_STREQ("9999", table[9998].Account);
    EXPECT_EQ(0, std::memcmp(&zero, &table[9999], sizeof zero));
    Remove_Object(table.get(), 9998);
    EXPECT_EQ(0, std::memcmp(&zero, &table[9998], sizeof zero));
    EXPECT_STREQ("9998", table[9997].Account);
}

TEST(Ping_Timeout_Editor, Keys_And_Countdown_Of_Large_Time_Outs) {
    for (char c = 1; c < 127; ++c) {
        // Only digits and backspace pass among the characters 1 to 126.
        EXPECT_EQ((c >= '0' && c <= '9') || c == '\b', Ping_Timeout_Key_Allowed(c)) << int(c);
    }
    EXPECT_EQ(360u, Countdown_Of_Minutes(6));
    // 71582788 × 60 = 4294967280 fits in 32 bits. One minute more would be 4294967340, so the
    // countdown stops at UINT32_MAX.
    EXPECT_EQ(4294967280u, Countdown_Of_Minutes(71582788));
    EXPECT_EQ(UINT32_MAX, Countdown_Of_Minutes(71582789));
    EXPECT_EQ(UINT32_MAX, Countdown_Of_Minutes(2147483647));
}

} // namespace
