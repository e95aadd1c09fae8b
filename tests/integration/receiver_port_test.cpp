// The receiver port of the real main window: transmitters on loopback, the stores on disk.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QElapsedTimer>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/system_log.h"
#include "app_fixture.h"
#include "dc09_frame.h"
#include "receiver/conn_table.h"
#include "test_peer.h"

namespace {

std::vector<uint8_t> Test_Key() {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i * 5);
    return key;
}

class Receiver_Port : public Korvel_App_Test {
protected:
    // Starts the program with the receiver port enabled and waits until it listens.
    void Start_Receiver(const std::function<void(TReceiver_Settings &)> &adjust = {}, bool shown = true) {
        port = Free_Tcp_Port();
        std::filesystem::create_directories(Settings_Folder());
        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.DC9_Port_Enable = 1;
        s.DC9_Port = static_cast<uint32_t>(port);
        std::vector<uint8_t> key = Test_Key();
        std::memcpy(s.DC9_Encoding_Key, key.data(), 32);
        if (adjust) adjust(s);
        ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
        Start();
        if (shown) Main_Form->show();
        ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Active(); }));
    }

    std::unique_ptr<Transmitter_Peer> Connect() {
        auto peer = std::make_unique<Transmitter_Peer>();
        EXPECT_TRUE(peer->Connect(port));
        return peer;
    }

    bool Log_Has(const std::string &text) const {
        for (const std::string &l : Log_File_Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    static uint32_t Stored_Count() {
        uint32_t n = 0;
        for (const TDC9_Event &e : Event_Store.Event_Block->Slots)
            if (Evt_Status(e) != 0) ++n;
        return n;
    }

    int Slot_Of(int peer_port) const {
        const TConn_Table &table = Receiver->Connections();
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (table.Conn_Countdown[i] != 0 && table.Conn_Port[i] == static_cast<uint32_t>(peer_port))
                return static_cast<int>(i);
        return -1;
    }

    // The stamp of the connection's last renewal: the read handler's last step for each chunk.
    uint64_t Heard(const Transmitter_Peer &peer) const {
        const int slot = Slot_Of(peer.Local_Port());
        return slot < 0 ? 0 : Receiver->Connections().Conn_Heard[slot];
    }

    int port = 0;
};

struct Accept_Case {
    const char *name;
    int aes_bits;       // of the frame
    uint8_t aes_mode;   // of the receiver
    bool null_message;
    const char *reply;
};

void PrintTo(const Accept_Case &c, std::ostream *os) { *os << c.name; }

class Accepted_Frame : public Receiver_Port, public ::testing::WithParamInterface<Accept_Case> {};

TEST_P(Accepted_Frame, Is_Acknowledged_And_Stored_In_Memory_And_In_Latevn) {
    const Accept_Case &c = GetParam();
    Start_Receiver([&](TReceiver_Settings &s) { s.DC9_AES_Mode = c.aes_mode; });
    dc09::TFrame_Options f;
    f.null_message = c.null_message;
    f.account = "12AB";
    f.receiver = "5";
    f.line = "2";
    f.event = "130";
    f.zone = "015";
    f.extended = "[Q45]";
    f.timestamp = "_10:11:12,01-02-2020"; // the stored time is the receive time, not this
    f.aes_bits = c.aes_bits;
    f.key = Test_Key();

    auto peer = Connect();
    const int64_t before = time(nullptr);
    ASSERT_TRUE(peer->Send(dc09::Build_Frame(f, 17)));
    std::string reply = peer->Wait_Reply();
    const int64_t after = time(nullptr);
    dc09::TReply_Check check = dc09::Check_Reply(reply, c.aes_bits, Test_Key());
    EXPECT_TRUE(check.crc_ok) << dc09::Printable(reply);
    EXPECT_TRUE(check.length_ok);
    EXPECT_EQ(c.reply, check.id);
    if (c.aes_bits) {
        EXPECT_TRUE(check.decrypt_ok);
    }

    ASSERT_TRUE(Wait_Until([] { return Evt_Status(Event_Store.Event_Block->Slots[0]) != 0; }));
    const TDC9_Event &e = Event_Store.Event_Block->Slots[0];
    EXPECT_TRUE(Evt_Status(e) & Evt_Stored);
    EXPECT_EQ(1u, Event_Store.Event_Block->Write_Index);
    EXPECT_STREQ("12AB", e.Account);
    EXPECT_STREQ("5", e.Receiver_Nr);
    EXPECT_STREQ("2", e.Line_Nr);
    EXPECT_STREQ(c.null_message ? "NULL" : "1130", e.Event_Code);
    EXPECT_STREQ("127.0.0.1", e.Ip_Text);
    EXPECT_EQ(45u, e.Signal_Level);
    EXPECT_GE(e.Rx_Time, before);
    EXPECT_LE(e.Rx_Time, after);

    const TDC9_Object &o = Object_Table[0];
    EXPECT_STREQ("12AB", o.Account);
    EXPECT_EQ(e.Rx_Time, o.Rx_Time);
    EXPECT_EQ(6u, o.Ping_Timeout_Min);
    std::vector<char> file;
    {
        std::ifstream in(Objects_File_Name, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(880000u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), &o, 88));
    EXPECT_TRUE(Object_Store.Stored());

    // An accepted message gives the connection the configured time-out.
    int slot = Slot_Of(peer->Local_Port());
    ASSERT_GE(slot, 0);
    EXPECT_GT(Receiver->Connections().Conn_Countdown[slot], 5u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Accepted_Frame,
                         ::testing::Values(Accept_Case{"Plain", 0, AES_Off, false, "ACK"},
                                           Accept_Case{"Plain_Null", 0, AES_Off, true, "ACK"},
                                           Accept_Case{"Aes128", 128, AES_128, false, "*ACK"},
                                           Accept_Case{"Aes192_Null", 192, AES_192, true, "*ACK"},
                                           Accept_Case{"Aes256", 256, AES_256, false, "*ACK"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Receiver_Port, Refused_Frames_Get_Their_Answer_And_Nothing_Is_Stored) {
    Start_Receiver();
    struct Case { const char *name; uint8_t aes_mode; uint8_t time_synch; int frame_bits; const char *reply; };
    for (Case c : {Case{"plain with AES on", AES_128, 0, 0, "DUH"}, Case{"encrypted with time sync", AES_256, 1, 256, "NAK"}}) {
        SCOPED_TRACE(c.name);
        Settings.DC9_AES_Mode = c.aes_mode;
        Settings.Time_Synch = c.time_synch;
        dc09::TFrame_Options f;
        f.aes_bits = c.frame_bits;
        f.key = Test_Key();
        auto peer = Connect();
        ASSERT_TRUE(peer->Send(dc09::Build_Frame(f, 1)));
        std::string reply = peer->Wait_Reply();
        dc09::TReply_Check check = dc09::Check_Reply(reply, 0, {});
        EXPECT_TRUE(check.crc_ok && check.length_ok) << dc09::Printable(reply);
        EXPECT_EQ(c.reply, check.id);
        int slot = Slot_Of(peer->Local_Port());
        ASSERT_GE(slot, 0);
        EXPECT_LE(Receiver->Connections().Conn_Countdown[slot], 5u);
    }
    EXPECT_EQ(0u, Stored_Count());
    EXPECT_EQ(0, Object_Table[0].Rx_Time);
    EXPECT_FALSE(Object_Store.Stored());
}

// A frame from its body (the bytes from the id's quote up to the CR).
std::string Frame_Of(const std::string &body) {
    char head[10];
    std::snprintf(head, sizeof head, "%04X%04X", dc09::Crc16(body), static_cast<unsigned>(body.size()));
    return "\n" + std::string(head) + body + "\r";
}

// An "encrypted" frame as it reads with AES off: the block only XOR-chained, no cipher.
std::string Xor_Chained_Frame(const std::string &header, const std::string &data) {
    std::string plain = "|" + data;
    plain = std::string(16 - plain.size() % 16, 'P') + plain;
    for (size_t i = 16; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ plain[i - 16]);
    std::string hex;
    for (unsigned char c : plain) {
        hex += "0123456789ABCDEF"[c >> 4];
        hex += "0123456789ABCDEF"[c & 15];
    }
    return Frame_Of("\"*ADM-CID\"" + header + "[" + hex);
}

TEST_F(Receiver_Port, Read_Handler_Chooses_The_Reply_And_Whether_To_Store) {
    const std::string ack_body_plain = "\"ADM-CID\"0007R1L1#1234[#1234|1401 01 001]";
    struct Case {
        const char *name;
        std::string frame;
        const char *reply;
        bool stamp;  // the reply carries the receiver's time stamp
        bool stored;
    } cases[] = {
        {"block account differs", Frame_Of("\"ADM-CID\"0007R1L1#1234[#9999|1401 01 001]_10:11:12,01-02-2020"), "DUH",
         false, false},
        {"encrypted while AES is off", Xor_Chained_Frame("0007R1L1#1234", "#1234|1401 01 001]"), "*ACK", false, true},
        {"plain with a stamp", Frame_Of(ack_body_plain + "_10:11:12,01-02-2020"), "ACK", true, true},
        {"plain without a stamp", Frame_Of(ack_body_plain), "ACK", false, true},
    };
    Start_Receiver();
    const QRegularExpression stamp("\\]_\\d\\d:\\d\\d:\\d\\d,\\d\\d-\\d\\d-\\d{4}\r$");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t stored_before = Stored_Count();
        auto peer = Connect();
        ASSERT_TRUE(peer->Send(c.frame));
        const std::string reply = peer->Wait_Reply();
        dc09::TReply_Check check = dc09::Check_Reply(reply, 0, {});
        EXPECT_TRUE(check.crc_ok && check.length_ok) << dc09::Printable(reply);
        EXPECT_EQ(c.reply, check.id) << dc09::Printable(reply);
        if (std::string(c.reply) != "*ACK") {
            EXPECT_EQ(c.stamp, stamp.match(QString::fromLatin1(reply.data(), static_cast<qsizetype>(reply.size()))).hasMatch())
                << dc09::Printable(reply);
            EXPECT_EQ(!c.stamp, reply.ends_with("[]\r")) << dc09::Printable(reply);
        }
        EXPECT_EQ(stored_before + (c.stored ? 1u : 0u), Stored_Count());
    }
}

TEST_F(Receiver_Port, Error_Event_Logs_In_Red_Except_An_Abort_Here_And_Always_Clears_The_Code) {
    Start_Receiver();
    struct Case {
        const char *name;
        int code;
        std::string line; // empty: nothing logged
    } cases[] = {
        {"reset by the peer", ECONNRESET, "Receiver port error. " + std::to_string(ECONNRESET) + std::strerror(ECONNRESET)},
        {"aborted on this computer", ECONNABORTED, ""},
        {"no system text", 123456, "Receiver port error. 123456?"},
    };
    auto peer = Connect();
    ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Socket().ActiveConnections() == 1; }));
    platform::TCustomWinSocket *connection = Receiver->ServerSocket_DC9->Socket().Connections(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int blocks_before = Main_Form->RichEdit_Log->document()->blockCount();
        EXPECT_TRUE(Receiver->ServerSocket_DC9ClientError(connection, platform::TError_Event::eeSend, c.code).Ok());
        QTextBlock top = Main_Form->RichEdit_Log->document()->firstBlock();
        if (c.line.empty()) {
            EXPECT_EQ(blocks_before, Main_Form->RichEdit_Log->document()->blockCount());
        } else {
            EXPECT_TRUE(top.text().endsWith("  " + QString::fromStdString(c.line))) << top.text().toStdString();
            EXPECT_EQ(QColor(255, 0, 0), top.begin().fragment().charFormat().foreground().color());
        }
    }
}

