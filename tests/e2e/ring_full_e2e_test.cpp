// The event ring never overwrites an acknowledged event that still waits for the automation
// software: once every slot holds one, a new frame gets no acknowledgement (the transmitter
// repeats it or takes its backup path) until the automation software has taken the oldest.
#include "e2e_support.h"

#include <atomic>
#include <cstdio>

namespace {

using namespace e2e;

class Ring_Full_E2E : public Korvel_E2E {
protected:
    static std::string Waiting_Account(uint32_t slot) {
        char account[8];
        std::snprintf(account, sizeof account, "%04X", 0xA000 + slot);
        return account;
    }

    // A korvel.dat left by a burst: the next slot holds a link test (never forwarded), the one
    // after it an event already reported, every other slot an event not yet forwarded.
    void Write_Full_Ring() {
        std::vector<char> image(Event_Block_Image_Size, 0);
        for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
            TDC9_Event e{};
            e.Status = i == 1 ? Evt_Stored | Evt_On_Disk | Evt_Reported : Evt_Stored;
            std::strcpy(e.Receiver_Nr, "1");
            std::strcpy(e.Line_Nr, "1");
            std::strcpy(e.Account, Waiting_Account(i).c_str());
            std::strcpy(e.Event_Code, i == 0 ? "NULL" : "1130");
            std::strcpy(e.Group, "01");
            std::strcpy(e.Zone, "001");
            e.Rx_Time = 1700000000 + i;
            e.Signal_Level = Signal_None;
            std::memcpy(image.data() + Event_Slot_File_Offset(i), &e, sizeof e);
        }
        std::ofstream(settings_ + "korvel.dat", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }

    std::string Disk_Account(uint32_t slot) {
        std::ifstream f(settings_ + "korvel.dat", std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        if (image.size() != Event_Block_Image_Size) return "";
        TDC9_Event e;
        std::memcpy(&e, image.data() + Event_Slot_File_Offset(slot), sizeof e);
        return Field_Text(e.Account);
    }
    uint32_t Disk_Accounts_Kept(uint32_t from) {
        uint32_t kept = 0;
        for (uint32_t i = from; i < Event_Slot_Count; ++i) kept += Disk_Account(i) == Waiting_Account(i);
        return kept;
    }

    bool Send_Account(const std::string &account, int answer_ms = Progress_Deadline_Ms) {
        return Send_Frame({"--account", account}, answer_ms);
    }

    const std::string full_line_ = " is full of events waiting for the automation software: messages are not acknowledged.";
    const std::string again_line_ = " takes messages again: messages are acknowledged.";
};

TEST_F(Ring_Full_E2E, A_Waiting_Event_Is_Never_Overwritten_While_The_Automation_Software_Does_Not_Answer) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port), "", 0);
    Write_Full_Ring();
    Start_Korvel();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port), "--answer", "none"});
    Wait_For_Receiver();                // its link test replaces the link test in slot 0
    ASSERT_TRUE(Send_Account("1111"));  // slot 1: reported, so it may go
    EXPECT_EQ("1111", Disk_Account(1));

    // Slot 2 waits: the frame is not acknowledged, however often it comes.
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(Send_Account("2222", Short_Answer_Ms)) << k;
    EXPECT_EQ(Event_Slot_Count - 2, Disk_Accounts_Kept(2));
    EXPECT_EQ(1, Log_Count(full_line_)); // said once, in red
    EXPECT_EQ(0, Log_Count(again_line_));

    // The automation software answers again: once it has the oldest, the frame is taken.
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    ASSERT_TRUE(Wait_For([&] { return peer_->Count_Text("501001 18A002E13001001") > 0; }));
    ASSERT_TRUE(Wait_For([&] { return Send_Account("2222", Short_Answer_Ms); }));
    EXPECT_EQ("2222", Disk_Account(2));
    EXPECT_EQ(Event_Slot_Count - 3, Disk_Accounts_Kept(3));
    // Said once the store has had room for a while.
    EXPECT_TRUE(Wait_For([&] { return Log_Count(again_line_) == 1; }, 60000));
    EXPECT_EQ(1, Log_Count(full_line_));
}

TEST_F(Ring_Full_E2E, Without_An_Automation_Output_The_Ring_Keeps_The_Newest_Events) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 0);
    Write_Full_Ring();
    Start_Korvel();
    Wait_For_Receiver();
    ASSERT_TRUE(Send_Account("1111"));
    ASSERT_TRUE(Send_Account("2222")); // over an event that was never forwarded
    EXPECT_EQ("2222", Disk_Account(2));
    EXPECT_EQ(Event_Slot_Count - 3, Disk_Accounts_Kept(3));
    EXPECT_EQ(0, Log_Count(full_line_));
}

// A slow automation software frees one slot at a time, and the next frame fills it at once: the
// store stays full, said once in red, until the frames stop being refused and it has room again,
// said once in black; not a pair of lines (and a beep) for every freed slot.
TEST_F(Ring_Full_E2E, A_Slow_Automation_Software_Gives_One_Red_And_One_Black_Line_Per_Episode) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port), "", 0);
    constexpr uint32_t Waiting_Count = 300;
    {
        std::vector<char> image(Event_Block_Image_Size, 0); // write index 0: the oldest in slot 0
        for (uint32_t i = 0; i < Waiting_Count; ++i) {
            TDC9_Event e{};
            e.Status = Evt_Stored;
            std::strcpy(e.Account, Waiting_Account(i).c_str());
            std::strcpy(e.Event_Code, "1130");
            e.Rx_Time = 1700000000 + i;
            std::memcpy(image.data() + Event_Slot_File_Offset(i), &e, sizeof e);
        }
        std::ofstream(settings_ + "korvel.dat", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    Start_Korvel();
    ASSERT_TRUE(Wait_For([&] { return Log_Count("Port " + std::to_string(rx_port_) + " is open.") == 1; }, 30000));

    // Transmitters that send again as soon as they have their answer, or gave up waiting for it.
    std::atomic<bool> stop{false};
    std::vector<std::thread> transmitters;
    for (int t = 0; t < 4; ++t)
        transmitters.emplace_back([&] {
            while (!stop) Send_Account("5555");
        });
    ASSERT_TRUE(Wait_For([&] { return Log_Count(full_line_) == 1; }, 30000));
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port), "--delay", "20"});
    const bool drained = Wait_For([&] { return peer_->Lines().size() >= Waiting_Count; }, 60000);
    stop = true;
    for (std::thread &t : transmitters) t.join();
    ASSERT_TRUE(drained);
    EXPECT_TRUE(Wait_For([&] { return Log_Count(again_line_) == 1; }, 60000));
    EXPECT_EQ(1, Log_Count(full_line_));
    EXPECT_EQ(1, Log_Count(again_line_));
}

} // namespace
