// The automation output inside the real main window: the output tick, Monitoring_Thread,
// the socket events and AT_Rec_Thread, against a peer on loopback sockets or a pseudo-terminal.
#include <QTextBlock>
#include <QTextDocument>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

#include "app_fixture.h"
#include "common/hung_fuse.h"
#include "common/scan_gate.h"
#include "common/free_port.h"
#include "automation/comm_port.h"
#include "automation/mlr2_format.h"
#include "automation/output_link.h"
#include "automation/threads.h"
#include "automation_peer.h"
#include "dc09_frame.h"
#include "test_peer.h"
#include "windows/forms.h"

namespace {

namespace fs = std::filesystem;

const std::string Established = "Connection with automation software established.";

class Output_Test : public Korvel_App_Test {
protected:
    // korvel.cfg (and optionally korvel.dat) before the program starts.
    // rx_port: the receiver port, opened when not 0.
    void Configure(uint8_t mode, uint8_t role, uint32_t port, uint32_t period, const char *com = "",
                   uint32_t rx_port = 0) {
        fs::create_directories(Settings_Folder());
        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.Mon_Port_Mode = mode;
        s.Mon_TCP_Role = role;
        s.Mon_Port = port;
        s.Test_Heartbeat_Period = period;
        Store_COM_Nr(s.COM_Nr, com);
        if (rx_port != 0) {
            s.DC9_Port_Enable = 1;
            s.DC9_Port = rx_port;
        }
        ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
    }

    static TDC9_Event Event(const char *account, const char *code = "1401", const char *zone = "001") {
        TDC9_Event e{};
        std::strcpy(e.Receiver_Nr, "1");
        std::strcpy(e.Line_Nr, "1");
        std::strcpy(e.Account, account);
        std::strcpy(e.Event_Code, code);
        std::strcpy(e.Group, "01");
        std::strcpy(e.Zone, zone);
        e.Rx_Time = 1700000000;
        e.Signal_Level = Signal_None;
        e.Status = Evt_Stored;
        return e;
    }

    static std::string Line_Of(const TDC9_Event &e) {
        char line[MLR2_Line_Size];
        Format_MLR2_Line(line, e);
        return line;
    }

    static uint8_t Status(uint32_t slot) { return Evt_Status(Event_Store.Event_Block->Slots[slot]); }

    uint8_t Disk_Status(uint32_t slot) const {
        std::ifstream f(Settings_Folder() + "korvel.dat", std::ios::binary);
        f.seekg(Event_Slot_File_Offset(slot));
        char c = 0;
        f.read(&c, 1);
        return static_cast<uint8_t>(c);
    }

    // The automation server port of korvel.cfg, free when the test began.
    const uint32_t Listen_Port = static_cast<uint32_t>(Free_Tcp_Port());

    // The listener's port once the tick has opened it.
    int Server_Port() {
        EXPECT_TRUE(Wait_Until([] { return Output_Port->ServerSocket_Out->Active(); }));
        return Output_Port->ServerSocket_Out->Local_Port();
    }

    static QString Log_Text() { return Main_Form->RichEdit_Log->toPlainText(); }
    static int Log_Count(const std::string &text) {
        return static_cast<int>(Log_Text().count(QString::fromStdString(text)));
    }
    // The colour of the newest log line that contains text.
    static QColor Log_Colour(const std::string &text) {
        QTextDocument *doc = Main_Form->RichEdit_Log->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            if (b.text().contains(QString::fromStdString(text)))
                return b.begin().fragment().charFormat().foreground().color();
        }
        return {};
    }

    static bool Ready() { return Output_Port->Link_State() == (Link_Open | Link_Confirmed); }
};

// ---- TCP server ----------------------------------------------------------------------------

TEST_F(Output_Test, Server_Forwards_The_Exact_Line_And_Marks_It_Reported_With_Heartbeats) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 1);
    Start();
    const std::string port = std::to_string(Listen_Port);
    ASSERT_TRUE(Wait_Until([&] { return Log_Count("Automation software port " + port + " is open. Waiting for connection...") == 1; }));
    EXPECT_EQ(1, Log_Count("Opening automation software port " + port));
    ASSERT_TRUE(Wait_Until([] { return Main_Form->Status_Panel_Text(1) == "Automation software port is open. Listenning..."; }));

    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    ASSERT_TRUE(Wait_Until([] { return Main_Form->Status_Panel_Text(1) == "Automation software: connected (1)."; }));

    TDC9_Event e = Event("1234", "1401", "015");
    Append_Stored(e);
    // The status is marked in memory, then written under the same lock: wait for both.
    ASSERT_TRUE(Wait_Until([this] { return Status(0) == 7 && Disk_Status(0) == 7; }));
    EXPECT_EQ(1u, peer.Count(Line_Of(e)));
    EXPECT_EQ("501001 181234E40101015\x14", Line_Of(e));

    // Heartbeats keep coming, one a second; the link is announced once.
    char hb[MLR2_Line_Size];
    Build_Heartbeat_Line(hb, Settings.Test_Rec_Nr);
    ASSERT_TRUE(Wait_Until([&] { return peer.Count(hb) >= 3; }));
    EXPECT_EQ(1, Log_Count(Established));
    EXPECT_EQ(QColor(Qt::black), Log_Colour(Established));
    EXPECT_EQ(hb, peer.Lines().front()); // the first heartbeat goes before any record
}

TEST_F(Output_Test, Answer_Bytes_Show_In_The_Data_Log_Only_While_It_Is_Open) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    Append_Stored(Event("3001"));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ("", Form_Log_Test->Memo_Log_Test->toPlainText());

    Form_Log_Test->show();
    Append_Stored(Event("3002"));
    ASSERT_TRUE(Wait_Until([] { return Status(1) == 7; }));
    QString memo = Form_Log_Test->Memo_Log_Test->toPlainText();
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d:\\d{1,3}  RX: 6$").match(memo).hasMatch()) << memo.toStdString();
}