TEST_F(Receiver_Port, Non_Frame_Gets_No_Reply_And_Is_Logged_And_Echoed_In_The_Data_Log) {
    Start_Receiver();
    Form_Log_Test->show();
    auto peer = Connect();
    ASSERT_TRUE(peer->Send("hello, receiver"));
    const std::string expected = "Unrecognised data received from IP: 127.0.0.1, port: " + std::to_string(peer->Local_Port());
    ASSERT_TRUE(Wait_Until([&] { return Log_Has(expected); }));
    peer->Pump();
    EXPECT_EQ("", peer->Received());
    EXPECT_EQ(0u, Stored_Count());
    // Every chunk, the first one included, comes after an empty line.
    ASSERT_TRUE(peer->Send("second chunk"));
    ASSERT_TRUE(Wait_Until([&] { return Form_Log_Test->Memo_Log_Test->toPlainText().endsWith("  second chunk"); }));
    QStringList lines = Form_Log_Test->Memo_Log_Test->toPlainText().split('\n');
    ASSERT_EQ(4, lines.size()) << Form_Log_Test->Memo_Log_Test->toPlainText().toStdString();
    const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d:\\d{1,3}  ");
    EXPECT_EQ("", lines[0]);
    EXPECT_TRUE(stamp.match(lines[1]).hasMatch() && lines[1].endsWith("  hello, receiver")) << lines[1].toStdString();
    EXPECT_EQ("", lines[2]);
    EXPECT_TRUE(stamp.match(lines[3]).hasMatch() && lines[3].endsWith("  second chunk")) << lines[3].toStdString();
}

