// Each port on its own, without the main window or any other window: the stores on disk in a
// temporary folder, peers on loopback, and a plain listener that records what the port tells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/system_log.h"
#include "app/event_store.h"
#include "app/port_listener.h"
#include "app/stores.h"
#include "automation/mlr2_format.h"
#include "automation/output_link.h"
#include "automation/output_port.h"
#include "automation_peer.h"
#include "common/free_port.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "dc09_frame.h"
#include "receiver/conn_table.h"
#include "receiver/receiver_port.h"
#include "test_peer.h"

namespace {

// What a port told, as it told it.
class Recording_Listener final : public TPort_Listener {
public:
    // Records each line with whether it was red; the line-kind argument is ignored.
    void Log_Line(const std::string &text, TColor color, TLog_Line) override {
        Lines.push_back(text);
        Red.push_back(color == clRed);
    }
    void Alert() override { ++Alerts; }
    void Port_State(const std::string &text) override { States.push_back(text); }
    bool Log_Ready() const override { return false; }
    // Each chunk is copied into a string of exactly length bytes.
    void Chunk_Received(const char *text, size_t length) override { Chunks.emplace_back(text, length); }
    void Answer_Received(uint8_t byte) override { Answers.push_back(byte); }
    void Events_Changed() override { ++Event_Changes; }
    // Both watch queries answer true; the output test expects answer bytes and event changes to be
    // recorded.
    bool Answers_Watched() const override { return true; }
    bool Events_Watched() const override { return true; }

    bool Logged(const std::string &text) const { return std::find(Lines.begin(), Lines.end(), text) != Lines.end(); }
    // Only the most recent state counts, so a match means the port is in that state now.
    bool In_State(const std::string &text) const { return !States.empty() && States.back() == text; }

    std::vector<std::string> Lines;
    std::vector<bool> Red;
    std::vector<std::string> States;
    std::vector<std::string> Chunks;
    std::vector<uint8_t> Answers;
    int Alerts = 0;
    int Event_Changes = 0;
};

// The stores in a temporary folder, loaded as the start-up loads them, and no window at all.
class Port_Alone : public ::testing::Test {
protected:
    // Order matters: the file paths are set first, then the settings file is written, then the
    // event store is loaded, then the remaining stores, and only then does watching start.
    void Start_Stores(const std::function<void(TReceiver_Settings &)> &adjust) {
        // An empty root means the temporary folder was not made. The ASSERT then returns from this
        // helper with stores_loaded_ still false, so TearDown closes nothing.
        ASSERT_FALSE(dir_.Root().empty());
        Settings_Dir = dir_.Root() + "/";
        Cfg_File_Name = Settings_Dir + "korvel.cfg";
        Event_Store.Set_File_Name(Settings_Dir + "korvel.dat");
        Objects_File_Name = Settings_Dir + "latevn.dat";
        TReceiver_Settings s;
        Set_Default_Settings(s);
        // The caller's changes are applied on top of the defaults before the file is written.
        adjust(s);
        ASSERT_TRUE(Save_Settings_File(Cfg_File_Name, s).Ok());
        ASSERT_TRUE(Event_Store.Load().Ok());
        Load_All_Stores();
        Event_Store.Start_Watching();
        Object_Store.Watch();
        stores_loaded_ = true;
    }

    // Closes the files and releases the event store only when Start_Stores got through to the end.
    void TearDown() override {
        if (!stores_loaded_) return;
        Event_Store.Close_File();
        Close_Store_Files();
        Event_Store.Release();
    }

    // Proof that nothing here reaches for a window: the log writer has none to show lines in.
    static void Expect_No_Window() { EXPECT_EQ(nullptr, Report); }

    // Handed to each port by reference, so it must outlive the ports built inside the tests.
    Recording_Listener told;

private:
    Temp_Dir dir_{"korvel_port_alone"};
    bool stores_loaded_ = false;
};

TEST_F(Port_Alone, Receiver_Port_Opens_Answers_And_Stores_A_Frame_And_Tells_Only_Its_Listener) {
    const int port = Free_Tcp_Port();
    Start_Stores([port](TReceiver_Settings &s) {
        s.DC9_Port_Enable = 1;
        s.DC9_Port = static_cast<uint32_t>(port);
    });
    Expect_No_Window();
    TReceiver_Port receiver(told);
    receiver.Set_Shown_Port(std::to_string(port));
    receiver.Start();
    // The state text has two spaces before "Connections".
    const std::string open_state = "Receiver port is open.  Connections: 0";
    ASSERT_TRUE(Wait_Until([&] { return told.In_State(open_state); }));
    EXPECT_TRUE(told.Logged("Opening receiver port " + std::to_string(port)));
    EXPECT_TRUE(told.Logged("Port " + std::to_string(port) + " is open."));

    dc09::TFrame_Options f;
    f.account = "12AB";
    f.receiver = "5";
    f.line = "2";
    f.event = "130";
    f.zone = "015";
    const std::string frame = dc09::Build_Frame(f, 17);
    Transmitter_Peer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.Send(frame));
    const std::string reply = peer.Wait_Reply();
    EXPECT_EQ("ACK", dc09::Check_Reply(reply, 0, {}).id) << dc09::Printable(reply);

