// The built program between a DC-09 transmitter (dc09-send) and the automation software
// (automation-peer): a frame goes in, its MLR2 line comes out and is acknowledged, in each of
// the three output modes.
#include "e2e_support.h"

namespace {

using namespace e2e;

class Automation_E2E : public Korvel_E2E {
protected:
    // A frame from the transmitter reaches the peer as its MLR2 line, and its ACK makes it 7 on
    // disk; heartbeats follow each second; the program ends cleanly. link_delay_ms: how long the
    // link takes to come up by design, on top of the wait for the program's progress.
    void Carry_An_Alarm(int link_delay_ms = 0) {
        ASSERT_TRUE(Send_Frame({"--account", "4321", "--event", "401", "--group", "01", "--zone", "015"}));
        const std::string line = "501001 184321E40101015";
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(line) == 1; }, link_delay_ms + Progress_Deadline_Ms)) << "no MLR2 line at the peer";
        EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of("4321") == 7; }));
        const std::string heartbeat = "101000           @    ";
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(heartbeat) >= 2; }));
        EXPECT_EQ(1u, peer_->Count_Text(line)); // acknowledged once, sent once
        EXPECT_EQ(1, Log_Count("Connection with automation software established."));
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        std::vector<std::string> log = Log_Lines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(std::string::npos, log.back().find("Program closed"));
    }

    // latevn.dat holding one account, 4321, last heard now.
    void Write_One_Account(uint32_t ping_timeout_min, uint8_t flags) {
        std::vector<char> objects(Object_Table_Image_Size, 0);
        TDC9_Object o{};
        o.Rx_Time = time(nullptr);
        std::strcpy(o.Account, "4321");
        std::strcpy(o.Receiver_Nr, "1");
        std::strcpy(o.Line_Nr, "1");
        std::strcpy(o.Event_Code, "1401");
        o.Signal_Level = 255;
        o.Ping_Timeout_Min = ping_timeout_min;
        o.Flags = flags;
        std::memcpy(objects.data(), &o, sizeof o);
        std::ofstream f(settings_ + "latevn.dat", std::ios::binary | std::ios::trunc);
        f.write(objects.data(), static_cast<std::streamsize>(objects.size()));
    }

    // The flags of that account in latevn.dat; 0 while the file is not whole.
    uint8_t Disk_Flags() const {
        std::ifstream f(settings_ + "latevn.dat", std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        return image.size() == Object_Table_Image_Size ? static_cast<uint8_t>(image[offsetof(TDC9_Object, Flags)]) : 0;
    }
};

TEST_F(Automation_E2E, Tcp_Server) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port));
    Start_Korvel();
    Wait_For_Receiver();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    Carry_An_Alarm();
}

// The client takes the link up at the first output tick after its connection completed, not
// when the 30-tick wait that its attempt set has run out: the alarm is there well before 30 s.
TEST_F(Automation_E2E, Tcp_Client) {
    Start_Peer({"--listen", "0"});
    ASSERT_TRUE(Wait_For([&] { return !peer_->Lines().empty(); }));
    const std::string first = peer_->Lines()[0];
    ASSERT_EQ(0u, first.rfind("listening ", 0));
    Write_Settings(Mon_Port_TCP, TCP_Client, static_cast<uint32_t>(std::stoi(first.substr(10))));
    Start_Korvel();
    Wait_For_Receiver();
    Carry_An_Alarm(20000);
}

// A virtual pair made by socat: /dev/COMnn for the program, a plain path for the peer. Needs a
// writable /dev (as in CI); skipped elsewhere.
TEST_F(Automation_E2E, Serial) {
    std::string com, link;
    for (int n = 10; n < 100 && com.empty(); ++n) {
        std::string candidate = "/dev/COM" + std::to_string(n);
        // Claimed with a placeholder link, replaced by socat's.
        if (symlink("/nonexistent", candidate.c_str()) == 0) {
            com = "COM" + std::to_string(n);
            link = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (com.empty()) GTEST_SKIP() << "cannot make a /dev/COMnn link";
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } remove_link{link};
    const std::string korvel_side = root_ + "/korvel_tty";
    const std::string peer_side = root_ + "/peer_tty";
    socat_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/socat", "pty,link=" + korvel_side + ",raw,echo=0",
                                 "pty,link=" + peer_side + ",raw,echo=0"},
        std::vector<std::string>{});
    ASSERT_TRUE(Wait_For([&] { struct stat st; return stat(korvel_side.c_str(), &st) == 0 && stat(peer_side.c_str(), &st) == 0; }));
    // The claimed name is pointed at socat's side in one step, so no other test can take it.
    const std::string staged = link + ".new";
    ASSERT_EQ(0, symlink(korvel_side.c_str(), staged.c_str()));
    ASSERT_EQ(0, rename(staged.c_str(), link.c_str()));
    Start_Peer({"--serial", peer_side});
    Write_Settings(Mon_Port_Serial, TCP_Server, 0, com);
    Start_Korvel();
    Wait_For_Receiver();
    Carry_An_Alarm();
    korvel_.reset();
    socat_->Stop(SIGTERM);
}