TEST_F(Output_Test, Nak_Pauses_And_Sends_The_Same_Record_Again_Before_Any_Later_One) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0); // no heartbeat
    Start();
    Automation_Peer peer;
    std::atomic<int> naks{0};
    peer.Set_Rule([&](size_t, const std::string &) { return naks++ < 1 ? Automation_Peer::Nak : Automation_Peer::Ack; });
    ASSERT_TRUE(peer.Connect(Server_Port()));
    TDC9_Event first = Event("1111"), second = Event("2222");
    Append_Stored(first);
    Append_Stored(second);
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7 && Status(1) == 7; }));
    std::vector<std::string> lines = peer.Lines();
    ASSERT_EQ(3u, lines.size()); // no heartbeat line with period 0
    EXPECT_EQ(Line_Of(first), lines[0]);
    EXPECT_EQ(Line_Of(first), lines[1]);
    EXPECT_EQ(Line_Of(second), lines[2]);
    EXPECT_EQ(1, Log_Count("Link error (data): negative ACK from automation software."));
    EXPECT_EQ(QColor(Qt::red), Log_Colour("Link error (data): negative ACK"));
    EXPECT_EQ(0, Log_Count(Established)); // period 0: confirmed without a word
}

TEST_F(Output_Test, Silence_Logs_No_Ack_And_The_Record_Goes_Again) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Automation_Peer peer;
    peer.Set_Rule([](size_t index, const std::string &) { return index == 0 ? Automation_Peer::None : Automation_Peer::Ack; });
    ASSERT_TRUE(peer.Connect(Server_Port()));
    TDC9_Event e = Event("3333");
    Append_Stored(e);
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(2u, peer.Count(Line_Of(e)));
    EXPECT_EQ(1, Log_Count("Link error (data): no ACK from automation software."));
}

TEST_F(Output_Test, Link_Tests_Are_Kept_But_Never_Sent) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    Append_Stored(Event("4444", "NULL"));
    Append_Stored(Event("5555"));
    ASSERT_TRUE(Wait_Until([] { return Status(1) == 7; }));
    EXPECT_EQ(3, Status(0));
    EXPECT_EQ(Evt_Stored, Disk_Status(0));
    EXPECT_EQ(1u, peer.Lines().size());
}

TEST_F(Output_Test, Records_Stored_With_Status_1_On_Disk_Are_Forwarded_After_A_Restart) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    TEvent_Store last_run;
    last_run.Event_Block = std::make_unique<TEvent_Block>();
    auto &block = last_run.Event_Block;
    std::memset(block.get(), 0, sizeof *block);
    last_run.Append_Event(Event("6001"));         // persisted, never acknowledged
    TDC9_Event done = Event("6002");
    done.Status = Evt_Stored | Evt_On_Disk | Evt_Reported;
    last_run.Append_Event(done);                  // acknowledged in the last run
    ASSERT_TRUE(TEvent_Store::Write_Event_Store(Settings_Folder() + "korvel.dat", *block).Ok());

    Start();
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    // The status is marked in memory, then written under the same lock: wait for both.
    ASSERT_TRUE(Wait_Until([this] { return Status(0) == 7 && Disk_Status(0) == 7; }));
    Append_Stored(Event("6003"));
    ASSERT_TRUE(Wait_Until([] { return Status(2) == 7; }));
    std::vector<std::string> lines = peer.Lines();
    ASSERT_EQ(2u, lines.size()); // nothing acknowledged goes twice
    EXPECT_EQ(Line_Of(Event("6001")), lines[0]);
    EXPECT_EQ(Line_Of(Event("6003")), lines[1]);
}

TEST_F(Output_Test, Ping_Time_Out_And_Restore_Are_Reported_And_The_Flag_Cleared_On_Ack) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    TDC9_Object &o = Object_Table[0];
    Write_Objects([&] {
        o.Rx_Time = 1700000000;
        std::strcpy(o.Account, "7777");
        std::strcpy(o.Receiver_Nr, "2");
        std::strcpy(o.Line_Nr, "3");
    });
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    ASSERT_TRUE(Wait_Until(Ready));

    // Flags change under the lock, as the ping supervision changes them: the output thread
    // copies the entry to latevn.dat under it.
    Write_Objects([&] { Obj_Flags_Set(o, Obj_Ping_Lost | Obj_Report_Pending); });
    ASSERT_TRUE(Wait_Until([&] { return (Obj_Flags(o) & Obj_Report_Pending) == 0; }));
    EXPECT_EQ(Obj_Ping_Lost, Obj_Flags(o));
    EXPECT_EQ(1u, peer.Count("502003 187777E35001000\x14"));

    Write_Objects([&] {
        Obj_Flags_Clear(o, Obj_Ping_Lost);
        Obj_Flags_Set(o, Obj_Report_Pending);
    });
    ASSERT_TRUE(Wait_Until([&] { return Obj_Flags(o) == 0; }));
    EXPECT_EQ(1u, peer.Count("502003 187777R35001000\x14"));
    EXPECT_EQ(2u, peer.Lines().size());
}

// latevn.dat damaged on disk: an object whose account holds a DC4 reports as one line with "?"
// in its place, and is said once in red, not at each of its reports.
TEST_F(Output_Test, A_Damaged_Object_Reports_With_A_Placeholder_And_Is_Said_Once) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    TDC9_Object &o = Object_Table[0];
    {
        platform::TMutex_Guard g(Object_Store.Lock());
        o.Rx_Time = 1700000000;
        std::strcpy(o.Account, "7\x14" "77");
        std::strcpy(o.Receiver_Nr, "2");
        std::strcpy(o.Line_Nr, "3");
    }
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    ASSERT_TRUE(Wait_Until(Ready));

    for (const bool lost : {true, false}) {
        {
            platform::TMutex_Guard g(Object_Store.Lock());
            if (lost) Obj_Flags_Set(o, Obj_Ping_Lost);
            else Obj_Flags_Clear(o, Obj_Ping_Lost);
            Obj_Flags_Set(o, Obj_Report_Pending);
        }
        ASSERT_TRUE(Wait_Until([&] { return (Obj_Flags(o) & Obj_Report_Pending) == 0; }));
    }
    EXPECT_EQ(1u, peer.Count("502003 187?77E35001000\x14"));
    EXPECT_EQ(1u, peer.Count("502003 187?77R35001000\x14"));
    EXPECT_EQ(2u, peer.Lines().size());
    const std::string said = "Supervision report of account 7?77 from " + Objects_File_Name +
                             " is damaged (1 byte that no transmitter sends): forwarded with each such byte as \"?\".";
    EXPECT_EQ(1, Log_Count(said));
    EXPECT_EQ(QColor(Qt::red), Log_Colour(said));
}

