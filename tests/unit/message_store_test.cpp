#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "app/event_store.h"
#include "app/stores.h"
#include "app/event_store.h"
#include "app/object_table.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace {

// Whether the thread is asleep in a futex wait: with the only lock it takes held elsewhere, that
// is the lock (its /proc entry names the system call a blocked thread is in, else "running").
bool Waiting_For_A_Lock(pid_t tid) {
    if (tid == 0) return false;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return static_cast<bool>(f >> nr) && nr == SYS_futex;
}

// The receiver's update of a frame's object: the entry it went to.
uint32_t Update_Object(TDC9_Event &rec, std::string_view extended, int64_t rx_time, TObject_Store &store) {
    return store.Update_Object(rec, extended, rx_time).Value;
}

class Object_Update : public ::testing::Test {
protected:
    void SetUp() override {
        table = std::make_unique<TDC9_Object[]>(Object_Count);
        path = dir.Path("latevn.dat");
        Write_File(path, std::vector<char>(880000, 0));
        store = std::make_unique<TObject_Store>(table.get());
        store->Set_Path(path);
    }
    TDC9_Event Record(const char *account, const char *sender = "192.168.1.7") {
        TDC9_Event r{};
        std::strcpy(r.Account, account);
        std::strcpy(r.Receiver_Nr, "12");
        std::strcpy(r.Line_Nr, "3");
        std::strcpy(r.Event_Code, "1130");
        std::strcpy(r.Group, "01");
        std::strcpy(r.Zone, "015");
        std::strcpy(r.Ip_Text, sender);
        r.Rx_Time = 12345; // the frame's own stamp: replaced by the receive time
        return r;
    }
    TDC9_Object File_Entry(uint32_t i) {
        TDC9_Object o;
        std::vector<char> f = Read_File(path);
        std::memcpy(&o, f.data() + 88 * i, 88);
        return o;
    }
    Temp_Dir dir;
    std::string path;
    std::unique_ptr<TDC9_Object[]> table;
    std::unique_ptr<TObject_Store> store;
};

struct Tag_Case {
    const char *extended;
    uint8_t level;      // object's Signal_Level
    uint32_t minutes;   // new account's time-out
    const char *ip;     // both Ip_Text fields
};

TEST_F(Object_Update, New_Account_Takes_Tags_As_The_Rules_Say) {
    const Tag_Case cases[] = {
        {"", 255, 70, "192.168.1.7"},
        {"[Q45]", 45, 6, "192.168.1.7"},
        {"[Q300]", 44, 6, "192.168.1.7"},
        {"[Q]", 255, 70, "192.168.1.7"},
        {"[Q1.5]", 255, 70, "192.168.1.7"},           // no integer: no signal level
        {"[Q99999999999]", 255, 70, "192.168.1.7"},   // beyond 32 bits: no signal level
        {"[Q2147483647]", 255, 6, "192.168.1.7"},     // low 8 bits of 0x7FFFFFFF
        {"[Q12][Q34]", 12, 6, "192.168.1.7"},         // first occurrence only
        {"[B10.0.0.1]", 255, 70, "10.0.0.1"},
        {"[B]", 255, 70, "192.168.1.7"},
        {"[Q7][B1.2.3.4]", 7, 6, "1.2.3.4"},
        {"x[Q 5]", 255, 70, "192.168.1.7"},           // value ends at the blank: empty
    };
    for (const Tag_Case &c : cases) {
        SCOPED_TRACE(c.extended);
        SetUp();
        TDC9_Event rec = Record("1234");
        uint32_t i = Update_Object(rec, c.extended, 1700000000, *store);
        EXPECT_EQ(0u, i);
        const TDC9_Object &o = table[0];
        EXPECT_EQ(1700000000, o.Rx_Time);
        EXPECT_EQ(1700000000, rec.Rx_Time);
        EXPECT_EQ(Evt_Stored, rec.Status);
        EXPECT_EQ(c.level, o.Signal_Level);
        EXPECT_EQ(c.level, rec.Signal_Level);
        EXPECT_EQ(c.minutes, o.Ping_Timeout_Min);
        EXPECT_EQ(c.minutes * 60, o.Ping_Countdown_Sec);
        EXPECT_EQ(0, o.Flags);
        EXPECT_STREQ(c.ip, o.Ip_Text);
        EXPECT_STREQ(c.ip, rec.Ip_Text);
        EXPECT_STREQ("1130", o.Event_Code);
        TDC9_Object on_disk = File_Entry(0);
        EXPECT_EQ(0, std::memcmp(&on_disk, &o, 88));
    }
}