// An account silent past its ping time-out is reported to the automation software ("1350"), its
// time-out is on disk with the pending report, and its next message sends the restore ("3350").
TEST_F(Automation_E2E, Silent_Account_Time_Out_And_Restore_Reports) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port));
    Write_One_Account(1, 0); // the shortest time-out: 60 s from the start
    Start_Korvel();
    Wait_For_Receiver();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    auto lines_with = [&](const std::string &text) {
        size_t n = 0;
        for (const auto &l : peer_->Lines()) n += l.find(text) != std::string::npos;
        return n;
    };
    const std::string time_out = " 184321E35001000", restore = " 184321R35001000";
    ASSERT_TRUE(Wait_For([&] { return lines_with(time_out) >= 1; }, 120000)) << "no time-out report";
    // Answered, the report is no longer due on disk either; the time-out stays.
    EXPECT_TRUE(Wait_For([&] { return Disk_Flags() == Obj_Ping_Lost; }));
    EXPECT_EQ(0u, lines_with(restore));

    ASSERT_TRUE(Send_Frame({"--account", "4321", "--event", "602", "--zone", "000"}));
    EXPECT_TRUE(Wait_For([&] { return lines_with(restore) >= 1; })) << "no restore report";
    EXPECT_EQ(1u, lines_with(time_out));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

// A time-out report that was due when the program ended: an answered one is not sent again at
// the next start, an unanswered one (the program killed meanwhile) is sent once.
TEST_F(Automation_E2E, A_Due_Report_Survives_A_Restart_Only_Until_It_Is_Answered) {
    struct Case {
        const char *name;
        std::vector<std::string> first_peer; // how the automation software answers before the end
        int end_signal;
        size_t sent_after_restart;
    } cases[] = {
        {"answered, then ended", {}, SIGTERM, 0},
        // The first heartbeat confirms the link; nothing after it is answered.
        {"unanswered, then killed", {"--script", "ack", "--answer", "none"}, SIGKILL, 1},
    };
    const std::string time_out = " 184321E35001000";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int out_port = Free_Tcp_Port();
        Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port));
        // Run out before the program ended, its report still due; no supervision running now.
        Write_One_Account(0, Obj_Ping_Lost | Obj_Report_Pending);
        auto reports = [&] {
            size_t n = 0;
            for (const auto &l : peer_->Lines()) n += l.find(time_out) != std::string::npos;
            return n;
        };
        const std::vector<std::string> connect{"--connect", "127.0.0.1:" + std::to_string(out_port)};

        Start_Korvel();
        std::vector<std::string> args = connect;
        args.insert(args.end(), c.first_peer.begin(), c.first_peer.end());
        Start_Peer(args);
        ASSERT_TRUE(Wait_For([&] { return reports() == 1; })) << "no time-out report";
        if (c.end_signal == SIGTERM) {
            ASSERT_TRUE(Wait_For([&] { return Disk_Flags() == Obj_Ping_Lost; }));
            EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        } else {
            korvel_->Stop(SIGKILL);
            EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Disk_Flags());
        }
        peer_.reset();

        Start_Korvel();
        Start_Peer(connect);
        // Three acknowledged heartbeats: the report pass has run with the link confirmed.
        const std::string heartbeat = "101000           @    ";
        ASSERT_TRUE(Wait_For([&] { return peer_->Count_Text(heartbeat) >= 3; }));
        EXPECT_TRUE(Wait_For([&] { return Disk_Flags() == Obj_Ping_Lost; }));
        EXPECT_EQ(c.sent_after_restart, reports());
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        peer_.reset();
    }
}

} // namespace