// The Object List deletes an entry ahead of the reported one while the report waits for its
// answer: the flag is cleared where the object is now, in memory and in latevn.dat.
TEST_F(Output_Test, Report_Acknowledged_After_Its_Object_Moved_Clears_The_Flag_Where_It_Is) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Write_Objects([] {
        for (uint32_t i = 0; i < 2; ++i) {
            TDC9_Object &o = Object_Table[i];
            o.Rx_Time = 1700000000;
            std::strcpy(o.Account, i == 0 ? "1111" : "7777");
            std::strcpy(o.Receiver_Nr, "2");
            std::strcpy(o.Line_Nr, "3");
        }
    });
    ASSERT_TRUE(Object_Store.Write_Image().Ok());
    std::mutex m;
    std::condition_variable cv;
    bool reported = false, moved = false;
    Automation_Peer peer;
    peer.Set_Rule([&](size_t, const std::string &line) {
        if (line != "502003 187777E35001000\x14") return Automation_Peer::Ack;
        std::unique_lock<std::mutex> l(m);
        reported = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [&] { return moved; });
        return Automation_Peer::Ack;
    });
    ASSERT_TRUE(peer.Connect(Server_Port()));
    ASSERT_TRUE(Wait_Until(Ready));
    Main_Form->ObjectList1->trigger();
    ASSERT_TRUE(Wait_Until([] { return Form_Latest_Events->Model->Row_Count() == 3; }));
    Write_Objects([] { Obj_Flags_Set(Object_Table[1], Obj_Ping_Lost | Obj_Report_Pending); });
    ASSERT_TRUE(Wait_Until([&] {
        std::lock_guard<std::mutex> l(m);
        return reported;
    }));
    Box_Answer = platform::IDYES;
    Form_Latest_Events->StringGrid_Latest_EventsSelectCell(10, 1); // 1111 goes, 7777 moves up
    {
        std::lock_guard<std::mutex> l(m);
        moved = true;
    }
    cv.notify_all();
    ASSERT_STREQ("7777", Object_Table[0].Account);
    EXPECT_TRUE(Wait_Until([] { return Obj_Flags(Object_Table[0]) == Obj_Ping_Lost; }));
    EXPECT_TRUE(Wait_Until([] {
        const std::string file = File_Bytes(Objects_File_Name);
        return file.size() == Object_Table_Image_Size && file[73] == Obj_Ping_Lost;
    }));
}

TEST_F(Output_Test, Two_Connections_Only_The_Newest_Gets_Lines_An_Ack_From_Either_Counts) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    const int port = Server_Port();
    Automation_Peer older, newer;
    ASSERT_TRUE(older.Connect(port));
    ASSERT_TRUE(Wait_Until(Ready));
    // No tick while both are connected, so the oldest is not closed before the line goes.
    Output_Port->Timer_Out.Set_Enabled(false);
    ASSERT_TRUE(newer.Connect(port));
    ASSERT_TRUE(Wait_Until([] { return Output_Port->ServerSocket_Out->Socket().ActiveConnections() == 2; }));
    // The newer one keeps silent; the older one answers for it.
    newer.Set_Rule([&](size_t, const std::string &) {
        older.Send("\x06");
        return Automation_Peer::None;
    });
    Append_Stored(Event("8888"));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_TRUE(older.Lines().empty());
    EXPECT_EQ(1u, newer.Count(Line_Of(Event("8888"))));

    // The oldest is closed at the next tick, and the panel shows the count before that.
    Output_Port->Timer_Out.Set_Enabled(true);
    ASSERT_TRUE(Wait_Until([&] { return older.Peer_Closed(); }));
    EXPECT_EQ("Automation software: connected (2).", Main_Form->Status_Panel_Text(1));
    ASSERT_TRUE(Wait_Until([] { return Main_Form->Status_Panel_Text(1) == "Automation software: connected (1)."; }));
    EXPECT_FALSE(newer.Peer_Closed());
}

TEST_F(Output_Test, A_Peer_Closing_Mid_Exchange_Leaves_The_Record_For_The_Next_Peer) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    const int port = Server_Port();
    auto first = std::make_unique<Automation_Peer>();
    std::atomic<bool> got{false};
    first->Set_Rule([&](size_t, const std::string &) { got = true; return Automation_Peer::None; });
    ASSERT_TRUE(first->Connect(port));
    Append_Stored(Event("9999"));
    ASSERT_TRUE(Wait_Until([&] { return got.load(); }));
    first.reset(); // gone without an answer
    ASSERT_TRUE(Wait_Until([] { return Main_Form->Status_Panel_Text(1) == "Automation software port is open. Listenning..."; }));
    EXPECT_EQ(3, Status(0));

    Automation_Peer second;
    ASSERT_TRUE(second.Connect(port));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(1u, second.Count(Line_Of(Event("9999"))));
}

