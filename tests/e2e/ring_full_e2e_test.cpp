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
    void Write_Full_Ring(uint32_t write_index = 0) {
        std::vector<char> image(Event_Block_Image_Size, 0);
        std::memcpy(image.data(), &write_index, 4);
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

// Stopped while full, with the automation software away: the next start says how many wait and
// that the store is full, and once they are forwarded that it takes messages again, so that the
// log's last word on the store is the true one.
TEST_F(Ring_Full_E2E, A_Restart_Says_The_Store_Full_And_Then_Taking_Messages_Again_Once_It_Drains) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port), "", 0);
    Write_Full_Ring(2); // the next record would go over a waiting event
    Start_Korvel();
    ASSERT_TRUE(Wait_For([&] { return Log_Count("Port " + std::to_string(rx_port_) + " is open.") == 1; }, 30000));
    EXPECT_FALSE(Send_Account("2222", Short_Answer_Ms));
    ASSERT_EQ(0, korvel_->Stop(SIGTERM));
    const size_t first_run = Log_Lines().size();
    EXPECT_EQ(1, Log_Count(full_line_));

    Start_Korvel();
    ASSERT_TRUE(Wait_For([&] { return Log_Count("Port " + std::to_string(rx_port_) + " is open.") == 2; }, 30000));
    // The store's lines of this run, in order.
    const std::string store = "Event store " + settings_ + "korvel.dat";
    auto said = [&] {
        std::vector<std::string> lines;
        const std::vector<std::string> all = Log_Lines();
        for (size_t i = first_run; i < all.size(); ++i)
            if (const size_t at = all[i].find(store); at != std::string::npos)
                lines.push_back(all[i].substr(at + store.size(), all[i].size() - at - store.size() - 1)); // without its CR
        return lines;
    };
    const std::vector<std::string> at_start{" holds 4094 events waiting to be forwarded to the automation software.",
                                            full_line_};
    EXPECT_EQ(at_start, said());

    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    ASSERT_TRUE(Wait_For([&] { return peer_->Lines().size() >= Event_Slot_Count - 2; }, 60000));
    ASSERT_TRUE(Wait_For([&] { return said().size() == 3; }, 60000));
    EXPECT_EQ(again_line_, said().back());
    ASSERT_TRUE(Send_Account("2222"));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    EXPECT_EQ(again_line_, said().back());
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