    // The chunk as it came, the record in memory and in korvel.dat's slot, the connection in the
    // port's own table with the accepted frame's countdown.
    ASSERT_EQ(1u, told.Chunks.size());
    EXPECT_EQ(frame, told.Chunks[0]);
    // One accepted frame moves the write index from 0 to 1, and the record sits in slot 0.
    EXPECT_EQ(1u, Event_Store.Event_Block->Write_Index);
    EXPECT_STREQ("12AB", Event_Store.Event_Block->Slots[0].Account);
    const std::vector<char> file = Read_File(Event_Store.File_Name());
    ASSERT_GE(file.size(), Event_Slot_File_Offset(0) + sizeof(TDC9_Event));
    // The file copy of slot 0 must match the record in memory, leaving out its first byte.
    EXPECT_EQ(0, std::memcmp(&file[Event_Slot_File_Offset(0) + 1],
                             reinterpret_cast<const char *>(&Event_Store.Event_Block->Slots[0]) + 1, sizeof(TDC9_Event) - 1));
    uint32_t held = 0;
    // Counts the table entries that have a running countdown and the peer's own local port;
    // exactly one must match.
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
        held += receiver.Connections().Conn_Countdown[i] != 0 &&
                 receiver.Connections().Conn_Port[i] == static_cast<uint32_t>(peer.Local_Port());
    EXPECT_EQ(1u, held);
    ASSERT_TRUE(Wait_Until([&] { return told.In_State("Receiver port is open.  Connections: 1"); }));

    // Stopped, it drops the connection and tells nothing more.
    receiver.Stop();
    EXPECT_FALSE(receiver.ServerSocket_DC9->Active());
    EXPECT_TRUE(peer.Wait_Closed());
    // Nothing in the run raised an alert or logged a red line.
    EXPECT_EQ(0, told.Alerts);
    EXPECT_TRUE(std::none_of(told.Red.begin(), told.Red.end(), [](bool red) { return red; }));
    Expect_No_Window();
}

TEST_F(Port_Alone, Output_Port_Forwards_An_Event_To_Its_Peer_And_Ends_Its_Threads_Without_A_Window) {
    const int port = Free_Tcp_Port();
    Start_Stores([port](TReceiver_Settings &s) {
        s.Mon_Port_Mode = Mon_Port_TCP;
        s.Mon_TCP_Role = TCP_Server;
        s.Mon_Port = static_cast<uint32_t>(port);
        s.Test_Heartbeat_Period = 0; // the link is confirmed once open: the event is the first line
    });
    Expect_No_Window();
    {
        TOutput_Port output(told);
        output.Start_Timer();
        output.Start_Threads();
        const std::string waiting = "Automation software port " + std::to_string(port) + " is open. Waiting for connection...";
        ASSERT_TRUE(Wait_Until([&] { return told.Logged(waiting); }));

        Automation_Peer peer;
        ASSERT_TRUE(peer.Connect(port));
        ASSERT_TRUE(Wait_Until([&] { return told.In_State("Automation software: connected (1)."); }));
        // Both bits must be set together: the link is open and confirmed.
        ASSERT_TRUE(Wait_Until([&] { return output.Link_State() == (Link_Open | Link_Confirmed); }));

        TDC9_Event e{};
        std::strcpy(e.Receiver_Nr, "1");
        std::strcpy(e.Line_Nr, "1");
        std::strcpy(e.Account, "1234");
        std::strcpy(e.Event_Code, "1401");
        std::strcpy(e.Group, "01");
        std::strcpy(e.Zone, "015");
        e.Rx_Time = 1700000000;
        e.Signal_Level = Signal_None;
        e.Status = Evt_Stored;
        {
            // The event store is appended under its file lock, because the output port's threads
            // read the same store.
            std::lock_guard<std::mutex> g(Event_Store.Events_File_Lock);
            Event_Store.Append_Event(e);
        }
        char line[MLR2_Line_Size];
        // The line the peer must receive, formatted from the same record; it must arrive exactly
        // once.
        Format_MLR2_Line(line, e);
        // Sent on the port's own socket, acknowledged, marked, and the change told.
        ASSERT_TRUE(Wait_Until([&] { return (Evt_Status(Event_Store.Event_Block->Slots[0]) & Evt_Reported) != 0; }));
        EXPECT_EQ(1u, peer.Count(line));
        ASSERT_TRUE(Wait_Until([&] { return !told.Answers.empty() && told.Event_Changes > 0; }));
        EXPECT_EQ(Answer_ACK, told.Answers[0]);

        // The shutdown order is Begin_Close, then Stop, then End_Threads, after which no thread
        // runs and no thread object is held.
        output.Begin_Close();
        output.Stop();
        EXPECT_TRUE(output.End_Threads().Ok());
        EXPECT_FALSE(output.Threads_Running());
        EXPECT_FALSE(output.Holds_Thread_Objects());
    }
    EXPECT_EQ(0, told.Alerts);
    Expect_No_Window();
}

} // namespace
