// Settings and store files the program may read but not write, or not read at all: it uses what
// it can read, says in red what it cannot do, and never writes over waiting events it did not read.
#include "e2e_support.h"

namespace {

using namespace e2e;

// The program started as an ordinary user, for whom file modes count (root writes any file).
class Store_Files_E2E : public Korvel_E2E {
protected:
    void Start_As_User() { korvel_ = std::make_unique<Child>(Korvel_As_User(), Env()); }
};

TEST_F(Store_Files_E2E, Read_Only_Settings_Are_Used_And_Said_To_Be_Unsavable) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    const std::string cfg = settings_ + "korvel.cfg";
    fs::permissions(cfg, fs::perms::owner_read, fs::perm_options::replace);
    Start_As_User();
    // The port of the file is open: the settings were read, not zeroed.
    Wait_For_Receiver();
    const std::string said = "Settings cannot be saved: file " + cfg + " cannot be opened for writing (Permission denied).";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(said) == 1; }));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    EXPECT_EQ(1, Log_Count(said));
}

// A korvel.cfg cut short (a write stopped by a crash or a full disk) is used as far as it goes,
// said once in the start-up lines, and left as it is.
TEST_F(Store_Files_E2E, A_Settings_File_Cut_Short_Is_Said_Once_And_Left_As_It_Is) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    const std::string cfg = settings_ + "korvel.cfg";
    fs::resize_file(cfg, 100);
    Start_Korvel();
    // The receiver's port lies in the first 100 bytes: it opens.
    Wait_For_Receiver();
    const std::string said = "Settings file " + cfg +
                             " is 100 bytes long, not 256: the settings after its first 100 bytes were set to zero; "
                             "the file was left as it is.";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(said) == 1; }));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    EXPECT_EQ(1, Log_Count(said));
    EXPECT_EQ(100u, fs::file_size(cfg));
}

// A korvel.dat that cannot be read holds events nobody has forwarded yet: it is said in red, no
// frame is acknowledged (nothing can be kept), and the file stays as it was for the next start.
TEST_F(Store_Files_E2E, An_Unreadable_Event_Store_Is_Said_And_Never_Written) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    const std::string dat = settings_ + "korvel.dat";
    std::vector<char> image(Event_Block_Image_Size, 0);
    TDC9_Event waiting{};
    waiting.Status = Evt_Stored;
    std::strcpy(waiting.Account, "1234");
    std::strcpy(waiting.Event_Code, "1130");
    waiting.Rx_Time = 1700000000;
    std::memcpy(image.data() + Event_Slot_File_Offset(0), &waiting, sizeof waiting);
    const uint32_t index = 1;
    std::memcpy(image.data(), &index, 4);
    {
        std::ofstream f(dat, std::ios::binary);
        f.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    fs::permissions(dat, fs::perms::owner_write, fs::perm_options::replace);
    Start_As_User();

    const std::string unread = "File " + dat +
                               " cannot be read (Permission denied): the store starts empty, and the file is left as it "
                               "is for the next start.";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(unread) == 1; }));
    // Link tests until one reaches the store: it is refused, and none is acknowledged.
    const std::string refused = "Event store " + dat + " cannot be written (Permission denied)";
    bool acknowledged = false;
    EXPECT_TRUE(Wait_For([&] {
        acknowledged = acknowledged || Send_Frame({"--null"}, Short_Answer_Ms);
        return Log_Count(refused) > 0;
    }));
    EXPECT_FALSE(acknowledged);
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));

    std::ifstream f(dat, std::ios::binary);
    EXPECT_EQ(image, std::vector<char>((std::istreambuf_iterator<char>(f)), {}));
}

// A korvel.dat that can be read but not written: what waits in it is forwarded all the same, the
// failure is said once (not at every try), and the marks reach the file once it can be written.
TEST_F(Store_Files_E2E, Events_Waiting_In_A_Read_Only_Event_Store_Are_Forwarded_And_Marked_Later) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port), "", 0);
    const std::string dat = settings_ + "korvel.dat";
    std::vector<char> image(Event_Block_Image_Size, 0);
    const uint32_t index = 5;
    std::memcpy(image.data(), &index, 4);
    for (uint32_t i = 0; i < index; ++i) {
        TDC9_Event e{};
        e.Status = Evt_Stored;
        std::strcpy(e.Account, ("D00" + std::to_string(i)).c_str());
        std::strcpy(e.Event_Code, "1130");
        e.Rx_Time = 1700000000 + i;
        std::memcpy(image.data() + Event_Slot_File_Offset(i), &e, sizeof e);
    }
    std::ofstream(dat, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    fs::permissions(dat, fs::perms::owner_read, fs::perm_options::replace);
    Start_As_User();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});

    auto forwarded = [&] {
        size_t n = 0;
        for (uint32_t i = 0; i < index; ++i)
            for (const std::string &l : peer_->Lines()) n += l.find("D00" + std::to_string(i) + "E") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(Wait_For([&] { return forwarded() == index; }, 30000));
    const std::string failing = "Event store " + dat +
                                " cannot be written (Permission denied): events are forwarded from memory, and their "
                                "delivery marks are written when it can be written again.";
    EXPECT_TRUE(Wait_For([&] { return Log_Count(failing) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500)); // tries every 2 s meanwhile
    EXPECT_EQ(1, Log_Count(failing));
    EXPECT_EQ(0, Log_Count("File open error"));
    for (uint32_t i = 0; i < index; ++i) EXPECT_EQ(Evt_Stored, Disk_Status_Of("D00" + std::to_string(i)));

    fs::permissions(dat, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    for (uint32_t i = 0; i < index; ++i)
        EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of("D00" + std::to_string(i)) == (Evt_Stored | Evt_On_Disk | Evt_Reported); },
                             10000)) << i;
    EXPECT_TRUE(Wait_For([&] { return Log_Count("Event store " + dat + " can be written again: delivery marks are written.") == 1; },
                         10000));
    EXPECT_EQ(index, forwarded()); // each once
}

} // namespace