TEST_F(Receiver_Port, Silent_Connection_Is_Closed_By_The_Receiver) {
    Start_Receiver();
    auto peer = Connect();
    ASSERT_TRUE(Wait_Until([&] { return Slot_Of(peer->Local_Port()) >= 0; }));
    EXPECT_TRUE(peer->Wait_Closed());
    EXPECT_EQ(-1, Slot_Of(peer->Local_Port()));
}

TEST_F(Receiver_Port, Write_Index_4095_Wraps_To_0) {
    Start_Receiver();
    {
        // As the receiver moves it: the output thread reads the index without the lock.
        std::lock_guard<std::mutex> g(Event_Store.Events_File_Lock);
        std::atomic_ref<uint32_t>(Event_Store.Event_Block->Write_Index).store(4095);
    }
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 2)));
    EXPECT_EQ("ACK", dc09::Check_Reply(peer->Wait_Reply(), 0, {}).id);
    EXPECT_TRUE(Evt_Status(Event_Store.Event_Block->Slots[4095]) & Evt_Stored);
    EXPECT_EQ(0u, Event_Store.Event_Block->Write_Index);
}

// The pending restore report is on disk with the cleared time-out: it survives a restart.
TEST_F(Receiver_Port, Restore_Path_Writes_The_Pending_Report_With_The_Lost_Flag_Off) {
    Start_Receiver();
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 1)));
    ASSERT_FALSE(peer->Wait_Reply().empty());
    Write_Objects([] { Obj_Flags_Set(Object_Table[0], Obj_Ping_Lost); });
    ASSERT_TRUE(peer->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 2)));
    ASSERT_FALSE(peer->Wait_Reply().empty());
    EXPECT_EQ(Obj_Report_Pending, Obj_Flags(Object_Table[0]));
    std::ifstream in(Objects_File_Name, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(Obj_Report_Pending, file[73]);
}

TEST_F(Receiver_Port, Status_Panel_And_Log_Follow_The_Enable_Switch) {
    Start_Receiver();
    ASSERT_TRUE(Wait_Until([] { return Main_Form->Status_Panel_Text(0) == "Receiver port is open.  Connections: 0"; }));
    EXPECT_TRUE(Log_Has("Opening receiver port " + std::to_string(port)));
    EXPECT_TRUE(Log_Has("Port " + std::to_string(port) + " is open."));
    Settings.DC9_Port_Enable = 0;
    ASSERT_TRUE(Wait_Until([&] { return !Receiver->ServerSocket_DC9->Active(); }));
    EXPECT_TRUE(Wait_Until([&] { return Log_Has("Port " + std::to_string(port) + " closed."); }));
    EXPECT_EQ("Receiver port closed.", Main_Form->Status_Panel_Text(0));
}