// Forwarding never waits for korvel.dat: the marks stay in memory until it can be written again,
// and the failure is said once, however often the writes are tried.
TEST_F(Output_Test, Korvel_Dat_Unwritable_Forwards_From_Memory_And_Writes_The_Marks_When_It_Can_Be) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    const std::string dat = Settings_Folder() + "korvel.dat";
    // A folder at its path: never written over.
    fs::remove(dat);
    fs::create_directory(dat);
    // The watch sees the removal a moment later; a write before that still meets the old file.
    ASSERT_TRUE(Wait_Until(platform::Kept_Files_Watch_Idle, 30000));
    Append_Stored(Event("1212"));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == (Evt_Stored | Evt_Reported); }));
    EXPECT_EQ(1u, peer.Count(Line_Of(Event("1212"))));
    const std::string failing = "Event store " + dat + " cannot be written (" + std::strerror(EISDIR) +
                                "): events are forwarded from memory, and their delivery marks are written when it "
                                "can be written again.";
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(failing) == 1; }));
    EXPECT_EQ(QColor(Qt::red), Log_Colour(failing));
    EXPECT_TRUE(fs::is_directory(dat));

    // More events and the tries of a few seconds: forwarded, and nothing more said.
    Append_Stored(Event("1213"));
    ASSERT_TRUE(Wait_Until([] { return Status(1) == (Evt_Stored | Evt_Reported); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(1, Log_Count(failing));
    EXPECT_EQ(0, Log_Count("File open error"));
    EXPECT_EQ(2u, peer.Lines().size());

    // Gone: made again from memory, marks and all.
    fs::remove(dat);
    ASSERT_TRUE(Wait_Until([this] { return Status(0) == 7 && Disk_Status(0) == 7 && Status(1) == 7 && Disk_Status(1) == 7; },
                           10000));
    const std::string again = "Event store " + dat + " can be written again: delivery marks are written.";
    EXPECT_EQ(1, Log_Count(again));
    EXPECT_EQ(QColor(Qt::black), Log_Colour(again));
    EXPECT_EQ(2u, peer.Lines().size()); // nothing twice
}

TEST_F(Output_Test, Exit_While_Waiting_For_An_Answer_Ends_At_Once) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Automation_Peer peer;
    std::atomic<bool> got{false};
    peer.Set_Rule([&](size_t, const std::string &) { got = true; return Automation_Peer::None; });
    ASSERT_TRUE(peer.Connect(Server_Port()));
    Append_Stored(Event("1313"));
    ASSERT_TRUE(Wait_Until([&] { return got.load(); }));
    Main_Form->Pop_ExitClick();
    EXPECT_FALSE(Output_Port->Forwarding_Thread_Running());
    EXPECT_FALSE(Output_Port->Reader_Thread_Running());
    Stop();
    std::vector<std::string> lines = Log_File_Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find("Program closed"));
    for (const std::string &l : lines) EXPECT_EQ(std::string::npos, l.find("no ACK")) << l; // no 2-s time-out
}

TEST_F(Output_Test, Pause_Returns_With_The_Thread_At_Its_Gate_And_Resume_Goes_On) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    Automation_Peer peer;
    std::atomic<bool> got{false}, answered{false}, sent_while_paused{false};
    peer.Set_Rule([&](size_t, const std::string &line) {
        if (line.find("1414") != std::string::npos) {
            got = true;
            // The answer comes only once the pause has begun, so the pause has a send to wait for.
            Wait_Until([] { return !Output_Port->Run_Gate_Open(); });
            answered = true;
        } else if (!Output_Port->Run_Gate_Open()) {
            sent_while_paused = true;
        }
        return Automation_Peer::Ack;
    });
    ASSERT_TRUE(peer.Connect(Server_Port()));
    Append_Stored(Event("1414"));
    ASSERT_TRUE(Wait_Until([&] { return got.load(); }));
    Pause_Monitoring(); // the send under way finishes first, its ACK included
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(7, Status(0));
    EXPECT_FALSE(Output_Port->Run_Gate_Open());
    Append_Stored(Event("1515"));
    // Paused again: it returns with the thread back at its gate, past any cycle that could have
    // taken the record.
    Pause_Monitoring();
    EXPECT_EQ(Evt_Stored, Status(1)); // nothing moves while paused
    Resume_Monitoring();
    ASSERT_TRUE(Wait_Until([] { return Status(1) == 7; }));
    EXPECT_FALSE(sent_while_paused.load());
}

