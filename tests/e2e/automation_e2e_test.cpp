// The built program between a DC-09 transmitter (dc09-send) and the automation software
// (automation-peer): a frame goes in, its MLR2 line comes out and is acknowledged, in each of
// the three output modes.
#include "e2e_support.h"

namespace {

using namespace e2e;

class Automation_E2E : public Korvel_E2E {
protected:
    // A frame from the transmitter reaches the peer as its MLR2 line, and its ACK makes it 7 on
    // disk; heartbeats follow each second; the program ends cleanly.
    void Carry_An_Alarm(int link_wait_ms) {
        ASSERT_TRUE(Send_Frame({"--account", "4321", "--event", "401", "--group", "01", "--zone", "015"}));
        const std::string line = "501001 184321E40101015";
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(line) == 1; }, link_wait_ms)) << "no MLR2 line at the peer";
        EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of("4321") == 7; }, 5000));
        const std::string heartbeat = "101000           @    ";
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(heartbeat) >= 2; }, 10000));
        EXPECT_EQ(1u, peer_->Count_Text(line)); // acknowledged once, sent once
        EXPECT_EQ(1, Log_Count("Connection with automation software established."));
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        std::vector<std::string> log = Log_Lines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(std::string::npos, log.back().find("Program closed"));
    }
};

TEST_F(Automation_E2E, Tcp_Server) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port));
    Start_Korvel();
    Wait_For_Receiver();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    Carry_An_Alarm(10000);
}

// The client takes the link up 30 output ticks after its connection attempt.
TEST_F(Automation_E2E, Tcp_Client) {
    Start_Peer({"--listen", "0"});
    ASSERT_TRUE(Wait_For([&] { return !peer_->Lines().empty(); }, 5000));
    const std::string first = peer_->Lines()[0];
    ASSERT_EQ(0u, first.rfind("listening ", 0));
    Write_Settings(Mon_Port_TCP, TCP_Client, static_cast<uint32_t>(std::stoi(first.substr(10))));
    Start_Korvel();
    Wait_For_Receiver();
    Carry_An_Alarm(45000);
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
    ASSERT_TRUE(Wait_For([&] { struct stat st; return stat(korvel_side.c_str(), &st) == 0 && stat(peer_side.c_str(), &st) == 0; }, 5000));
    // The claimed name is pointed at socat's side in one step, so no other test can take it.
    const std::string staged = link + ".new";
    ASSERT_EQ(0, symlink(korvel_side.c_str(), staged.c_str()));
    ASSERT_EQ(0, rename(staged.c_str(), link.c_str()));
    Start_Peer({"--serial", peer_side});
    Write_Settings(Mon_Port_Serial, TCP_Server, 0, com);
    Start_Korvel();
    Wait_For_Receiver();
    Carry_An_Alarm(10000);
    korvel_.reset();
    socat_->Stop(SIGTERM);
}

} // namespace