TEST_F(Receiver_Port, First_Tick_Logs_Banner_Then_The_File_Messages_In_Order) {
    // Also when the program starts in the background, with the log pane never shown.
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "windowed");
        std::filesystem::create_directories(Settings_Folder());
        std::ofstream(Settings_Folder() + "korvel.dat") << std::string(100, 'x');
        std::ofstream(Settings_Folder() + "latevn.dat");
        Start_Receiver([&](TReceiver_Settings &s) { s.Start_In_Background = background; }, !background);
        ASSERT_TRUE(Wait_Until([&] { return Log_Has("Opening receiver port"); }));
        EXPECT_EQ(background, Main_Form->isHidden());
        std::vector<std::string> lines = Log_File_Lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_NE(std::string::npos, lines[0].find("  Program started. Hostname of this computer: \""));
        EXPECT_NE(std::string::npos, lines[0].find("\"  IP:"));
        EXPECT_NE(std::string::npos, lines[1].find("latevn.dat size (0->880000) error, new file created."));
        // The one whole slot the 100 bytes held is kept.
        EXPECT_NE(std::string::npos,
                  lines[2].find("korvel.dat size (100->327684) error, new file created with the 1 whole record found in it."));
        EXPECT_NE(std::string::npos, lines[3].find("Opening receiver port"));
        Stop();
        std::filesystem::remove(Log_File_Name);
    }
}

TEST_F(Receiver_Port, Port_In_Use_Is_Reported_In_Red_And_Tried_Again_10_Seconds_Later) {
    // Someone else holds the port.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int busy = Free_Tcp_Port();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy));
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(holder, 1));

    std::filesystem::create_directories(Settings_Folder());
    TReceiver_Settings s;
    Set_Default_Settings(s);
    s.DC9_Port_Enable = 1;
    s.DC9_Port = static_cast<uint32_t>(busy);
    ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
    Start();
    Main_Form->show();
    auto count_opening = [&] {
        int n = 0;
        for (const std::string &l : Log_File_Lines())
            if (l.find("Opening receiver port " + std::to_string(busy)) != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(Wait_Until([&] { return count_opening() >= 1 && Receiver->Timer_DC9.Interval() == 10000; }));
    EXPECT_FALSE(Receiver->ServerSocket_DC9->Active());
    EXPECT_EQ("Receiver port closed.", Main_Form->Status_Panel_Text(0));
    // The failure is the top line of the pane, in red.
    QTextBlock top = Main_Form->RichEdit_Log->document()->firstBlock();
    EXPECT_EQ(QColor(255, 0, 0), top.begin().fragment().charFormat().foreground().color());
    EXPECT_NE(-1, top.text().indexOf("Address already in use")) << top.text().toStdString();

    ::close(holder);
    ASSERT_TRUE(Wait_Until([&] { return Receiver->ServerSocket_DC9->Active(); }));
    EXPECT_EQ(2, count_opening());
}

// Misbehaving peers must not keep the receiver from answering the others, nor lose what it acknowledged.
TEST_F(Receiver_Port, Hostile_Peers_Do_Not_Stop_The_Others) {
    Start_Receiver();
    // A peer that never reads its replies.
    auto deaf = Connect();
    int small = 4096;
    setsockopt(deaf->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A megabyte of garbage, a reset in the middle of a frame.
    auto garbage = Connect();
    std::string junk(1 << 20, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131) ^ (i >> 7));
    auto resetter = Connect();

    auto good = Connect();
    const std::string frame = dc09::Build_Frame(dc09::TFrame_Options{}, 1);
    uint32_t acked = 0;
    size_t junk_sent = 0;
    for (int round = 0; round < 200; ++round) {
        for (int k = 0; k < 20; ++k) deaf->Send(frame);
        if (junk_sent < junk.size()) {
            ssize_t n = ::send(garbage->Fd(), junk.data() + junk_sent, junk.size() - junk_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) junk_sent += static_cast<size_t>(n);
        }
        if (round == 5) {
            resetter->Send(frame.substr(0, 20));
            resetter->Reset();
        }
        ASSERT_TRUE(good->Send(dc09::Build_Frame(dc09::TFrame_Options{}, static_cast<unsigned>(round))));
        std::string reply = good->Wait_Reply();
        ASSERT_EQ("ACK", dc09::Check_Reply(reply, 0, {}).id) << "round " << round;
        ++acked;
    }
    EXPECT_EQ(junk.size(), junk_sent);
    // Every acknowledged frame of the good transmitter is in the store (the ring holds 4096).
    uint32_t from_good = 0;
    for (const TDC9_Event &e : Event_Store.Event_Block->Slots)
        if ((Evt_Status(e) & Evt_Stored) && std::strcmp(e.Account, "1234") == 0) ++from_good;
    EXPECT_GE(from_good, acked);
}

// Connections that hold every slot with half a frame, adding a byte now and then (a slowloris),
// cannot lock the transmitters out: a newcomer takes the slot of the oldest of them, which is
// closed, and a connection whose frames were accepted keeps its slot, however old.
TEST_F(Receiver_Port, Half_Frames_Holding_Every_Slot_Make_Room_For_A_Transmitter) {
    Start_Receiver([](TReceiver_Settings &s) { s.DC9_Conn_Timeout = 600; });
    const std::string frame = dc09::Build_Frame(dc09::TFrame_Options{}, 1);
    auto keeper = Connect(); // the oldest connection of all
    ASSERT_TRUE(keeper->Send(frame));
    ASSERT_EQ("ACK", dc09::Check_Reply(keeper->Wait_Reply(), 0, {}).id);

    std::vector<std::unique_ptr<Transmitter_Peer>> slow;
    QElapsedTimer since_trickle;
    since_trickle.start();
    // Every chunk gives its connection 5 s more: one byte each per second keeps them all.
    auto trickle = [&] {
        if (since_trickle.elapsed() < 1000) return;
        for (auto &p : slow) p->Send("x");
        since_trickle.restart();
    };
    for (uint32_t i = 0; i + 1 < Conn_Slot_Count; ++i) {
        slow.push_back(std::make_unique<Transmitter_Peer>());
        ASSERT_TRUE(slow.back()->Connect(port)) << i;
        ASSERT_TRUE(slow.back()->Send(frame.substr(0, frame.size() / 2))) << i;
        if (i % 64 == 0) {
            QCoreApplication::processEvents();
            trickle();
        }
    }
    auto wait_trickling = [&](const std::function<bool()> &condition) {
        return Wait_Until([&] {
            trickle();
            return condition();
        }, 30000);
    };
    ASSERT_TRUE(wait_trickling([] {
        int in_use = 0;
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i) in_use += Receiver->Connections().Conn_Countdown[i] != 0;
        return in_use == static_cast<int>(Conn_Slot_Count);
    }));
    // Two ticks: they have all had their chance to send a frame.
    const uint64_t passes = Receiver->Connections().Passes;
    ASSERT_TRUE(wait_trickling([&] { return Receiver->Connections().Passes >= passes + 2; }));

    auto real = Connect();
    ASSERT_TRUE(real->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 2)));
    EXPECT_EQ("ACK", dc09::Check_Reply(real->Wait_Reply(30000), 0, {}).id);
    EXPECT_TRUE(wait_trickling([&] { return slow[0]->Wait_Closed(0); }));
    EXPECT_GE(Slot_Of(real->Local_Port()), 0);
    EXPECT_GE(Slot_Of(keeper->Local_Port()), 0);
    EXPECT_GE(Slot_Of(slow[1]->Local_Port()), 0);

    // The next newcomer, with half a frame too, takes the next oldest slot without an accepted
    // frame: the transmitters keep theirs and are still answered.
    auto another = Connect();
    another->Send(frame.substr(0, 10));
    EXPECT_TRUE(wait_trickling([&] { return slow[1]->Wait_Closed(0); }));
    EXPECT_GE(Slot_Of(another->Local_Port()), 0);
    for (Transmitter_Peer *t : {keeper.get(), real.get()}) {
        EXPECT_GE(Slot_Of(t->Local_Port()), 0);
        ASSERT_TRUE(t->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 3)));
        EXPECT_EQ("ACK", dc09::Check_Reply(t->Wait_Reply(30000), 0, {}).id);
    }
}