// Wiping a store pauses the output thread, and the rest of the program with it: a frame that
// arrives meanwhile is read, answered and stored only after the wipe, so its acknowledgement
// always stands for a record that is kept. The line under way still gets its answer.
TEST_F(Output_Test, A_Frame_During_The_Pause_Of_A_Wipe_Is_Answered_And_Stored_After_It) {
    struct Case {
        const char *name;
        void (*wipe)();
    } cases[] = {
        {"Clear Events", [] { Form_Events->Clear1Click(); }},
        {"Delete all objects", [] { Form_Latest_Events->Menu_Delete_ObjectsClick(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int rx_port = Free_Tcp_Port();
        Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0, "", static_cast<uint32_t>(rx_port));
        Start();
        ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Active(); }));

        // The peer holds its answer to the first record until the transmitter has had its chance.
        std::atomic<bool> held{false}, release{false};
        Automation_Peer peer;
        peer.Set_Rule([&](size_t, const std::string &line) {
            if (line.find("181111") != std::string::npos) {
                held = true;
                // Held past the sender's own wait below, whatever the machine's load.
                const auto until = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(Progress_Deadline_Ms);
                while (!release && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return Automation_Peer::Ack;
        });
        ASSERT_TRUE(peer.Connect(Server_Port()));
        ASSERT_TRUE(Wait_Until(Ready));
        Transmitter_Peer transmitter;
        ASSERT_TRUE(transmitter.Connect(rx_port));
        Append_Stored(Event("1111"));
        ASSERT_TRUE(Wait_Until([&] { return held.load(); })); // the peer's list is locked meanwhile

        std::atomic<bool> answered_in_pause{false};
        std::thread sender([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Progress_Deadline_Ms);
            while (Output_Port->Run_Gate_Open() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            dc09::TFrame_Options f;
            f.account = "2222";
            transmitter.Send(dc09::Build_Frame(f, 1));
            pollfd p{transmitter.Fd(), POLLIN, 0};
            answered_in_pause = poll(&p, 1, 500) > 0;
            release = true;
        });
        c.wipe();
        sender.join();
        EXPECT_FALSE(answered_in_pause.load());

        EXPECT_EQ("ACK", dc09::Check_Reply(transmitter.Wait_Reply(), 0, {}).id);
        ASSERT_TRUE(Wait_Until([&] { return peer.Count(Line_Of(Event("2222", "1401", "001"))) == 1; }));
        EXPECT_TRUE(Wait_Until([] {
            for (uint32_t i = 0; i < Event_Slot_Count; ++i)
                if (Field_Text(Event_Store.Event_Block->Slots[i].Account) == "2222" && Status(i) == 7) return true;
            return false;
        }));
        EXPECT_EQ("2222", Field_Text(Object_Table[0].Account));
        EXPECT_EQ(0, Log_Count("no ACK")) << Log_Text().toStdString(); // the held line was answered within the pause
        Stop();
        Write_Objects([] { std::memset(static_cast<void *>(Object_Table), 0, sizeof Object_Table); });
        fs::remove(Settings_Folder() + "korvel.dat");
        fs::remove(Settings_Folder() + "latevn.dat");
    }
}

// One row per outcome of the output thread's exchanges: a heartbeat (H), a supervision report (R)
// and a stored record (E), each answered as the row says (ACK once its list is used up).
TEST_F(Output_Test, Exchange_Outcomes_Of_The_Output_Thread) {
    using A = Automation_Peer::Answer;
    constexpr A Ack = Automation_Peer::Ack, Nak = Automation_Peer::Nak, None = Automation_Peer::None;
    struct Case {
        const char *name;
        uint32_t period;         // heartbeat, seconds
        bool report;             // a time-out report waits together with the record
        std::vector<A> h, r;     // answers to the heartbeats and to the reports, in order
        bool always_nak_h;       // every heartbeat NAKed
        std::string line;        // the step's log line, "" for none
        QColor colour;
        std::string sequence;    // the lines the peer gets first, by kind
        bool record_goes;        // the record is acknowledged in the end
    } cases[] = {
        {"heartbeat ACK", 1, false, {Ack}, {}, false, Established, Qt::black, "HE", true},
        {"heartbeat NAK", 1, false, {}, {}, true, "Link error (heartbeat): negative ACK from automation software.", Qt::red, "HH", false},
        {"heartbeat nothing: forwarding waits for the next ACK", 1, false, {None, Ack}, {}, false,
         "Link error (heartbeat): no ACK from automation software.", Qt::red, "HHE", true},
        {"report ACK, before forwarding", 0, true, {}, {Ack}, false, "", Qt::black, "RE", true},
        {"report NAK: 2-s pause, the forward pass goes on", 0, true, {}, {Nak, Ack}, false,
         "Link error (ping): negative ACK from automation software.", Qt::red, "RER", true},
        {"report nothing: not confirmed, no forward pass", 0, true, {}, {None, Ack}, false,
         "Link error (ping): no ACK from automation software.", Qt::red, "RRE", true},
    };
    char hb[MLR2_Line_Size];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(Mon_Port_TCP, TCP_Server, Listen_Port, c.period);
        Start();
        Build_Heartbeat_Line(hb, Settings.Test_Rec_Nr);
        const std::string report_line = "502003 187777E35001000\x14";
        const TDC9_Event record = Event("1234");
        auto kind = [&](const std::string &line) { return line == hb ? 'H' : line == report_line ? 'R' : 'E'; };
        Automation_Peer peer;
        std::atomic<size_t> h_seen{0}, r_seen{0};
        peer.Set_Rule([&](size_t, const std::string &line) {
            if (kind(line) == 'H') {
                size_t n = h_seen++;
                return c.always_nak_h ? Nak : n < c.h.size() ? c.h[n] : Ack;
            }
            if (kind(line) == 'R') {
                size_t n = r_seen++;
                return n < c.r.size() ? c.r[n] : Ack;
            }
            return Ack;
        });
        // Both wait before the thread's next cycle.
        Pause_Monitoring();
        TDC9_Object &o = Object_Table[0];
        if (c.report) {
            Write_Objects([&] {
                o.Rx_Time = 1700000000;
                std::strcpy(o.Account, "7777");
                std::strcpy(o.Receiver_Nr, "2");
                std::strcpy(o.Line_Nr, "3");
                Obj_Flags_Set(o, Obj_Ping_Lost | Obj_Report_Pending);
            });
        }
        Append_Stored(record);
        Resume_Monitoring();
        ASSERT_TRUE(peer.Connect(Server_Port()));

        ASSERT_TRUE(Wait_Until([&] { return peer.Lines().size() >= c.sequence.size(); }));
        if (c.record_goes) {
            ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
        }
        std::string got;
        for (const std::string &l : peer.Lines()) got += kind(l);
        EXPECT_EQ(c.sequence, got.substr(0, c.sequence.size()));
        if (!c.record_goes) {
            EXPECT_EQ(std::string::npos, got.find('E'));
            EXPECT_EQ(3, Status(0));
            EXPECT_EQ(Link_Open, Output_Port->Link_State()); // a NAK leaves the link unconfirmed
        }
        if (c.report) {
            EXPECT_TRUE(Wait_Until([&] { return Obj_Flags(o) == Obj_Ping_Lost; })); // cleared on its ACK
        }
        if (c.line.empty()) {
            EXPECT_EQ(0, Log_Count("Link error"));
        } else {
            EXPECT_GE(Log_Count(c.line), 1);
            EXPECT_EQ(c.colour, Log_Colour(c.line));
        }
        Stop();
        Write_Objects([] { std::memset(static_cast<void *>(Object_Table), 0, sizeof Object_Table); });
        fs::remove(Settings_Folder() + "korvel.dat");
        fs::remove(Settings_Folder() + "latevn.dat");
    }
}

