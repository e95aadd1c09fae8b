// The system log as the operator reads it afterwards: the last line about a state is the true
// one, nothing folded is lost at the close, and a month's file that is no file is said once.
#include <gtest/gtest.h>

#include <QDate>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/system_log.h"
#include "app_fixture.h"
#include "common/free_port.h"
#include "dc09_frame.h"
#include "receiver/conn_table.h"
#include "test_peer.h"

namespace {

namespace fs = std::filesystem;

class System_Log_States : public Korvel_App_Test {
protected:
    void Start_Receiver() {
        port = Free_Tcp_Port();
        fs::create_directories(Settings_Folder());
        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.DC9_Port_Enable = 1;
        s.DC9_Port = static_cast<uint32_t>(port);
        ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
        Start();
        ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Active(); }, 30000));
    }

    int Count(const std::vector<std::string> &lines, const std::string &text) const {
        int n = 0;
        for (const std::string &l : lines) n += l.find(text) != std::string::npos;
        return n;
    }

    int port = 0;
};

// korvel.dat taken away and given back between frames, faster than the flood bound allows lines
// of one kind: every change is logged, and the log ends saying the store refuses messages.
TEST_F(System_Log_States, A_Flapping_Store_State_Is_Never_Folded_And_The_Log_Ends_On_The_True_State) {
    Start_Receiver();
    Transmitter_Peer peer;
    ASSERT_TRUE(peer.Connect(port));
    unsigned seq = 0;
    auto send = [&](const std::string &account) {
        dc09::TFrame_Options f;
        f.account = account;
        ASSERT_TRUE(peer.Send(dc09::Build_Frame(f, ++seq)));
    };
    auto account_seen = [](const std::string &account) {
        for (uint32_t i = 0; i < Object_Count && Object_Table[i].Rx_Time != 0; ++i)
            if (account == Object_Table[i].Account) return true;
        return false;
    };
    // The stamp of the connection's last renewal: the read handler's last step for each chunk.
    auto heard = [&] {
        const TConn_Table &table = Receiver->Connections();
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (table.Conn_Countdown[i] != 0 && table.Conn_Port[i] == static_cast<uint32_t>(peer.Local_Port()))
                return table.Conn_Heard[i];
        return uint64_t{0};
    };
    auto refused = [&](const std::string &account) {
        fs::remove(Event_Store.File_Name());
        fs::create_directory(Event_Store.File_Name());
        const uint64_t before = heard();
        send(account);
        // Read, but not answered, and no trace of it in the objects.
        ASSERT_TRUE(Wait_Until([&] { return heard() != before; }, 30000)) << account;
        peer.Pump();
        EXPECT_EQ("", peer.Received());
        EXPECT_FALSE(account_seen(account)) << account;
    };
    auto acknowledged = [&](const std::string &account) {
        fs::remove(Event_Store.File_Name());
        std::ofstream(Event_Store.File_Name(), std::ios::binary) << std::string(Event_Block_Image_Size, '\0');
        send(account);
        EXPECT_EQ("ACK", dc09::Check_Reply(peer.Wait_Reply(30000), 0, {}).id) << account;
    };
    constexpr int Episodes = 5;
    for (int i = 0; i < Episodes; ++i) {
        refused("21" + std::to_string(i) + "0");
        acknowledged("31" + std::to_string(i) + "0");
    }
    refused("4100");
    Stop();

    const std::vector<std::string> lines = Log_File_Lines();
    // The receiver's lines; the output thread says the same file's state for its marks apart.
    const std::string cannot =
        "Event store " + Event_Store.File_Name() + " cannot be written (Is a directory): messages are not acknowledged.";
    const std::string again = "Event store " + Event_Store.File_Name() + " written again: messages are acknowledged.";
    EXPECT_EQ(Episodes + 1, Count(lines, cannot));
    EXPECT_EQ(Episodes, Count(lines, again));
    EXPECT_EQ(0, Count(lines, "more lines like it"));
    std::string last_store_line;
    for (const std::string &l : lines)
        if (l.find("Event store " + Event_Store.File_Name()) != std::string::npos && l.find(": messages are") != std::string::npos)
            last_store_line = l;
    EXPECT_NE(std::string::npos, last_store_line.find(cannot)) << last_store_line;
}

struct Said_Line {
    std::string text;
    bool red;
    bool operator==(const Said_Line &) const = default;
};
void PrintTo(const Said_Line &l, std::ostream *os) { *os << (l.red ? "red:" : "black:") << l.text; }