// When every slot is held by a connection with accepted frames, a newcomer takes the slot of the
// one silent longest, which is closed; the others keep theirs. The log says it once for the
// episode, not once per connection.
TEST_F(Receiver_Port, A_Full_Table_Of_Transmitters_Closes_The_One_Silent_Longest_For_A_Newcomer) {
    Start_Receiver([](TReceiver_Settings &s) { s.DC9_Conn_Timeout = 600; });
    std::vector<std::unique_ptr<Transmitter_Peer>> peers;
    // One after the other: the order in which they were last heard from is theirs.
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        peers.push_back(std::make_unique<Transmitter_Peer>());
        ASSERT_TRUE(peers.back()->Connect(port)) << i;
        ASSERT_TRUE(peers.back()->Send(dc09::Build_Frame(dc09::TFrame_Options{}, i % 10000))) << i;
        ASSERT_EQ("ACK", dc09::Check_Reply(peers.back()->Wait_Reply(30000), 0, {}).id) << i;
    }
    // The first is heard from again: the second is now silent longest, then the third.
    ASSERT_TRUE(peers[0]->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 1)));
    ASSERT_EQ("ACK", dc09::Check_Reply(peers[0]->Wait_Reply(30000), 0, {}).id);

    const std::string said = "connections in use; each new connection closes the one silent longest";
    std::vector<std::unique_ptr<Transmitter_Peer>> newcomers;
    for (uint32_t n = 1; n <= 2; ++n) {
        newcomers.push_back(Connect());
        ASSERT_TRUE(peers[n]->Wait_Closed(30000)) << "newcomer " << n;
        ASSERT_TRUE(newcomers.back()->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 100 + n)));
        EXPECT_EQ("ACK", dc09::Check_Reply(newcomers.back()->Wait_Reply(30000), 0, {}).id) << "newcomer " << n;
        EXPECT_GE(Slot_Of(newcomers.back()->Local_Port()), 0) << "newcomer " << n;
        EXPECT_EQ(-1, Slot_Of(peers[n]->Local_Port())) << "newcomer " << n;
    }
    EXPECT_TRUE(Wait_Until([&] { return Log_Has(said); }));
    int lines = 0;
    for (const std::string &l : Log_File_Lines()) lines += l.find(said) != std::string::npos;
    EXPECT_EQ(1, lines);
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        if (i == 1 || i == 2) continue;
        ASSERT_GE(Slot_Of(peers[i]->Local_Port()), 0) << i;
        ASSERT_TRUE(peers[i]->Pump()) << i << " was closed";
    }

    // Two that connect before either has sent its frame (transmitters that reconnect for every
    // frame) do not close each other: each takes the slot of the next one silent longest.
    auto first = Connect();
    auto second = Connect();
    ASSERT_TRUE(Wait_Until([&] { return Slot_Of(first->Local_Port()) >= 0 && Slot_Of(second->Local_Port()) >= 0; }));
    for (Transmitter_Peer *t : {first.get(), second.get()}) {
        ASSERT_TRUE(t->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 200)));
        EXPECT_EQ("ACK", dc09::Check_Reply(t->Wait_Reply(30000), 0, {}).id);
    }
    EXPECT_TRUE(peers[3]->Wait_Closed(30000));
    EXPECT_TRUE(peers[4]->Wait_Closed(30000));
}