// A report whose peer has just gone: the link is down at once, nothing waits, nothing is sent.
TEST_F(Output_Test, Report_Without_A_Peer_Drops_The_Link_And_Skips_Forwarding) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 0);
    Start();
    auto peer = std::make_unique<Automation_Peer>();
    ASSERT_TRUE(peer->Connect(Server_Port()));
    ASSERT_TRUE(Wait_Until(Ready));
    Output_Port->Timer_Out.Set_Enabled(false); // the tick would notice the missing peer first
    peer.reset();
    ASSERT_TRUE(Wait_Until([] { return Output_Port->ServerSocket_Out->Socket().ActiveConnections() == 0; }));
    ASSERT_TRUE(Ready());
    Pause_Monitoring();
    TDC9_Object &o = Object_Table[0];
    Write_Objects([&] {
        o.Rx_Time = 1700000000;
        std::strcpy(o.Account, "7777");
        Obj_Flags_Set(o, Obj_Ping_Lost | Obj_Report_Pending);
    });
    Append_Stored(Event("1234"));
    Resume_Monitoring();
    ASSERT_TRUE(Wait_Until([] { return Output_Port->Link_State() == 0; }));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 3; })); // persisted, never sent
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, Obj_Flags(o));
    EXPECT_EQ(0, Log_Count("Link error"));
}

// ---- TCP client ----------------------------------------------------------------------------

TEST_F(Output_Test, Client_Connects_And_Forwards) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    const int port = ntohs(sa.sin_port);

    Configure(Mon_Port_TCP, TCP_Client, static_cast<uint32_t>(port), 1);
    Start();
    const std::string connecting = "Connecting to automation software server. IP: 127.0.0.1  Port: " + std::to_string(port);
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(connecting) == 1; }));
    EXPECT_EQ("Automation software server: not connected.", Main_Form->Status_Panel_Text(1));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, Progress_Deadline_Ms));
    Automation_Peer peer;
    peer.Attach(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    close(listener);
    ASSERT_TRUE(Wait_Until([] { return Output_Port->ClientSocket_Out->Active(); }));
    // Taken up at the first tick after the connection completed, while the wait that the
    // attempt set (for an attempt that fails) still runs.
    ASSERT_TRUE(Wait_Until([&] { return Log_Count("Port " + std::to_string(port) + " connected.") == 1; }, 60000));
    EXPECT_GT(Output_Port->Retry_Countdown(), 0u);
    EXPECT_EQ("Automation software server: connected.", Main_Form->Status_Panel_Text(1));
    Append_Stored(Event("1616"));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(1u, peer.Count(Line_Of(Event("1616"))));
    EXPECT_EQ(1, Log_Count(Established));
}

TEST_F(Output_Test, Client_With_Nothing_Listening_Logs_The_Socket_Error_And_Retries_Sooner) {
    const int port = Free_Tcp_Port(); // a port nobody listens on

    Configure(Mon_Port_TCP, TCP_Client, static_cast<uint32_t>(port), 1);
    Start();
    const std::string refused = "Communication port error. " + std::string(std::strerror(ECONNREFUSED));
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(refused) == 1; }));
    EXPECT_EQ(QColor(Qt::red), Log_Colour(refused));
    EXPECT_EQ(10u, Output_Port->Retry_Countdown());
    EXPECT_EQ(0u, Output_Port->Link_State());
}

// ---- the tick's other branches -------------------------------------------------------------

TEST_F(Output_Test, Listener_Port_In_Use_Is_Logged_In_Red_And_Retried_Ten_Ticks_Later) {
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(busy, 1));
    socklen_t len = sizeof sa;
    getsockname(busy, reinterpret_cast<sockaddr *>(&sa), &len);
    const int port = ntohs(sa.sin_port);

    Configure(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(port), 1);
    Start();
    ASSERT_TRUE(Wait_Until([&] { return Log_Count("Opening automation software port " + std::to_string(port)) == 1; }));
    EXPECT_EQ(1, Log_Count(std::strerror(EADDRINUSE)));
    EXPECT_FALSE(Output_Port->ServerSocket_Out->Active());
    EXPECT_EQ(9u, Output_Port->Retry_Countdown());
    EXPECT_EQ("", Main_Form->Status_Panel_Text(1));
    close(busy);
}

TEST_F(Output_Test, Unticking_Open_Closes_The_Port_At_The_Early_Tick) {
    Configure(Mon_Port_TCP, TCP_Server, Listen_Port, 1);
    Start();
    Automation_Peer peer;
    ASSERT_TRUE(peer.Connect(Server_Port()));
    ASSERT_TRUE(Wait_Until([] { return (Output_Port->Link_State() & Link_Open) != 0; }));
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_TCP->setChecked(true);  // as a refresh would show it
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_TCP->setChecked(false); // the operator unticks it
    EXPECT_EQ(Mon_Port_Closed, Settings.Mon_Port_Mode);
    ASSERT_TRUE(Wait_Until([] { return Main_Form->Status_Panel_Text(1) == "Automation software port closed."; }));
    EXPECT_EQ(1, Log_Count("Automation software port " + std::to_string(Listen_Port) + " closed."));
    EXPECT_FALSE(Output_Port->ServerSocket_Out->Active());
    EXPECT_EQ(0u, Output_Port->Link_State());
    ASSERT_TRUE(Wait_Until([&] { return peer.Peer_Closed(); }));
}