// What the start says of korvel.dat after its banner, in the log's order and colours: how many
// events wait (black), a store found full (red, as while running), and records the load set to
// the state they stand for (black, as found at start, never as a change while running).
TEST_F(System_Log_States, The_Start_Says_What_It_Found_In_The_Event_Store) {
    enum class Store { Empty, One_Waiting, Three_Waiting, Full, Found_3_And_5 };
    using Line = Said_Line;
    struct Case {
        const char *name;
        Store store;
        uint8_t mode;
        // After "Event store <path>" (or "File <path>" where it starts with "held").
        std::vector<Line> said;
    };
    const std::string waiting = " to be forwarded to the automation software.";
    const std::string overwritten = " to be forwarded to the automation software; no automation output is configured: "
                                    "new events overwrite them.";
    const std::string full = " is full of events waiting for the automation software: messages are not acknowledged.";
    const Case cases[] = {
        {"empty", Store::Empty, Mon_Port_TCP, {}},
        {"one waiting", Store::One_Waiting, Mon_Port_TCP, {{" holds 1 event waiting" + waiting, false}}},
        {"three waiting", Store::Three_Waiting, Mon_Port_Serial, {{" holds 3 events waiting" + waiting, false}}},
        {"full", Store::Full, Mon_Port_TCP, {{" holds 4096 events waiting" + waiting, false}, {full, true}}},
        {"full without an output", Store::Full, Mon_Port_Closed, {{" holds 4096 events waiting" + overwritten, false}}},
        {"statuses 3 and 5",
         Store::Found_3_And_5,
         Mon_Port_TCP,
         {{" held 2 records in a state the program does not leave, found at start: 1 was set to waiting (to be "
           "forwarded again), 1 to reported.",
           false},
          {" holds 1 event waiting" + waiting, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(Settings_Folder());
        port = Free_Tcp_Port();
        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.DC9_Port_Enable = 1;
        s.DC9_Port = static_cast<uint32_t>(port);
        s.Mon_Port_Mode = c.mode;
        s.Mon_Port = static_cast<uint32_t>(Free_Tcp_Port()); // nobody connects
        std::strcpy(s.COM_Nr, "COM99");                      // no such port
        ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
        std::vector<char> image(Event_Block_Image_Size, 0);
        const uint32_t records = c.store == Store::Full ? Event_Slot_Count
                                 : c.store == Store::Three_Waiting ? 3
                                 : c.store == Store::Empty ? 0 : c.store == Store::One_Waiting ? 1 : 2;
        // The next record goes after the newest: a store full only when all slots wait.
        const uint32_t write_index = records % Event_Slot_Count;
        std::memcpy(image.data(), &write_index, 4);
        for (uint32_t i = 0; i < records; ++i) {
            TDC9_Event e{};
            e.Status = c.store != Store::Found_3_And_5 ? Evt_Stored
                       : i == 0 ? Evt_Stored | Evt_On_Disk : Evt_Stored | Evt_Reported;
            std::strcpy(e.Account, "1234");
            std::strcpy(e.Event_Code, "1130");
            std::memcpy(image.data() + Event_Slot_File_Offset(i), &e, sizeof e);
        }
        std::ofstream(Settings_Folder() + "korvel.dat", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
        Start();
        ASSERT_TRUE(Wait_Until([&] { return Count(Log_File_Lines(), "Opening receiver port") == 1; }, 30000));

        // The pane, oldest line first, with each line's colour.
        const std::string path = Event_Store.File_Name();
        std::vector<Line> said;
        std::vector<std::string> pane;
        for (QTextBlock b = Main_Form->RichEdit_Log->document()->lastBlock(); b.isValid(); b = b.previous()) {
            const std::string text = b.text().toStdString();
            pane.push_back(text);
            for (const std::string &named : {"  Event store " + path, "  File " + path})
                if (const size_t at = text.find(named); at != std::string::npos)
                    said.push_back({text.substr(at + named.size()),
                                    b.begin().fragment().charFormat().foreground().color() == QColor(255, 0, 0)});
        }
        EXPECT_EQ(c.said, said);
        ASSERT_FALSE(pane.empty());
        EXPECT_NE(std::string::npos, pane[0].find("  Program started."));
        EXPECT_EQ(0, Count(pane, "while running"));
        Stop();
        fs::remove_all(Settings_Folder());
    }
}

// Lines folded just before the close are summed up before the log's last line.
TEST_F(System_Log_States, Summaries_Pending_At_The_Close_Come_Before_Program_Closed) {
    Start();
    const std::string kind = "Unrecognised data received from IP: 127.0.0.1, port: ";
    for (int i = 0; i < 10; ++i) Write_System_Log(kind + std::to_string(40000 + i), clRed);
    Stop();
    const std::vector<std::string> lines = Log_File_Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.back().ends_with("  Program closed\r")) << lines.back();
    EXPECT_NE(std::string::npos,
              lines[lines.size() - 2].find(kind + "40009 (and 6 more lines like it within a second, not logged one by one)"))
        << lines[lines.size() - 2];
}

// A named pipe where the month's file should be (here one with a reader, which a blocking
// writer would fill): no line goes into it, and the pane says so once, in red.
TEST_F(System_Log_States, A_Month_File_That_Is_A_Named_Pipe_Is_Said_Once_And_Never_Written) {
    fs::create_directories(Settings_Folder());
    const QDate today = QDate::currentDate();
    const std::string log = Log_File_Name_For(Settings_Folder(), today.year(), today.month());
    ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
    const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Start();
    for (const char *line : {"Line a", "Line b", "Line c"}) Write_System_Log(line, clBlack);
    char buf[256];
    EXPECT_LE(read(reader, buf, sizeof buf), 0); // nothing came through the pipe
    close(reader);

    const QString said = QString::fromStdString("System log file " + log +
                                                " cannot be written (not a regular file): log lines are shown here only.");
    const QString pane = Main_Form->RichEdit_Log->toPlainText();
    EXPECT_EQ(1, pane.count(said)) << pane.toStdString();
    EXPECT_EQ(1, pane.count("  Line c"));
}

} // namespace