// A health probe opens and closes a connection; a transmitter that connected meanwhile moves
// into the probe's slot at its first frame. The slot it left must not close it while it sends.
TEST_F(Receiver_Port, A_Transmitter_That_Connects_Right_After_A_Probe_Keeps_Its_Connection) {
    Start_Receiver([](TReceiver_Settings &s) { s.DC9_Conn_Timeout = 3; });
    auto probe = Connect();
    ASSERT_TRUE(Wait_Until([&] { return Slot_Of(probe->Local_Port()) == 0; }));
    auto transmitter = Connect();
    ASSERT_TRUE(Wait_Until([&] { return Slot_Of(transmitter->Local_Port()) == 1; }));
    probe->Close();
    ASSERT_TRUE(Wait_Until([] { return Receiver->Connections().Conn_Countdown[0] == 0; }));

    // A frame every 100 ms, well past the 5 s the slot it left had: every one answered.
    for (unsigned k = 0; k < 80; ++k) {
        ASSERT_TRUE(transmitter->Send(dc09::Build_Frame(dc09::TFrame_Options{}, k))) << "frame " << k;
        ASSERT_EQ("ACK", dc09::Check_Reply(transmitter->Wait_Reply(30000), 0, {}).id) << "frame " << k;
        if (k == 0) {
            EXPECT_EQ(0, Slot_Of(transmitter->Local_Port()));
            EXPECT_EQ(0u, Receiver->Connections().Conn_Countdown[1]);
        }
        Wait_Until([] { return false; }, 100);
    }
    EXPECT_TRUE(transmitter->Pump());
    // Silent from now on, it is closed once its time-out has run out.
    EXPECT_TRUE(transmitter->Wait_Closed(30000));
    EXPECT_TRUE(Wait_Until([&] { return Slot_Of(transmitter->Local_Port()) == -1; }));
}

// A connection that keeps sending within its time-out stays connected while 50 others keep
// connecting and disconnecting around it (freeing slots before its own, again and again).
TEST_F(Receiver_Port, A_Kept_Connection_Stays_While_Fifty_Others_Come_And_Go) {
    Start_Receiver([](TReceiver_Settings &s) { s.DC9_Conn_Timeout = 2; });
    std::vector<std::unique_ptr<Transmitter_Peer>> others(50);
    for (auto &o : others) o = Connect();
    auto kept = Connect();
    ASSERT_TRUE(Wait_Until([&] { return Slot_Of(kept->Local_Port()) >= 0; }));
    unsigned seq = 0;
    // 40 rounds of at least 250 ms: past the 5 s of a new connection and many time-outs.
    for (int round = 0; round < 40; ++round) {
        for (size_t i = 0; i < others.size(); ++i) {
            auto &o = others[i];
            if (o) {
                if ((round + i) % 3 == 0) o->Reset();
                o.reset();
                continue;
            }
            o = Connect();
            if (i % 2 == 0) o->Send(dc09::Build_Frame(dc09::TFrame_Options{}, seq++ % 10000));
        }
        Wait_Until([] { return false; }, 250);
        ASSERT_TRUE(kept->Send(dc09::Build_Frame(dc09::TFrame_Options{}, seq++ % 10000))) << "round " << round;
        ASSERT_EQ("ACK", dc09::Check_Reply(kept->Wait_Reply(30000), 0, {}).id) << "round " << round;
    }
    EXPECT_TRUE(kept->Pump());
    int held = 0;
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
        held += Receiver->Connections().Conn_Countdown[i] != 0 &&
                Receiver->Connections().Conn_Port[i] == static_cast<uint32_t>(kept->Local_Port());
    EXPECT_EQ(1, held);
}

// Peers whose addresses contain one another, on the same port: 127.0.0.1 closing must leave the
// slot of 127.0.0.10, which the receiver still closes when its time is up.
TEST_F(Receiver_Port, A_Peer_Closing_Leaves_The_Slot_Of_A_Peer_Whose_Address_Contains_Its_Own) {
    Start_Receiver();
    Transmitter_Peer a, b;
    // One local port, free on both addresses.
    bool bound = false;
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
        const int local_port = Free_Tcp_Port();
        bound = a.Connect(port, "127.0.0.1", local_port);
        if (!bound) {
            a.Close();
            continue;
        }
        bound = b.Connect(port, "127.0.0.10", local_port);
        if (!bound) {
            a.Close();
            b.Close();
        }
    }
    ASSERT_TRUE(bound);
    ASSERT_EQ(a.Local_Port(), b.Local_Port());
    auto slots_of_port = [&] {
        int n = 0;
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            n += Receiver->Connections().Conn_Countdown[i] != 0 &&
                 Receiver->Connections().Conn_Port[i] == static_cast<uint32_t>(a.Local_Port());
        return n;
    };
    EXPECT_TRUE(Wait_Until([&] { return slots_of_port() == 2; }, 30000));

    a.Close();
    ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Socket().ActiveConnections() == 1; }, 30000));
    // Closed by its own countdown, some 5 s after it connected.
    EXPECT_TRUE(b.Wait_Closed(30000));
    EXPECT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Socket().ActiveConnections() == 0; }, 30000));
}