// The operator switches the output off while events wait: the choice stands, said once in red
// with the number waiting (link tests and answered events are not waiting).
TEST_F(Output_Test, Switching_The_Output_Off_While_Events_Wait_Says_How_Many) {
    struct Case {
        const char *name;
        uint8_t mode;
        std::vector<uint8_t> statuses; // "1401" events stored with these, then one link test
        std::string line;              // the red line, empty for none
    } cases[] = {
        {"TCP, three waiting", Mon_Port_TCP, {Evt_Stored, Evt_Stored | Evt_On_Disk, Evt_Stored | Evt_On_Disk | Evt_Reported, Evt_Stored},
         "Automation output switched off while 3 events wait to be forwarded: new events will now overwrite them."},
        {"serial, one waiting", Mon_Port_Serial, {Evt_Stored | Evt_On_Disk},
         "Automation output switched off while 1 event waits to be forwarded: new events will now overwrite them."},
        {"TCP, none waiting", Mon_Port_TCP, {Evt_Stored | Evt_On_Disk | Evt_Reported}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No peer and no port: nothing is forwarded meanwhile. Each case with a new store.
        fs::remove(Settings_Folder() + "korvel.dat");
        Configure(c.mode, TCP_Server, Listen_Port, 1, "COM");
        Start();
        for (uint8_t status : c.statuses) {
            TDC9_Event e = Event("2020");
            e.Status = status;
            Append_Stored(e);
        }
        TDC9_Event link_test = Event("2020", "NULL");
        Append_Stored(link_test);
        QCheckBox *open = c.mode == Mon_Port_TCP ? Main_Form->Automation_Page->CheckBox_Mon_Port_Open_TCP
                                                 : Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial;
        open->setChecked(true);  // as a refresh would show it
        open->setChecked(false); // the operator unticks it
        EXPECT_EQ(Mon_Port_Closed, Settings.Mon_Port_Mode);
        EXPECT_EQ(c.line.empty() ? 0 : 1, Log_Count("Automation output switched off while"));
        if (!c.line.empty()) {
            EXPECT_EQ(1, Log_Count(c.line));
            EXPECT_EQ(QColor(Qt::red), Log_Colour(c.line));
        }
        Stop();
    }
}

TEST_F(Output_Test, Link_Setting_Edits_Store_Their_Fields) {
    Start();
    Main_Form->Automation_Page->LabeledEdit_Out_IP->setText("192.168.100.200");
    EXPECT_EQ("192.168.100.200", Field_Text(Settings.Out_IP));
    Main_Form->Automation_Page->ComboBox_COM_Nr->lineEdit()->setText("COM10");
    emit Main_Form->Automation_Page->ComboBox_COM_Nr->lineEdit()->textEdited("COM10");
    EXPECT_EQ("COM10", Field_Text(Settings.COM_Nr));
    Main_Form->Automation_Page->ComboBox_COM_Nr->lineEdit()->setText("COM100");
    emit Main_Form->Automation_Page->ComboBox_COM_Nr->lineEdit()->textEdited("COM100");
    EXPECT_EQ("", Field_Text(Settings.COM_Nr));
    Main_Form->Automation_Page->RadioButton_Mon_Client->setChecked(true);
    EXPECT_EQ(TCP_Client, Settings.Mon_TCP_Role);
    Main_Form->Automation_Page->RadioButton_Mon_Server->setChecked(true);
    EXPECT_EQ(TCP_Server, Settings.Mon_TCP_Role);
}

// ---- serial --------------------------------------------------------------------------------

// A pseudo-terminal reached as "COM42": the name must fit COM_Nr, so a COM42 link to the
// terminal's absolute path is made in a folder of the test's own, where the port looks for it.
class Serial_Output_Test : public Output_Test {
protected:
    void SetUp() override {
        Output_Test::SetUp();
        Plug_In();
        Comm_Device_Folder = Runtime_Folder();
    }
    // A new terminal pair, reached as the port's name (an adapter plugged in).
    void Plug_In() {
        char name[256];
        ASSERT_EQ(0, openpty(&master_, &slave_, name, nullptr, nullptr));
        pty_name_ = name;
        unlink((Runtime_Folder() + com_).c_str());
        ASSERT_EQ(0, symlink(name, (Runtime_Folder() + com_).c_str())) << std::strerror(errno);
    }
    void TearDown() override {
        Output_Test::TearDown();
        Comm_Device_Folder = "/dev/";
        if (slave_ >= 0) close(slave_);
    }
    int master_ = -1, slave_ = -1;
    const std::string com_ = "COM42";
    std::string pty_name_;
    const std::string opened_ = "Automation software port " + com_ + " is open.";
};

TEST_F(Serial_Output_Test, Serial_Forwards_And_Reads_The_Answers) {
    Configure(Mon_Port_Serial, TCP_Server, 0, 1, com_.c_str());
    Automation_Peer peer;
    peer.Attach(master_);
    Start();
    ASSERT_TRUE(Wait_Until([&] { return Log_Count("Automation software port " + com_ + " is open.") == 1; }));
    Append_Stored(Event("1717"));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(1u, peer.Count(Line_Of(Event("1717"))));
    EXPECT_EQ(1, Log_Count(Established));
    ASSERT_TRUE(Wait_Until([&] { return Main_Form->Status_Panel_Text(1) == QString::fromStdString("Automation software port " + com_ + " is open."); }));

    // Closing the output closes the port.
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->setChecked(true);
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->setChecked(false);
    ASSERT_TRUE(Wait_Until([&] { return Log_Count("Automation software port " + com_ + " closed.") == 1; }));
    EXPECT_FALSE(Output_Port->Serial_Open());
    Stop();
    peer.Close();
    master_ = -1;
}

TEST_F(Serial_Output_Test, Nak_Over_Serial_Is_Handed_On_Like_An_Ack) {
    Configure(Mon_Port_Serial, TCP_Server, 0, 0, com_.c_str());
    Automation_Peer peer;
    std::atomic<int> n{0};
    peer.Set_Rule([&](size_t, const std::string &) { return n++ == 0 ? Automation_Peer::Nak : Automation_Peer::Ack; });
    peer.Attach(master_);
    Start();
    Append_Stored(Event("1818"));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(2u, peer.Count(Line_Of(Event("1818"))));
    EXPECT_EQ(1, Log_Count("Link error (data): negative ACK from automation software."));
    Stop();
    peer.Close();
    master_ = -1;
}

// A port missing at the start: the output stays configured and its events wait; the failure is
// said once (red line and box), the open is tried again every few seconds, and one black line
// says when it opens.
TEST_F(Serial_Output_Test, A_Port_That_Cannot_Be_Opened_Stays_Configured_And_Opens_Once_It_Is_There) {
    const std::string link = Runtime_Folder() + com_;
    ASSERT_EQ(0, unlink(link.c_str())); // not plugged in
    Configure(Mon_Port_Serial, TCP_Server, 0, 0, com_.c_str());
    Start();
    Append_Stored(Event("2121"));
    const std::string failed = "Automation software port " + com_ + " cannot be opened: " + std::strerror(ENOENT) + " (" +
                               std::to_string(ENOENT) + "). Opening it again every 5 s; events wait until it opens.";
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(failed) == 1; }));
    EXPECT_EQ(QColor(Qt::red), Log_Colour(failed));
    ASSERT_TRUE(Wait_Until([&] { return !Boxes.empty(); }));
    EXPECT_EQ("Error opening " + com_ + ". Port already in use?", Boxes[0].Text.toStdString());
    EXPECT_EQ(Mon_Port_Serial, Settings.Mon_Port_Mode);
    EXPECT_EQ(QString::fromStdString("Automation software port " + com_ + " is not open."), Main_Form->Status_Panel_Text(1));
    // Some more failed attempts say nothing more.
    Wait_Until([] { return false; }, 6000);
    EXPECT_EQ(1, Log_Count(failed));
    EXPECT_EQ(1u, Boxes.size());

    Automation_Peer plugged;
    plugged.Attach(master_);
    master_ = -1;
    ASSERT_EQ(0, symlink(pty_name_.c_str(), link.c_str())); // plugged in
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(opened_) == 1; }));
    EXPECT_EQ(QColor(Qt::black), Log_Colour(opened_));
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(1u, plugged.Count(Line_Of(Event("2121"))));
    EXPECT_EQ(1, Log_Count(failed));
    Stop();
    plugged.Close();
}

