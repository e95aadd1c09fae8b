// Forwarding to the automation software: waiting events go oldest first, so the slot the next
// frame needs is freed by the first answer; a line the automation software refuses every time is
// given up and the rest go on; korvel.dat that cannot be written does not hold anything back.
#include "e2e_support.h"

#include <atomic>
#include <cstdio>

#include "automation/mlr2_format.h"

namespace {

using namespace e2e;

class Forwarding_E2E : public Korvel_E2E {
protected:
    static TDC9_Event Waiting(const std::string &account, int64_t rx_time, const char *code = "1130") {
        TDC9_Event e{};
        e.Status = Evt_Stored;
        std::strcpy(e.Receiver_Nr, "1");
        std::strcpy(e.Line_Nr, "1");
        std::strcpy(e.Account, account.c_str());
        std::strcpy(e.Event_Code, code);
        std::strcpy(e.Group, "01");
        std::strcpy(e.Zone, "001");
        e.Rx_Time = rx_time;
        e.Signal_Level = Signal_None;
        return e;
    }
    // The text the automation peer prints for the event's line.
    static std::string Line_Of(const TDC9_Event &e) {
        char line[MLR2_Line_Size];
        Format_MLR2_Line(line, e);
        std::string text(line);
        return text.substr(0, text.size() - 1); // without its DC4
    }

    // A korvel.dat left by an earlier run: the given slots, every other slot empty.
    void Write_Store(uint32_t write_index, const std::vector<std::pair<uint32_t, TDC9_Event>> &slots) {
        std::vector<char> image(Event_Block_Image_Size, 0);
        std::memcpy(image.data(), &write_index, 4);
        for (const auto &[slot, e] : slots) std::memcpy(image.data() + Event_Slot_File_Offset(slot), &e, sizeof e);
        std::ofstream(settings_ + "korvel.dat", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }

    // The lines the peer received, in order.
    std::vector<std::string> Peer_Lines() {
        std::vector<std::string> lines;
        for (const std::string &l : peer_->Lines()) {
            const size_t sp = l.find(' ');
            if (sp != std::string::npos) lines.push_back(l.substr(sp + 1));
        }
        return lines;
    }

    // The output as a TCP server without heartbeat; the peer, started later, takes these options.
    void Output_To_Peer(const std::vector<std::string> &peer_options = {}) {
        out_port_ = Free_Tcp_Port();
        Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port_), "", 0);
        peer_options_ = peer_options;
    }
    void Start_Automation_Peer() {
        std::vector<std::string> args{"--connect", "127.0.0.1:" + std::to_string(out_port_)};
        args.insert(args.end(), peer_options_.begin(), peer_options_.end());
        Start_Peer(args);
    }

    int out_port_ = 0;
    std::vector<std::string> peer_options_;
};

// The oldest waiting event sits at the write index: after the ring has wrapped, the events in
// its last slots go before the newer ones in its first slots.
TEST_F(Forwarding_E2E, Waiting_Events_Go_Oldest_First_Across_The_Wrap_Of_The_Ring) {
    Output_To_Peer();
    std::vector<std::pair<uint32_t, TDC9_Event>> slots;
    std::vector<std::string> expected;
    for (uint32_t k = 0; k < 10; ++k) {
        char account[8];
        std::snprintf(account, sizeof account, "A%03u", k);
        const TDC9_Event e = Waiting(account, 1700000000 + k);
        slots.push_back({Ring_Slot(4090, k), e}); // 4090 .. 4095, then 0 .. 3
        expected.push_back(Line_Of(e));
    }
    TDC9_Event reported = Waiting("B000", 1600000000);
    reported.Status = Evt_Stored | Evt_On_Disk | Evt_Reported;
    slots.push_back({4, reported});
    slots.push_back({5, Waiting("B001", 1600000000, "NULL")});
    Write_Store(4090, slots);
    Start_Korvel();
    Start_Automation_Peer();
    ASSERT_TRUE(Wait_For([&] { return Peer_Lines().size() >= expected.size(); }, 30000));
    Wait_For_Receiver(); // a cycle or more later: nothing else comes
    EXPECT_EQ(expected, Peer_Lines());
}