// Connections that come and go (a port scan, a load balancer's health check, a transmitter
// that reconnects for every frame) give their slot back when they close, from either side: they
// cannot fill the table and get a real transmitter refused.
TEST_F(Receiver_Port, Closed_Connections_Free_Their_Slots_At_Once) {
    Start_Receiver();
    const uint32_t churn = 2 * Conn_Slot_Count + 100;
    for (uint32_t i = 0; i < churn; ++i) {
        Transmitter_Peer p;
        ASSERT_TRUE(p.Connect(port)) << i;
        if (i % 3 == 0) p.Reset();
        else if (i % 3 == 1) p.Send("x"); // garbage, then gone
        p.Close();
        if (i % 32 == 0) QCoreApplication::processEvents();
    }
    // A connection the receiver closes itself frees its slot too.
    auto refused = Connect();
    ASSERT_TRUE(Wait_Until([&] { return Receiver->ServerSocket_DC9->Socket().ActiveConnections() == 1; }));
    Receiver->ServerSocket_DC9->Socket().Connections(0)->Close();
    ASSERT_TRUE(refused->Wait_Closed());
    ASSERT_TRUE(Wait_Until([&] { return Receiver->ServerSocket_DC9->Socket().ActiveConnections() == 0; }));
    int in_use = 0;
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) in_use += Receiver->Connections().Conn_Countdown[i] != 0;
    EXPECT_EQ(0, in_use);

    auto real = Connect();
    ASSERT_TRUE(real->Send(dc09::Build_Frame(dc09::TFrame_Options{}, 1)));
    EXPECT_EQ("ACK", dc09::Check_Reply(real->Wait_Reply(), 0, {}).id);
    EXPECT_GE(Slot_Of(real->Local_Port()), 0);
}