TEST_F(Object_Update, Sixteen_Character_Address_Tag_Fills_The_Field_Without_A_Terminator) {
    TDC9_Event rec = Record("1");
    Update_Object(rec, "[B1234567890.2345678]", 5, *store);
    EXPECT_EQ(0, std::memcmp(table[0].Ip_Text, "1234567890.23456", 16));
    EXPECT_EQ(0, std::memcmp(rec.Ip_Text, "1234567890.23456", 16));
}

TEST_F(Object_Update, Existing_Account_Keeps_Its_Time_Out_And_Zero_Leaves_The_Countdown) {
    TDC9_Event rec = Record("AA");
    Update_Object(rec, "", 100, *store);
    table[0].Ping_Timeout_Min = 0;
    table[0].Ping_Countdown_Sec = 17;
    rec = Record("AA");
    EXPECT_EQ(0u, Update_Object(rec, "[Q45]", 200, *store));
    EXPECT_EQ(0u, table[0].Ping_Timeout_Min);
    EXPECT_EQ(17u, table[0].Ping_Countdown_Sec);
    EXPECT_EQ(45, table[0].Signal_Level);
    EXPECT_EQ(200, table[0].Rx_Time);

    table[0].Ping_Timeout_Min = 10;
    rec = Record("AA");
    Update_Object(rec, "", 300, *store);
    EXPECT_EQ(600u, table[0].Ping_Countdown_Sec);
    // Accounts compare exactly: another case is another account.
    rec = Record("aa");
    EXPECT_EQ(1u, Update_Object(rec, "", 400, *store));
}

// The pending restore report reaches latevn.dat with the cleared time-out: a restart before the
// automation software acknowledged it still sends it.
TEST_F(Object_Update, Restore_Clears_Lost_And_Writes_The_Pending_Report) {
    TDC9_Event rec = Record("7777");
    Update_Object(rec, "", 100, *store);
    rec = Record("8888");
    Update_Object(rec, "", 100, *store);
    table[1].Flags = Obj_Ping_Lost;
    rec = Record("8888");
    EXPECT_EQ(1u, Update_Object(rec, "", 200, *store));
    EXPECT_EQ(Obj_Report_Pending, table[1].Flags);
    EXPECT_EQ(Obj_Report_Pending, File_Entry(1).Flags);
    EXPECT_EQ(200, File_Entry(1).Rx_Time);
}

TEST_F(Object_Update, Full_Table_Replaces_The_Oldest_Entry_Lowest_Index_First) {
    for (uint32_t i = 0; i < Object_Count; ++i) {
        table[i].Rx_Time = 1000 + (i % 7);
        std::snprintf(table[i].Account, 17, "%u", i);
        table[i].Flags = Obj_Ping_Lost;
        table[i].Ping_Timeout_Min = 3;
    }
    table[5].Rx_Time = 10;
    table[9000].Rx_Time = 10;
    store->Reindex();
    TDC9_Event rec = Record("NEW");
    EXPECT_EQ(5u, Update_Object(rec, "[Q1]", 2000, *store));
    EXPECT_STREQ("NEW", table[5].Account);
    EXPECT_EQ(0, table[5].Flags);
    EXPECT_EQ(6u, table[5].Ping_Timeout_Min);
    EXPECT_EQ(10, table[9000].Rx_Time);
}

TEST_F(Object_Update, Look_Up_Stops_At_The_First_Free_Entry) {
    table[1].Rx_Time = 50;
    std::strcpy(table[1].Account, "BEHIND");
    store->Reindex();
    TDC9_Event rec = Record("BEHIND");
    EXPECT_EQ(0u, Update_Object(rec, "", 60, *store));
    EXPECT_STREQ("BEHIND", table[0].Account);
}