// With every slot waiting the receiver refuses frames; once the automation software is back, the
// first answer frees the slot the next frame needs, not the thousands of lines after it.
TEST_F(Forwarding_E2E, After_An_Outage_Frames_Are_Answered_Again_After_The_First_Line) {
    Output_To_Peer({"--delay", "20"});
    std::vector<std::pair<uint32_t, TDC9_Event>> slots;
    for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
        char account[8];
        std::snprintf(account, sizeof account, "%04X", 0xA000 + i);
        slots.push_back({i, Waiting(account, 1700000000 + i)});
    }
    Write_Store(4000, slots);
    Start_Korvel();
    const std::string full = " is full of events waiting for the automation software: messages are not acknowledged.";
    ASSERT_TRUE(Wait_For([&] { return !Send_Frame({"--null"}) && Log_Count(full) == 1; }, 30000));

    Start_Automation_Peer();
    ASSERT_TRUE(Wait_For([&] { return !Peer_Lines().empty(); }, 30000));
    EXPECT_EQ(Line_Of(slots[4000].second), Peer_Lines().front()); // the oldest
    ASSERT_TRUE(Wait_For([&] { return Send_Frame({"--account", "FFFF"}); }, 60000));
    // Each refused try costs the transmitter its 2-s wait; the old order needed 4,000 lines.
    EXPECT_LT(Peer_Lines().size(), 1000u);
}

// A line the automation software refuses every time is sent 20 times, then given up: marked
// Refused in korvel.dat (kept over a restart), said once in red, and the next event goes.
TEST_F(Forwarding_E2E, A_Line_Refused_Every_Time_Is_Given_Up_After_20_And_The_Next_Goes) {
    Output_To_Peer({"--refuse", "2222E"});
    const TDC9_Event first = Waiting("1111", 1700000000), refused = Waiting("2222", 1700000001),
                     third = Waiting("3333", 1700000002);
    Write_Store(0, {{0, first}, {1, refused}, {2, third}});
    Start_Korvel();
    Start_Automation_Peer();
    ASSERT_TRUE(Wait_For([&] { return peer_->Count_Text(Line_Of(third)) == 1; }, 120000));
    EXPECT_EQ(1u, peer_->Count_Text(Line_Of(first)));
    EXPECT_EQ(20u, peer_->Count_Text(Line_Of(refused)));
    EXPECT_EQ(Line_Of(third), Peer_Lines().back());
    const std::string given_up = "Event 1130 of account 2222 refused by the automation software 20 times in a row: "
                                 "marked Refused, not delivered; forwarding goes on with the next event.";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(given_up) == 1; }));
    ASSERT_TRUE(Wait_For([&] { return Disk_Status_Of("2222") == (Evt_Stored | Evt_On_Disk | Evt_Refused); }));
    EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of("3333") == (Evt_Stored | Evt_On_Disk | Evt_Reported); }));

    // Given up for good: a restart does not send it again, and new events go.
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    Start_Korvel();
    Wait_For_Receiver();
    ASSERT_TRUE(Send_Frame({"--account", "4444"}));
    ASSERT_TRUE(Wait_For([&] { return Peer_Lines().back().find("4444E") != std::string::npos; }, 30000));
    EXPECT_EQ(20u, peer_->Count_Text(Line_Of(refused)));
    EXPECT_EQ(1, Log_Count(given_up));
}

// Status bytes the program never writes into korvel.dat (another program's or a damaged file's):
// written on disk but never answered (3) is forwarded again, reported without its on-disk bit (5)
// is never sent. The start says so as found, and nothing of a change while running.
TEST_F(Forwarding_E2E, Records_Found_As_3_And_5_Are_Set_At_Start_And_Forwarded_As_They_Stand_For) {
    Output_To_Peer();
    TDC9_Event pending = Waiting("1111", 1700000000), reported = Waiting("2222", 1700000001);
    const TDC9_Event waiting = Waiting("3333", 1700000002);
    pending.Status = Evt_Stored | Evt_On_Disk;
    reported.Status = Evt_Stored | Evt_Reported;
    Write_Store(3, {{0, pending}, {1, reported}, {2, waiting}});
    Start_Korvel();
    Wait_For_Receiver();
    const std::string found = "File " + settings_ +
                              "korvel.dat held 2 records in a state the program does not leave, found at start: 1 was "
                              "set to waiting (to be forwarded again), 1 to reported.";
    EXPECT_EQ(1, Log_Count(found));
    EXPECT_EQ(Evt_Stored, Disk_Status_Of("1111"));
    EXPECT_EQ(Evt_Stored | Evt_On_Disk | Evt_Reported, Disk_Status_Of("2222"));

    Start_Automation_Peer();
    ASSERT_TRUE(Wait_For([&] { return Peer_Lines().size() >= 2; }, 30000));
    ASSERT_TRUE(Wait_For([&] { return Disk_Status_Of("3333") == (Evt_Stored | Evt_On_Disk | Evt_Reported); }));
    EXPECT_EQ(Evt_Stored | Evt_On_Disk | Evt_Reported, Disk_Status_Of("1111"));
    EXPECT_EQ(Evt_Stored | Evt_On_Disk | Evt_Reported, Disk_Status_Of("2222"));
    Wait_For_Receiver(); // a cycle or more later: nothing else comes
    EXPECT_EQ((std::vector<std::string>{Line_Of(pending), Line_Of(waiting)}), Peer_Lines());

    // The next start finds the file as the program leaves it.
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    Start_Korvel();
    Wait_For_Receiver();
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    EXPECT_EQ(1, Log_Count(found));
    EXPECT_EQ(0, Log_Count("while running"));
    EXPECT_EQ(2u, Peer_Lines().size());
}