// The far end goes away (an adapter unplugged): the failure the workers meet is said once, the
// port is closed and opened again once it is back, and the events that waited meanwhile go out.
TEST_F(Serial_Output_Test, A_Port_That_Fails_Is_Closed_Said_Once_And_Reopened_When_It_Is_Back) {
    Configure(Mon_Port_Serial, TCP_Server, 0, 1, com_.c_str());
    auto peer = std::make_unique<Automation_Peer>();
    peer->Attach(master_);
    master_ = -1;
    Start();
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(Established) == 1; }));

    peer->Close(); // unplugged
    const std::string failed = "Automation software port " + com_ + " failed: " + std::strerror(EIO) + " (" +
                               std::to_string(EIO) + "). The port is closed. Opening it again every 5 s; events wait until it opens.";
    ASSERT_TRUE(Wait_Until([&] { return Log_Count(failed) == 1; }));
    EXPECT_EQ(QColor(Qt::red), Log_Colour(failed));
    EXPECT_FALSE(Output_Port->Serial_Open());
    Append_Stored(Event("2222"));
    // Attempts on the dead terminal say nothing more.
    Wait_Until([] { return false; }, 6000);
    EXPECT_EQ(Evt_Stored | Evt_On_Disk, Status(0));

    close(slave_);
    slave_ = -1;
    Plug_In();
    peer = std::make_unique<Automation_Peer>();
    peer->Attach(master_);
    master_ = -1;
    ASSERT_TRUE(Wait_Until([] { return Status(0) == 7; }));
    EXPECT_EQ(1u, peer->Count(Line_Of(Event("2222"))));
    EXPECT_EQ(2, Log_Count(opened_));
    EXPECT_EQ(1, Log_Count(failed));
    EXPECT_EQ(0, Log_Count("cannot be opened"));
    EXPECT_EQ(0, Log_Count("COM port error"));
    EXPECT_EQ(0, Log_Count("Serial Port Error"));
    EXPECT_EQ(1u, Boxes.size());
    Stop();
    peer->Close();
}

// The look for other programs on the serial ports (the port list's and the output's open) never
// holds the main thread: frames are answered while both looks run, and a file that another
// process holds on a file system that does not answer (a hung FUSE mount) is never asked about.
TEST_F(Serial_Output_Test, Frames_Are_Answered_While_The_Ports_Other_Users_Are_Looked_For) {
    const std::string mnt = Runtime_Folder() + "mnt";
    fs::create_directories(mnt);
    Hung_Fuse fuse;
    const std::string why = fuse.Start(mnt);
    if (!why.empty()) GTEST_SKIP() << why;
    Scan_Gate gate;
    // Code that waits on the hung file system on the main thread would wait for ever: after 30 s
    // the file system gives up, and the test can tell that the answer came only then.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::atomic<bool> gave_up{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(m);
        if (cv.wait_for(l, std::chrono::seconds(30), [&] { return finished; })) return;
        gave_up = true;
        gate.Open();
        fuse.Stop();
    });
    auto end_watchdog = [&] {
        {
            std::lock_guard<std::mutex> g(m);
            finished = true;
        }
        cv.notify_all();
        if (watchdog.joinable()) watchdog.join();
    };
    struct Guard {
        std::function<void()> at_end;
        ~Guard() { at_end(); }
    } guard{end_watchdog};

    const int rx_port = Free_Tcp_Port();
    Configure(Mon_Port_Serial, TCP_Server, 0, 0, com_.c_str(), static_cast<uint32_t>(rx_port));
    Start();
    Main_Form->Automation_Page->Com_Ports_Available->trigger(); // as showing the page does
    // The list's look and the output's (its first tick) both wait at the gate.
    EXPECT_TRUE(Wait_Until([&] { return gate.Started() >= 2; }, 30000));
    Transmitter_Peer transmitter;
    ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Active(); }, 30000));
    ASSERT_TRUE(transmitter.Connect(rx_port));
    dc09::TFrame_Options f;
    f.account = "3333";
    transmitter.Send(dc09::Build_Frame(f, 1));
    EXPECT_EQ("ACK", dc09::Check_Reply(transmitter.Wait_Reply(30000), 0, {}).id);
    EXPECT_FALSE(gave_up.load()) << "answered only once the hung file system gave up";
    EXPECT_TRUE(Main_Form->Automation_Page->Com_Ports_Pending()) << "the list's look had already ended";
    EXPECT_FALSE(Output_Port->Serial_Open()) << "the output's look had already ended";

    gate.Open();
    EXPECT_TRUE(Wait_Until([] { return !Main_Form->Automation_Page->Com_Ports_Pending(); }, 30000));
    EXPECT_TRUE(Wait_Until([&] { return Log_Count("Automation software port " + com_ + " is open.") == 1; }, 30000));
    EXPECT_TRUE(Output_Port->Serial_Open());
    EXPECT_TRUE(Boxes.empty());
    end_watchdog();
    EXPECT_FALSE(fuse.Getattr_Seen()) << "a file that is no device was asked for its attributes";
    Stop();
}

} // namespace

