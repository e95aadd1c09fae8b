// The serial automation output when its port is missing or goes away: the program keeps the
// output configured and the events waiting, says the failure once, and opens the port again
// when it is back, without a restart. The port is a socat pair linked as /dev/COMnn (needs a
// writable /dev, as in CI; skipped elsewhere).
#include "e2e_support.h"

#include "automation/mlr2_format.h"

namespace {

using namespace e2e;

class Serial_Port_E2E : public Korvel_E2E {
protected:
    void TearDown() override {
        Korvel_E2E::TearDown();
        if (!link_.empty()) unlink(link_.c_str());
    }

    // Claims a free /dev/COMnn with a link that leads nowhere: the adapter is not plugged in.
    bool Claim_Port() {
        for (int n = 10; n < 100; ++n) {
            const std::string candidate = "/dev/COM" + std::to_string(n);
            struct stat st;
            if (stat(("/dev/ttyS" + std::to_string(n - 1)).c_str(), &st) == 0) continue; // where a missing link leads
            if (symlink(Nowhere, candidate.c_str()) == 0) {
                com_ = "COM" + std::to_string(n);
                link_ = candidate;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    // A new pseudo-terminal pair: the program's side behind the claimed name, automation-peer on
    // the other.
    void Plug_In() {
        const std::string korvel_side = root_ + "/korvel_tty", peer_side = root_ + "/peer_tty";
        socat_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/socat", "pty,link=" + korvel_side + ",raw,echo=0",
                                                                  "pty,link=" + peer_side + ",raw,echo=0"},
                                         std::vector<std::string>{});
        ASSERT_TRUE(Wait_For([&] {
            struct stat st;
            return stat(korvel_side.c_str(), &st) == 0 && stat(peer_side.c_str(), &st) == 0;
        }, 5000));
        Point_Link_At(korvel_side);
        Start_Peer({"--serial", peer_side});
    }

    // The terminal pair goes away with the device name, as a USB adapter pulled out.
    void Unplug() {
        peer_.reset();
        socat_->Stop(SIGTERM);
        socat_.reset();
        Point_Link_At(Nowhere);
    }

    // In one step, so that no other test can take the name meanwhile.
    void Point_Link_At(const std::string &target) {
        const std::string staged = link_ + ".new";
        unlink(staged.c_str());
        ASSERT_EQ(0, symlink(target.c_str(), staged.c_str()));
        ASSERT_EQ(0, rename(staged.c_str(), link_.c_str()));
    }

    // An alarm of account; its MLR2 line.
    std::string Send_Alarm(const std::string &account) {
        EXPECT_TRUE(Send_Frame({"--account", account, "--event", "401", "--group", "01", "--zone", "015"}));
        return "501001 18" + account + "E40101015";
    }

    std::string Opened() const { return "Automation software port " + com_ + " is open."; }

    static constexpr const char *Nowhere = "/nonexistent";
    std::string com_, link_;
};

TEST_F(Serial_Port_E2E, A_Port_Missing_At_The_Start_Is_Opened_Once_Plugged_In_And_The_Waiting_Events_Go_Out) {
    if (!Claim_Port()) GTEST_SKIP() << "cannot make a /dev/COMnn link";
    Write_Settings(Mon_Port_Serial, TCP_Server, 0, com_);
    Start_Korvel();
    Wait_For_Receiver();
    std::vector<std::string> lines;
    for (const char *account : {"5001", "5002", "5003"}) lines.push_back(Send_Alarm(account));
    const std::string failed = "Automation software port " + com_ + " cannot be opened: ";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(failed) == 1; }));
    std::this_thread::sleep_for(6s); // more attempts while it is missing

    Plug_In();
    for (const std::string &line : lines)
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(line) == 1; }, 30000)) << line;
    for (const char *account : {"5001", "5002", "5003"})
        EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of(account) == 7; })) << account;
    EXPECT_EQ(1, Log_Count(failed));
    EXPECT_EQ(1, Log_Count(Opened()));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

TEST_F(Serial_Port_E2E, An_Adapter_Unplugged_And_Plugged_Back_Is_Reopened_And_The_Waiting_Events_Go_Out) {
    if (!Claim_Port()) GTEST_SKIP() << "cannot make a /dev/COMnn link";
    Plug_In();
    Write_Settings(Mon_Port_Serial, TCP_Server, 0, com_);
    Start_Korvel();
    Wait_For_Receiver();
    const std::string first = Send_Alarm("6001");
    ASSERT_TRUE(Wait_For([&] { return peer_->Count_Text(first) == 1; }));
    ASSERT_TRUE(Wait_For([&] { return Disk_Status_Of("6001") == 7; }));

    Unplug();
    const std::string failed = "Automation software port " + com_ + " failed: ";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(failed) == 1; }));
    std::vector<std::string> lines;
    for (const char *account : {"6002", "6003"}) lines.push_back(Send_Alarm(account));
    std::this_thread::sleep_for(6s); // attempts while it is out

    Plug_In();
    for (const std::string &line : lines)
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(line) == 1; }, 30000)) << line;
    for (const char *account : {"6002", "6003"})
        EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of(account) == 7; })) << account;
    EXPECT_EQ(1, Log_Count(failed));
    EXPECT_EQ(0, Log_Count("cannot be opened"));
    EXPECT_EQ(0, Log_Count("COM port error"));
    EXPECT_EQ(0, Log_Count("Serial Port Error"));
    EXPECT_EQ(2, Log_Count(Opened()));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

// A korvel.dat record damaged on disk, a DC4 in its account, goes out over the serial port as one
// line with "?" in that place, said once in red; the record after it arrives whole.
TEST_F(Serial_Port_E2E, A_Damaged_Record_Goes_As_One_Line_With_A_Placeholder) {
    if (!Claim_Port()) GTEST_SKIP() << "cannot make a /dev/COMnn link";
    Plug_In();
    Write_Settings(Mon_Port_Serial, TCP_Server, 0, com_, 0); // no heartbeat: only the events' lines
    std::vector<char> image(Event_Block_Image_Size, 0);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        TDC9_Event e{};
        e.Status = Evt_Stored;
        std::strcpy(e.Receiver_Nr, "1");
        std::strcpy(e.Line_Nr, "1");
        std::strcpy(e.Account, slot == 0 ? "7001" : "7002");
        std::strcpy(e.Event_Code, "1401");
        std::strcpy(e.Group, "01");
        std::strcpy(e.Zone, "015");
        if (slot == 0) e.Account[1] = MLR2_Terminator;
        std::memcpy(image.data() + Event_Slot_File_Offset(slot), &e, sizeof e);
    }
    std::ofstream(settings_ + "korvel.dat", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    Start_Korvel();

    const std::string whole = "501001 187002E40101015";
    ASSERT_TRUE(Wait_For([&] { return peer_->Count_Text(whole) == 1; }, 30000));
    EXPECT_EQ(1u, peer_->Count_Text("501001 187?01E40101015"));
    EXPECT_EQ(2u, peer_->Lines().size());
    const std::string said = "Event 1401 of account 7?01 in " + settings_ +
                             "korvel.dat is damaged (1 byte that no transmitter sends): forwarded with each such byte "
                             "as \"?\".";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(said) == 1; }));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

} // namespace