// The output thread copies an object under the file lock; it must never see the fields of two
// messages mixed, so the rewrite waits for the lock as the file write does.
TEST_F(Object_Update, Rewrite_Of_An_Existing_Object_Waits_For_The_File_Lock) {
    TDC9_Event first = Record("1234");
    Update_Object(first, "", 1000, *store);
    TDC9_Event second = Record("1234");
    std::strcpy(second.Receiver_Nr, "99");
    std::strcpy(second.Line_Nr, "88");
    std::atomic<pid_t> receiver_tid{0};
    std::atomic<bool> returned{false};
    std::thread receiver;
    {
        platform::TMutex_Guard held(store->Lock()); // the output thread's copy
        receiver = std::thread([&] {
            receiver_tid = static_cast<pid_t>(syscall(SYS_gettid));
            Update_Object(second, "", 2000, *store);
            returned = true;
        });
        // Once the rewrite stands at the lock, whatever it does before the lock is done.
        ASSERT_TRUE(Wait_Until([&] { return returned || Waiting_For_A_Lock(receiver_tid); }));
        EXPECT_STREQ("12", table[0].Receiver_Nr);
        EXPECT_STREQ("3", table[0].Line_Nr);
        EXPECT_EQ(1000, table[0].Rx_Time);
    }
    receiver.join();
    EXPECT_STREQ("99", table[0].Receiver_Nr);
    EXPECT_STREQ("88", table[0].Line_Nr);
    EXPECT_EQ(2000, table[0].Rx_Time);
}

// latevn.dat removed: the update makes it again, whole from memory.
TEST_F(Object_Update, Missing_File_Is_Made_Again_With_The_Update) {
    std::filesystem::remove(path);
    TDC9_Event rec = Record("");
    EXPECT_EQ(0u, Update_Object(rec, "", 60, *store));
    EXPECT_EQ(60, table[0].Rx_Time);
    const std::vector<char> file = Read_File(path);
    ASSERT_EQ(size_t{Object_Table_Image_Size}, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), table.get(), Object_Table_Image_Size));
}

// The slot at the write index decides whether an append may go ahead: an acknowledged event that
// the automation software has not had yet is never overwritten while an output is configured.
TEST(Event_Ring, Waiting_Events_Are_Not_Overwritten_While_An_Output_Is_Configured) {
    struct Case {
        uint8_t status;
        const char *code;
        uint8_t mode;
        bool refused;
    };
    const Case cases[] = {
        {0, "", Mon_Port_TCP, false},                                          // empty slot
        {Evt_Stored, "1130", Mon_Port_TCP, true},                              // not yet on disk
        {Evt_Stored | Evt_On_Disk, "1130", Mon_Port_Serial, true},             // pending
        {Evt_Stored | Evt_On_Disk, "", Mon_Port_TCP, true},                    // no code: still sent
        {Evt_Stored | Evt_On_Disk | Evt_Reported, "1130", Mon_Port_TCP, false}, // reported
        {Evt_Stored | Evt_Reported, "1130", Mon_Port_TCP, false},               // reported, mark not on disk
        {Evt_Stored | Evt_On_Disk | Evt_Refused, "1130", Mon_Port_TCP, false},  // given up
        {Evt_Stored | Evt_Refused, "1130", Mon_Port_Serial, false},             // given up, mark not on disk
        {Evt_Stored | Evt_On_Disk, "NULL", Mon_Port_TCP, false},               // link test, never sent
        {Evt_Stored, "NULL", Mon_Port_TCP, false},
        {Evt_Stored | Evt_On_Disk, "1130", Mon_Port_Closed, false},            // no output: the ring turns
        {Evt_Stored, "1130", Mon_Port_Closed, false},
    };
    auto block = std::make_unique<TEvent_Block>();
    for (const Case &c : cases) {
        std::memset(block.get(), 0, sizeof *block);
        block->Write_Index = 4095;
        block->Slots[4095].Status = c.status;
        std::strcpy(block->Slots[4095].Event_Code, c.code);
        block->Slots[0].Status = Evt_Stored; // a neighbour does not count
        EXPECT_EQ(c.refused, Append_Would_Overwrite_Waiting(*block, c.mode))
            << "status " << int(c.status) << " code \"" << c.code << "\" mode " << int(c.mode);
    }
}