// Peers sending garbage byte by byte cannot fill the disk through the log: the same line from
// the same cause is written a few times a second, then summed up in one line with the count.
TEST_F(Receiver_Port, Garbage_Floods_Give_A_Bounded_Log) {
    Start_Receiver();
    std::vector<std::unique_ptr<Transmitter_Peer>> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(Connect());
    QElapsedTimer clock;
    clock.start();
    size_t sent = 0;
    for (int round = 0; round < 200; ++round) {
        for (auto &p : peers) sent += p->Send("x");
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    const std::string kind = "Unrecognised data received from IP: 127.0.0.1, port: ";
    auto count_lines = [&](const std::string &text) {
        int n = 0;
        for (const std::string &l : Log_File_Lines()) n += l.find(text) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(Wait_Until([&] { return count_lines("more lines like it within a second") > 0; }));
    const qint64 seconds = clock.elapsed() / 1000 + 2;
    EXPECT_EQ(1600u, sent);
    // At most a few lines and one summary per second of the flood; the summaries give the count.
    EXPECT_LE(count_lines(kind), static_cast<int>((TLog_Flood_Gate::Lines_Per_Window + 1) * seconds));
    EXPECT_LT(count_lines(kind), 100);
    // Another kind of line is still written.
    Write_System_Log("Port test line.", clBlack);
    EXPECT_EQ(1, count_lines("Port test line."));
}

// An acknowledgement says the event is kept: while korvel.dat cannot be written nothing is
// acknowledged (the transmitter repeats or takes its backup path), and the failure is logged
// once for the whole period, not once per frame.
// A frame that gets no acknowledgement leaves no record: nothing in the ring, and nothing in the
// account's object (its last event, its silence supervision, a lost account's restore report), in
// memory or in latevn.dat. So with the store full of events waiting for the automation software,
// and with korvel.dat that cannot be written.
struct Unanswered_Case {
    const char *name;
    bool ring_full; // else korvel.dat is taken away for a folder
};

void PrintTo(const Unanswered_Case &c, std::ostream *os) { *os << c.name; }

class Unanswered_Frame : public Receiver_Port, public ::testing::WithParamInterface<Unanswered_Case> {
protected:
    static std::vector<char> File_Bytes(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_P(Unanswered_Frame, Leaves_No_Record) {
    const Unanswered_Case &c = GetParam();
    if (c.ring_full) {
        // Left by an earlier run: the slot after the next one holds an event still waiting, so
        // the store is full after one more.
        std::filesystem::create_directories(Settings_Folder());
        std::vector<char> image(Event_Block_Image_Size, 0);
        TDC9_Event waiting{};
        waiting.Status = Evt_Stored | Evt_On_Disk;
        std::strcpy(waiting.Account, "9999");
        std::strcpy(waiting.Event_Code, "1130");
        waiting.Rx_Time = 1700000000;
        std::memcpy(image.data() + Event_Slot_File_Offset(1), &waiting, sizeof waiting);
        std::ofstream(Settings_Folder() + "korvel.dat", std::ios::binary)
            .write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    const int out_port = Free_Tcp_Port();
    Start_Receiver([&](TReceiver_Settings &s) {
        s.DC9_Conn_Timeout = 600;
        if (!c.ring_full) return;
        s.Mon_Port_Mode = Mon_Port_TCP; // an output nobody has connected to: the events wait
        s.Mon_TCP_Role = TCP_Server;
        s.Mon_Port = static_cast<uint32_t>(out_port);
    });
    auto peer = Connect();
    auto send = [&](const char *account, unsigned seq) {
        dc09::TFrame_Options f;
        f.account = account;
        ASSERT_TRUE(peer->Send(dc09::Build_Frame(f, seq)));
    };
    send("4444", 1);
    ASSERT_EQ("ACK", dc09::Check_Reply(peer->Wait_Reply(), 0, {}).id);
    if (!c.ring_full) {
        ASSERT_TRUE(Wait_Until([] { return (Evt_Status(Event_Store.Event_Block->Slots[0]) & Evt_On_Disk) != 0; }));
        std::filesystem::remove(Event_Store.File_Name());
        std::filesystem::create_directory(Event_Store.File_Name());
    }
    // The account is lost, as the supervision finds it after its silence.
    {
        platform::TMutex_Guard g(Object_Store.Lock());
        Obj_Flags_Set(Object_Table[0], Obj_Ping_Lost);
        ASSERT_TRUE(Object_Store.Write_Entry(0).Ok());
    }
    const TDC9_Object before = Object_Store.Copy(0);
    const std::vector<char> latevn = File_Bytes(Objects_File_Name);
    const uint32_t write_index = Event_Store.Write_Index();

    for (const char *account : {"4444", "5555"}) {
        const uint64_t heard = Heard(*peer);
        send(account, 2);
        ASSERT_TRUE(Wait_Until([&] { return Heard(*peer) != heard; })) << account;
        peer->Pump();
        EXPECT_EQ("", peer->Received()) << account;
    }
    EXPECT_EQ(write_index, Event_Store.Write_Index());
    const TDC9_Object after = Object_Store.Copy(0);
    EXPECT_EQ(before.Rx_Time, after.Rx_Time);
    EXPECT_EQ(0, std::memcmp(before.Event_Code, after.Event_Code, sizeof before.Event_Code));
    EXPECT_EQ(Obj_Ping_Lost, Obj_Flags(after)); // still lost: no restore report waits
    char unknown[17] = "5555";
    EXPECT_EQ(Object_Count, Object_Store.Find_Account(unknown));
    EXPECT_EQ(latevn, File_Bytes(Objects_File_Name));
}

INSTANTIATE_TEST_SUITE_P(Cases, Unanswered_Frame,
                         ::testing::Values(Unanswered_Case{"store_full_of_waiting_events", true},
                                           Unanswered_Case{"korvel_dat_cannot_be_written", false}),
                         [](const ::testing::TestParamInfo<Unanswered_Case> &info) { return std::string(info.param.name); });

TEST_F(Receiver_Port, No_Acknowledgement_While_Korvel_Dat_Cannot_Be_Written) {
    Start_Receiver();
    auto peer = Connect();
    auto send = [&](const std::string &account, unsigned seq) {
        dc09::TFrame_Options f;
        f.account = account;
        EXPECT_TRUE(peer->Send(dc09::Build_Frame(f, seq)));
    };
    auto account_seen = [](const std::string &account) {
        for (uint32_t i = 0; i < Object_Count && Object_Table[i].Rx_Time != 0; ++i)
            if (account == Object_Table[i].Account) return true;
        return false;
    };
    send("1111", 1);
    ASSERT_EQ("ACK", dc09::Check_Reply(peer->Wait_Reply(), 0, {}).id);
    // The output thread is done with it, so only the receiver meets the missing file.
    ASSERT_TRUE(Wait_Until([] { return (Evt_Status(Event_Store.Event_Block->Slots[0]) & Evt_On_Disk) != 0; }));

    // Taken away under the running program: a folder where the file was.
    std::filesystem::remove(Event_Store.File_Name());
    std::filesystem::create_directory(Event_Store.File_Name());
    // At once: a report the watch has not taken yet still sends the frame's write to the path.
    const std::string failing = "Event store " + Event_Store.File_Name() + " cannot be written (Is a directory): messages are not acknowledged.";
    for (unsigned k = 0; k < 3; ++k) {
        const std::string account = "20" + std::to_string(k) + "0";
        const uint64_t heard = Heard(*peer);
        send(account, 2 + k);
        // The frame is read, but gets no answer and leaves no trace in the objects.
        ASSERT_TRUE(Wait_Until([&] { return Heard(*peer) != heard; })) << account;
        peer->Pump();
        EXPECT_EQ("", peer->Received());
        EXPECT_FALSE(account_seen(account)) << account;
    }
    EXPECT_EQ(1u, Event_Store.Event_Block->Write_Index); // nothing stored in memory either
    int failures = 0;
    for (const std::string &l : Log_File_Lines()) failures += l.find(failing) != std::string::npos;
    EXPECT_EQ(1, failures);
    QTextBlock top = Main_Form->RichEdit_Log->document()->firstBlock();
    EXPECT_NE(-1, top.text().indexOf(QString::fromStdString(failing)));
    EXPECT_EQ(QColor(255, 0, 0), top.begin().fragment().charFormat().foreground().color());

    // Back again: the next frame is stored, acknowledged, and the end of the period logged.
    std::filesystem::remove(Event_Store.File_Name());
    std::ofstream(Event_Store.File_Name(), std::ios::binary) << std::string(Event_Block_Image_Size, '\0');
    send("3333", 9);
    ASSERT_EQ("ACK", dc09::Check_Reply(peer->Wait_Reply(), 0, {}).id);
    EXPECT_TRUE(Log_Has("Event store " + Event_Store.File_Name() + " written again: messages are acknowledged."));
    std::vector<char> file;
    {
        std::ifstream in(Event_Store.File_Name(), std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(Event_Block_Image_Size, file.size());
    uint32_t disk_index;
    std::memcpy(&disk_index, file.data(), 4);
    EXPECT_EQ(2u, disk_index);
    TDC9_Event stored;
    std::memcpy(&stored, file.data() + Event_Slot_File_Offset(1), sizeof stored);
    EXPECT_STREQ("3333", stored.Account);
    EXPECT_TRUE(stored.Status & Evt_Stored);
}

} // namespace