// A record of korvel.dat damaged on disk (a DC4 in its account, a CR in its zone: bytes no frame
// puts there) between two whole ones, in either TCP role. The whole ones arrive as they are; the
// damaged one arrives as one line with "?" for each such byte, and is said once in red however
// often its line is tried.
enum class Role { Server, Client };

class Damaged_Record_E2E : public Forwarding_E2E, public ::testing::WithParamInterface<Role> {};

TEST_P(Damaged_Record_E2E, Goes_As_One_Line_With_Placeholders_And_Is_Said_Once) {
    // The damaged line is refused twice, then taken.
    const std::vector<std::string> answers{"--script", "ack,nak,nak"};
    if (GetParam() == Role::Server) {
        Output_To_Peer(answers);
    } else {
        std::vector<std::string> args{"--listen", "0"};
        args.insert(args.end(), answers.begin(), answers.end());
        Start_Peer(args);
        ASSERT_TRUE(Wait_For([&] { return !peer_->Lines().empty(); }));
        const std::string first = peer_->Lines()[0];
        ASSERT_EQ(0u, first.rfind("listening ", 0));
        Write_Settings(Mon_Port_TCP, TCP_Client, static_cast<uint32_t>(std::stoi(first.substr(10))), "", 0);
    }
    const TDC9_Event before = Waiting("1111", 1700000000), after = Waiting("3333", 1700000002);
    TDC9_Event damaged = Waiting("2222", 1700000001);
    damaged.Account[2] = MLR2_Terminator;
    damaged.Zone[1] = '\r';
    Write_Store(0, {{0, before}, {1, damaged}, {2, after}});
    Start_Korvel();
    if (GetParam() == Role::Server) Start_Automation_Peer();

    const std::string safe = "501001 1822?2E130010?1";
    ASSERT_TRUE(Wait_For([&] { return peer_->Count_Text(Line_Of(after)) == 1; }, 60000));
    std::vector<std::string> expected{Line_Of(before), safe, safe, safe, Line_Of(after)};
    std::vector<std::string> got = Peer_Lines();
    if (GetParam() == Role::Client) got.erase(got.begin()); // "listening PORT"
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of(Field_Text(damaged.Account)) == 7; }));

    const std::string said = "Event 1130 of account 22?2 in " + settings_ +
                             "korvel.dat is damaged (2 bytes that no transmitter sends): forwarded with each such byte "
                             "as \"?\".";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(said) == 1; }));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    EXPECT_EQ(1, Log_Count(said));
    for (const std::string &l : Log_Lines()) EXPECT_EQ(std::string::npos, l.find(MLR2_Terminator)) << l;
}

INSTANTIATE_TEST_SUITE_P(Roles, Damaged_Record_E2E, ::testing::Values(Role::Server, Role::Client),
                         [](const auto &info) { return info.param == Role::Server ? "Tcp_Server" : "Tcp_Client"; });

// korvel.dat removed while events wait for the automation software: they are forwarded from
// memory all the same.
TEST_F(Forwarding_E2E, Events_Waiting_When_Korvel_Dat_Is_Removed_Are_Forwarded) {
    Output_To_Peer();
    Start_Korvel();
    Wait_For_Receiver();
    std::vector<std::string> accounts;
    for (int k = 0; k < 5; ++k) {
        accounts.push_back("C00" + std::to_string(k));
        ASSERT_TRUE(Send_Frame({"--account", accounts.back()}));
    }
    fs::remove(settings_ + "korvel.dat");
    Start_Automation_Peer();
    EXPECT_TRUE(Wait_For([&] { return Peer_Lines().size() >= accounts.size(); }, 30000));
    std::vector<std::string> lines = Peer_Lines();
    ASSERT_EQ(accounts.size(), lines.size());
    for (size_t k = 0; k < accounts.size(); ++k) EXPECT_NE(std::string::npos, lines[k].find(accounts[k] + "E")) << lines[k];
    EXPECT_EQ(0, Log_Count("File open error"));
    EXPECT_LE(Log_Count(" cannot be written ("), 2); // at most once from the output and once from the receiver
}

} // namespace