// A store said full is said to take messages again only once the slots ahead of the write index
// hold no waiting event, so a slow automation software that frees one slot at a time does not
// make the state come and go with every frame.
TEST(Event_Ring, Room_Needs_The_Margin_Ahead_Of_The_Write_Index_Free_Of_Waiting_Events) {
    struct Case {
        const char *name;
        uint32_t write_index;
        uint32_t slot; // the one slot that holds an event
        uint8_t status;
        uint8_t mode;
        bool room;
    };
    const uint32_t m = Store_Room_Margin;
    const Case cases[] = {
        {"waiting at the write index", 10, 10, Evt_Stored, Mon_Port_TCP, false},
        {"waiting at the margin's last slot", 10, 10 + m - 1, Evt_Stored | Evt_On_Disk, Mon_Port_TCP, false},
        {"waiting just past the margin", 10, 10 + m, Evt_Stored, Mon_Port_TCP, true},
        {"waiting behind the write index", 10, 9, Evt_Stored, Mon_Port_TCP, true},
        {"margin across the wrap", 4090, m - 7, Evt_Stored, Mon_Port_Serial, false},
        {"past the margin across the wrap", 4090, m - 6, Evt_Stored, Mon_Port_Serial, true},
        {"reported", 10, 11, Evt_Stored | Evt_Reported, Mon_Port_TCP, true},
        {"refused", 10, 11, Evt_Stored | Evt_On_Disk | Evt_Refused, Mon_Port_TCP, true},
        {"no output", 10, 10, Evt_Stored, Mon_Port_Closed, true},
    };
    auto block = std::make_unique<TEvent_Block>();
    for (const Case &c : cases) {
        std::memset(block.get(), 0, sizeof *block);
        block->Write_Index = c.write_index;
        block->Slots[c.slot].Status = c.status;
        std::strcpy(block->Slots[c.slot].Event_Code, "1130");
        EXPECT_EQ(c.room, Store_Has_Room(*block, c.mode)) << c.name;
    }
}

// Waiting events go out oldest first: from the write index round the ring to the slot before it.
TEST(Event_Ring, The_Oldest_Slot_Is_At_The_Write_Index_And_The_Order_Wraps) {
    struct Case {
        uint32_t write_index, k, slot;
    } cases[] = {
        {4090, 0, 4090}, {4090, 5, 4095}, {4090, 6, 0}, {4090, 4095, 4089}, {0, 0, 0}, {0, 4095, 4095},
    };
    for (const Case &c : cases) EXPECT_EQ(c.slot, Ring_Slot(c.write_index, c.k)) << c.write_index << " + " << c.k;
}

// korvel.dat holds a final mark (reported, refused) as 1 | 2 | mark whether or not memory says it
// was written yet, and a record still waiting as stored (1), which a restart forwards again.
TEST(Event_Ring, Disk_Status_Of_Each_Status_In_Memory) {
    const uint8_t cases[][2] = {
        {0, 0},
        {Evt_Stored, Evt_Stored},
        {Evt_Stored | Evt_On_Disk, Evt_Stored},
        {Evt_Stored | Evt_Reported, Evt_Stored | Evt_On_Disk | Evt_Reported},
        {Evt_Stored | Evt_On_Disk | Evt_Reported, Evt_Stored | Evt_On_Disk | Evt_Reported},
        {Evt_Stored | Evt_Refused, Evt_Stored | Evt_On_Disk | Evt_Refused},
        {Evt_Stored | Evt_On_Disk | Evt_Refused, Evt_Stored | Evt_On_Disk | Evt_Refused},
        // Bytes of a damaged record loaded at start: written back as found, never taken for a
        // change made by another program.
        {'x', 'x'},
        {Evt_On_Disk | Evt_Reported, Evt_On_Disk | Evt_Reported},
    };
    for (const auto &c : cases) EXPECT_EQ(c[1], Evt_Disk_Status(c[0])) << "status " << int(c[0]);
}

} // namespace
