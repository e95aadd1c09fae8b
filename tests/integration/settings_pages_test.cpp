// The two settings pages and the Serial Port Settings window on the real main window: what each
// control stores, what the refreshes show and lock, and the Save button after every change.
#include <QAccessible>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <unistd.h>

#include "app_fixture.h"
#include "automation/com_ports.h"
#include "automation/comm_port.h"
#include "automation/output_link.h"
#include "common/free_port.h"

namespace {

// Drives the application's real main window through a Google Test fixture to check the receiver
// page, the automation page with its COM port list, and the Serial Port Settings window. Each test
// writes korvel.cfg from the defaults plus its own adjustments, starts the application, shows the
// window, then clicks, types or triggers refresh actions. It then compares the controls, the
// shared Settings record and the message boxes recorded in Boxes against expected values, and
// checks whether Save is enabled, which follows whether the record differs from the file. The
// fixture points the serial device and lock folders at directories in the test's own folder,
// filled with pseudo-terminal links, and restores the process-wide paths afterwards. Key_Bytes
// returns all 32 raw key bytes, zeros included, so comparisons also see bytes past the first NUL.
std::string Key_Bytes(const TReceiver_Settings &s) {
    return std::string(reinterpret_cast<const char *>(s.DC9_Encoding_Key), 32);
}

} // namespace

// Fixture for every test here. It adds the start-up sequence, page switching, operator-like typing
// and pseudo-terminal ports to the application fixture, and owns the terminal descriptors in fds_.
class Settings_Pages : public Korvel_App_Test {
protected:
    void SetUp() override {
        Korvel_App_Test::SetUp();
        // No test probes the machine's own serial ports.
        Comm_Device_Folder = Make_Dir("dev");
    }
    // The folder paths and the virtual-port paths are process-wide, so they are reset to the
    // system values for the next test in the same process. The terminals are closed only after the
    // application's teardown, so their links stay valid while it runs.
    void TearDown() override {
        Korvel_App_Test::TearDown();
        for (int fd : fds_) close(fd);
        Comm_Device_Folder = "/dev/";
        Comm_Lock_Folder = "/var/lock/";
        Virtual_Ports_Paths = TVirtual_Ports_Paths{};
    }

    // korvel.cfg as the defaults with adjustments (no port opens unless asked), then the start and
    // the first show of the window, which refreshes the receiver page.
    void Start_With(const std::function<void(TReceiver_Settings &)> &adjust = {}, bool show = true) {
        // The folder may not exist yet in a fresh test directory, and writing korvel.cfg needs it.
        std::filesystem::create_directories(Settings_Folder());
        TReceiver_Settings s;
        Set_Default_Settings(s);
        // A port that is free right now, so a test that opens the receiver does not collide with
        // another listener.
        s.DC9_Port = static_cast<uint32_t>(Free_Tcp_Port());
        s.Mon_Port = 0;
        // The adjustment runs after the defaults and the two overrides above, so a test can still
        // replace DC9_Port or Mon_Port.
        if (adjust) adjust(s);
        // The file written here is the baseline that the Save button compares against, so a test
        // that checks Save right after the start expects it disabled.
        ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
        Start();
        // The output tick would act on what the tests set; these tests look at the page only.
        Output_Port->Timer_Out.Set_Enabled(false);
        // Showing the window triggers the first refresh of the receiver page, which the receiver
        // tests read straight after this call.
        if (show) Main_Form->show();
    }

    // Switching pages is how the tests make a page's refresh run again; a switch back and forth
    // refreshes both pages.
    void Show_Automation_Page() {
        Main_Form->PageControl_Receiver->setCurrentWidget(Main_Form->Automation_Page);
    }
    // The list is rebuilt once the look for the ports' other users, on a thread of its own, ends.
    static void Wait_For_Port_List() {
        // Times out after 30000 ms. This is an EXPECT, so a slow scan is reported as a failure
        // while the test goes on to check the list as it is.
        EXPECT_TRUE(Wait_Until([] { return !Main_Form->Automation_Page->Com_Ports_Pending(); }, 30000));
    }
    void Show_Receiver_Page() { Main_Form->PageControl_Receiver->setCurrentWidget(Main_Form->Receiver_Page); }

    // The operator's typing: every key a change of the text.
    static void Type(QWidget *w, const QString &text) { QTest::keyClicks(w, text); }
    // Select-all plus one Backspace empties the edit through a single operator-like change, so the
    // text-changed handler sees the empty text, unlike a programmatic setText.
    static void Clear(QLineEdit *e) {
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
    }
    bool Save_Enabled() const { return Main_Form->BitBtn_Save->isEnabled(); }

    // A pseudo-terminal reachable as <device folder>/<name>.
    void Link_Pty(const std::string &dir, const std::string &name) {
        // openpty writes the slave device path into path, and the symlink then gives that terminal
        // the COM-style name the port scan looks for.
        int master = -1, slave = -1;
        char path[256];
        ASSERT_EQ(0, openpty(&master, &slave, path, nullptr, nullptr));
        ASSERT_EQ(0, symlink(path, (dir + name).c_str()));
        // Both ends stay open until TearDown, so the slave device and its link remain valid for
        // the whole test.
        fds_.push_back(master);
        fds_.push_back(slave);
    }
    std::string Make_Dir(const std::string &name) {
        // Used for the dev, lock, bin and opt folders, so the tests never touch system folders.
        std::string d = Settings_Folder() + "../../" + name + "/";  // beside data/ in the test's folder
        std::filesystem::create_directories(d);
        return d;
    }

    // Descriptors of every terminal opened by Link_Pty, closed in TearDown.
    std::vector<int> fds_;
};

// ---- the receiver page ------------------------------------------------------------------------

TEST_F(Settings_Pages, First_Show_Fills_The_Receiver_Page_And_Runs_The_Check) {
    // Each value differs from the defaults, so the checks below can only pass if the first show
    // loaded them from the file into the page.
    Start_With([](TReceiver_Settings &s) {
        s.DC9_Conn_Timeout = 45;
        s.Time_Synch = 1;
        s.DC9_AES_Mode = 2;
    });
    EXPECT_EQ(QString::number(Settings.DC9_Port), Main_Form->Receiver_Page->LabeledEdit_DC9_Port->text());
    EXPECT_EQ("45", Main_Form->Receiver_Page->LabeledEdit_DC9_Conn_Timeout->text());
    EXPECT_TRUE(Main_Form->Receiver_Page->CheckBox_Time_Synch->isChecked());
    // DC9_AES_Mode 2 selects the 192-bit button, and a 24-byte key in text format gives maxLength
    // 24.
    EXPECT_TRUE(Main_Form->Receiver_Page->RadioButton_DC9_AES_192->isChecked());
    EXPECT_TRUE(Main_Form->Receiver_Page->RadioButton_Aes_Key_Text->isChecked());
    EXPECT_EQ(24, Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key->maxLength());
    // The first show runs the settings check, which finds nothing changed.
    EXPECT_FALSE(Save_Enabled()) << "the record equals the file";
}

// The eleven controls are every receiver control except the enable box itself, which must stay
// clickable so the operator can close the port again.
TEST_F(Settings_Pages, Open_Locks_The_Eleven_Controls_And_Restarts_The_Receiver_Timer) {
    Start_With();
    QWidget *eleven[] = {Main_Form->Receiver_Page->LabeledEdit_DC9_Port,      Main_Form->Receiver_Page->LabeledEdit_DC9_Conn_Timeout,
                         Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key, Main_Form->Receiver_Page->RadioButton_DC9_AES_Off,
                         Main_Form->Receiver_Page->RadioButton_DC9_AES_128,   Main_Form->Receiver_Page->RadioButton_DC9_AES_192,
                         Main_Form->Receiver_Page->RadioButton_DC9_AES_256,   Main_Form->Receiver_Page->RadioButton_Aes_Key_Text,
                         Main_Form->Receiver_Page->RadioButton_Aes_Key_Hex,   Main_Form->Receiver_Page->CheckBox_Show_AES_Password,
                         Main_Form->Receiver_Page->CheckBox_Time_Synch};
    // The clicks toggle the enable box, so the three rounds go open, closed, open. The file stores
    // closed, so Save is enabled exactly in the open rounds.
    for (bool open : {true, false, true}) {
        // The interval is set to 10000 before each click so the check below proves that the click
        // set it back to 1000.
        Receiver->Timer_DC9.Set_Interval(10000);
        Main_Form->Receiver_Page->CheckBox_DC9_Port_Enable->click();
        EXPECT_EQ(open ? 1 : 0, Settings.DC9_Port_Enable);
        EXPECT_EQ(1000, Receiver->Timer_DC9.Interval());
        EXPECT_TRUE(Main_Form->Receiver_Page->CheckBox_DC9_Port_Enable->isEnabled());
        for (QWidget *w : eleven) EXPECT_EQ(!open, w->isEnabled()) << w->metaObject()->className() << " open=" << open;
        EXPECT_EQ(open, Save_Enabled());
    }
    // After the last round the port is open, so the receiver's listening socket must become active
    // on the free port from Start_With.
    ASSERT_TRUE(Wait_Until([] { return Receiver->ServerSocket_DC9->Active(); }));
}

TEST_F(Settings_Pages, Integer_Edits_Store_Their_Value_Or_Show_The_Conversion_Error) {
    Start_With();
    const uint32_t old_port = Settings.DC9_Port;
    // Each case gives the edit text, whether a conversion error box is expected, and the value
    // DC9_Port must hold afterwards.
    struct Case {
        const char *text;
        bool error;
        uint32_t stored;
    };
    // "-1" wraps to 0xFFFFFFFF in the unsigned field, "$10" is read as hexadecimal 16, the leading
    // space of " 99" is accepted, and an empty text stores nothing and shows no box.
    const Case cases[] = {
        {"7a", true, old_port}, {"", false, old_port}, {"-1", false, 0xFFFFFFFFu},
        {"$10", false, 16},     {" 99", false, 99},    {"99999", false, 99999},
    };
    for (const Case &c : cases) {
        // DC9_Port is reset each round so that every case starts from the file's value.
        Settings.DC9_Port = old_port;
        // A refused text must not run the check; otherwise this stale true would be corrected to
        // false.
        Main_Form->BitBtn_Save->setEnabled(true); // stale on purpose: a check would correct it
        Boxes.clear();
        Main_Form->Receiver_Page->LabeledEdit_DC9_Port->setText(c.text);
        EXPECT_EQ(Settings.DC9_Port, c.stored) << c.text;
        ASSERT_EQ(Boxes.size(), c.error ? 1u : 0u) << c.text;
        if (c.error) {
            EXPECT_EQ(Boxes[0].Text, QString("'%1' is not a valid integer value").arg(c.text));
            EXPECT_TRUE(Save_Enabled()) << "no check after a refused text";
        } else {
            // An accepted text runs the check, so Save follows whether the stored value differs
            // from the file. The empty case leaves old_port, so Save ends disabled.
            EXPECT_EQ(Save_Enabled(), c.stored != old_port) << c.text;
        }
    }
    // The hexadecimal prefix also works in the timeout edit: $1E is 1*16 + 14 = 30.
    Main_Form->Receiver_Page->LabeledEdit_DC9_Conn_Timeout->setText("$1E");
    EXPECT_EQ(30u, Settings.DC9_Conn_Timeout);
}

TEST_F(Settings_Pages, Typing_A_Port_And_Restoring_It_Disables_Save_Again) {
    // The file holds 7777, so the record comes back to the file's value once the deleted digit is
    // typed again.
    Start_With([](TReceiver_Settings &s) { s.DC9_Port = 7777; });
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Port;
    // The cursor goes after the last of the four digits, so Backspace removes the final 7 and
    // leaves 777.
    e->setCursorPosition(4);
    QTest::keyClick(e, Qt::Key_Backspace);
    EXPECT_EQ(777u, Settings.DC9_Port);
    EXPECT_TRUE(Save_Enabled());
    Type(e, "7");
    EXPECT_EQ(7777u, Settings.DC9_Port);
    // Retyping the digit restores 7777, so the check finds the record equal to the file again.
    EXPECT_FALSE(Save_Enabled());
}

TEST_F(Settings_Pages, Hex_Key_Entry_Cuts_A_Refused_Character_With_Caret_And_Beep) {
    Start_With([](TReceiver_Settings &s) {
        // Mode 1 is AES-128, so in hex format the edit shows 16 bytes as 32 digits, a0 through af.
        s.DC9_AES_Mode = 1;
        for (int i = 0; i < 32; ++i) s.DC9_Encoding_Key[i] = static_cast<uint8_t>(0xA0 + i);
    });
    Main_Form->Receiver_Page->RadioButton_Aes_Key_Hex->click();
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    EXPECT_EQ("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", e->text());
    EXPECT_EQ(32, e->maxLength());

    Clear(e);
    // In hex format an empty text leaves the bytes as they were.
    EXPECT_EQ(0xA0, Settings.DC9_Encoding_Key[0]) << "clearing in hex format keeps the key";
    const unsigned beeps = platform::Beep_Count();
    // A single digit sets only the high half of byte 0, so 0xA0 becomes 0x00.
    Type(e, "0");
    EXPECT_EQ(0x00, Settings.DC9_Encoding_Key[0]);
    // A character that is not a hex digit is removed again, the caret stays after the last good
    // digit, and one beep is counted. The key keeps its previous bytes.
    Type(e, "g");
    EXPECT_EQ("0", e->text());
    EXPECT_EQ(1, e->cursorPosition());
    EXPECT_EQ(beeps + 1, platform::Beep_Count());
    EXPECT_EQ(0x00, Settings.DC9_Encoding_Key[0]);
    EXPECT_EQ(0xA1, Settings.DC9_Encoding_Key[1]);

    // "012" gives byte 0 = 0x01. The odd third digit sets the high half of byte 1 to 2 and keeps
    // its low half 1 from 0xA1, so byte 1 = 0x21, and byte 2 stays 0xA2.
    Type(e, "12"); // "012": an odd count sets only the high half of byte 1
    EXPECT_EQ(0x01, Settings.DC9_Encoding_Key[0]);
    EXPECT_EQ(0x21, Settings.DC9_Encoding_Key[1]);
    EXPECT_EQ(0xA2, Settings.DC9_Encoding_Key[2]);
    EXPECT_TRUE(Save_Enabled());
}

TEST_F(Settings_Pages, Clearing_The_Key_In_Text_Format_Zeroes_It) {
    // Only the first three bytes are set, so the rest of the 32-byte key stays zero from the
    // defaults.
    Start_With([](TReceiver_Settings &s) { std::memcpy(s.DC9_Encoding_Key, "abc", 3); });
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    EXPECT_EQ("abc", e->text());
    Clear(e);
    // In text format, clearing the edit writes zeros over all 32 bytes.
    EXPECT_EQ(std::string(32, '\0'), Key_Bytes(Settings));
    Type(e, "xyz");
    // The typed text fills the key from the front, and the remaining 29 bytes stay zero.
    EXPECT_EQ(std::string("xyz") + std::string(29, '\0'), Key_Bytes(Settings));
    EXPECT_TRUE(Save_Enabled());
}

TEST_F(Settings_Pages, Switching_Aes_256_To_128_Limits_The_Key_And_Keeps_Its_Bytes) {
    // 32 characters, one for each key byte, so that every byte can be seen in the comparisons.
    const std::string key = "0123456789abcdefghijklmnopqrstuv";
    Start_With([&](TReceiver_Settings &s) {
        s.DC9_AES_Mode = 3;
        std::memcpy(s.DC9_Encoding_Key, key.data(), 32);
    });
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    EXPECT_EQ(QString::fromStdString(key), e->text());
    // Switching to AES-128 limits the text shown to the first 16 bytes, while the record keeps all
    // 32.
    Main_Form->Receiver_Page->RadioButton_DC9_AES_128->click();
    EXPECT_EQ(1, Settings.DC9_AES_Mode);
    EXPECT_EQ("0123456789abcdef", e->text());
    EXPECT_EQ(16, e->maxLength());
    EXPECT_EQ(key, Key_Bytes(Settings)) << "showing the shorter key changes no byte";
    // In hex format the limit is two digits per byte: 16 bytes give 32 digits, which are the ASCII
    // codes of 0 to f.
    Main_Form->Receiver_Page->RadioButton_Aes_Key_Hex->click();
    EXPECT_EQ(32, e->maxLength());
    EXPECT_EQ("30313233343536373839616263646566", e->text());
    // The edit is already full at 32 digits, so the typed digit is refused and the key keeps every
    // byte.
    Type(e, "5");
    EXPECT_EQ(32, e->text().size()) << "the edit takes no more than 32 digits";
    EXPECT_EQ(key, Key_Bytes(Settings));
}

TEST_F(Settings_Pages, Showing_The_Page_Never_Changes_The_Stored_Key) {
    // A zero byte inside the first 16 and bytes beyond them: text format shows only "ab".
    std::string key(32, '\0');
    // Byte 2 stays zero, so text format shows only "ab", while bytes 3 and 20 lie past that zero
    // and do not appear in the edit.
    key[0] = 'a', key[1] = 'b', key[3] = 'z', key[20] = 'q';
    Start_With([&](TReceiver_Settings &s) { std::memcpy(s.DC9_Encoding_Key, key.data(), 32); });
    EXPECT_EQ("ab", Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key->text());
    // The format switches and the page refreshes below must all leave the bytes that the edit
    // cannot show.
    Main_Form->Receiver_Page->RadioButton_Aes_Key_Hex->click();
    Main_Form->Receiver_Page->RadioButton_Aes_Key_Text->click();
    Show_Automation_Page();
    Show_Receiver_Page();
    EXPECT_EQ(key, Key_Bytes(Settings));
    EXPECT_FALSE(Save_Enabled()) << "switching the key format alone leaves the button";
}

TEST_F(Settings_Pages, Stored_Aes_Mode_Outside_0_To_3_Shows_Off_And_Becomes_0) {
    // Mode 7 is outside the four buttons, so the refresh chooses Off and stores 0.
    Start_With([](TReceiver_Settings &s) { s.DC9_AES_Mode = 7; });
    EXPECT_TRUE(Main_Form->Receiver_Page->RadioButton_DC9_AES_Off->isChecked());
    EXPECT_EQ(0, Settings.DC9_AES_Mode);
    // In Off mode the key edit admits 16 characters.
    EXPECT_EQ(16, Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key->maxLength());
    // Storing 0 makes the record differ from the file's 7, so the check enables Save.
    EXPECT_TRUE(Save_Enabled());
}

TEST_F(Settings_Pages, Refresh_Leaves_The_Key_Alone_While_It_Has_The_Focus) {
    Start_With([](TReceiver_Settings &s) { std::memcpy(s.DC9_Encoding_Key, "abc", 3); });
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    // The window must be active before the edit can take keyboard focus; the wait below confirms
    // that it did.
    Main_Form->activateWindow();
    e->setFocus();
    ASSERT_TRUE(Wait_Until([&] { return e->hasFocus(); }));
    Type(e, "d");
    // This is a change the edit does not show, so the refresh result tells whether the refresh
    // rewrote the text.
    std::memcpy(Settings.DC9_Encoding_Key, "zzzz", 4);
    // While the edit has focus, the refresh keeps the operator's "abcd" and shows nothing of the
    // record.
    Main_Form->Receiver_Page->Refresh_Receiver->trigger();
    EXPECT_EQ("abcd", e->text());
    Main_Form->Receiver_Page->CheckBox_DC9_Port_Enable->setFocus();
    ASSERT_TRUE(Wait_Until([&] { return !e->hasFocus(); }));
    // After focus has moved away, the same refresh shows the record's bytes.
    Main_Form->Receiver_Page->Refresh_Receiver->trigger();
    EXPECT_EQ("zzzz", e->text());
}

TEST_F(Settings_Pages, Show_Switch_Shows_Or_Hides_The_Key) {
    Start_With();
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    // By default the key is hidden as bold asterisks.
    EXPECT_EQ(QLineEdit::Password, e->echoMode());
    EXPECT_TRUE(e->font().bold());
    EXPECT_EQ('*', e->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, e));
    Main_Form->Receiver_Page->CheckBox_Show_AES_Password->click();
    EXPECT_EQ(QLineEdit::Normal, e->echoMode());
    EXPECT_FALSE(e->font().bold());
    // The show box changes only how the key looks, so Save stays as it was.
    EXPECT_FALSE(Save_Enabled());
}

TEST_F(Settings_Pages, Key_Typed_As_Text_Is_Windows_1252) {
    Start_With([](TReceiver_Settings &s) { s.Mon_Port = 0; });
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    Clear(e);
    // insert adds the characters in one step. In Windows-1252 the euro sign is byte 0x80 and
    // U+0153 is byte 0x9C.
    e->insert(QString::fromUtf16(u"\u20AC\u0153x")); // typed as the keyboard's layout gives it
    EXPECT_EQ(std::string("\x80\x9cx") + std::string(29, '\0'), Key_Bytes(Settings));
    Show_Automation_Page();
    // A refresh turns the stored bytes back into the same characters and writes no byte
    // differently.
    Show_Receiver_Page();
    EXPECT_EQ(QString::fromUtf16(u"\u20AC\u0153x"), e->text()) << "shown as typed";
    EXPECT_EQ(std::string("\x80\x9cx") + std::string(29, '\0'), Key_Bytes(Settings));
}

TEST_F(Settings_Pages, Key_Edit_Shows_64_Hexadecimal_Digits) {
    Start_With([](TReceiver_Settings &s) {
        s.DC9_AES_Mode = 3;
        // Mode 3 is AES-256: 32 bytes give 64 hex digits, the longest text this edit can show.
        std::memset(s.DC9_Encoding_Key, 0xDD, 32);
    });
    Main_Form->Receiver_Page->RadioButton_Aes_Key_Hex->click();
    QLineEdit *e = Main_Form->Receiver_Page->LabeledEdit_DC9_Encoding_Key;
    ASSERT_EQ(64, e->text().size());
    for (bool show : {false, true}) {
        if (show) Main_Form->Receiver_Page->CheckBox_Show_AES_Password->click();
        // While hidden, the drawn text is one asterisk per digit, so the width is checked against
        // that as well as against the digits.
        const QString drawn = show ? e->text() : QString(e->text().size(), QChar('*'));
        // The frame and the edit's own margins take a few pixels on each side.
        EXPECT_GE(e->width(), e->fontMetrics().horizontalAdvance(drawn) + 8) << "show=" << show;
    }
}

TEST_F(Settings_Pages, Refreshes_Show_Stored_Values_Whole_And_Change_No_Byte) {
    // Values longer than the edits admit: the refresh must neither cut them nor store the cut.
    Start_With([](TReceiver_Settings &s) {
        // 123456 has six digits, one more than the port edit admits when typed.
        s.DC9_Port = 123456;
        s.DC9_Conn_Timeout = 1000;
        s.Mon_Port = 123456;
        // Refreshes show this period as -1, one character, although it stores the largest unsigned
        // value.
        s.Test_Heartbeat_Period = 0xFFFFFFFFu; // -1
        s.Mon_TCP_Role = TCP_Client;
        // All 16 bytes are used with no terminating zero, so the text shown must come from the
        // field's length, not from a NUL.
        std::memcpy(s.Out_IP, "192.168.100.2001", 16); // all 16 bytes, no NUL
    });
    const std::string file = File_Bytes(Settings_Folder() + "korvel.cfg");
    // Two rounds run each page's refresh twice, so a refresh that stored the text it had cut would
    // show in the second round.
    for (int round = 0; round < 2; ++round) {
        Show_Automation_Page();
        Show_Receiver_Page();
    }
    // The record must still equal the file byte for byte, and since nothing changed, Save stays
    // disabled.
    EXPECT_EQ(file, Record_Bytes(Settings));
    EXPECT_FALSE(Save_Enabled());
    const std::pair<QLineEdit *, const char *> shown[] = {
        {Main_Form->Receiver_Page->LabeledEdit_DC9_Port, "123456"},
        {Main_Form->Receiver_Page->LabeledEdit_DC9_Conn_Timeout, "1000"},
        {Main_Form->Automation_Page->LabeledEdit_Mon_Port, "123456"},
        {Main_Form->Automation_Page->LabeledEdit_Test_Heartbeat_Period, "-1"},
        {Main_Form->Automation_Page->LabeledEdit_Out_IP, "192.168.100.2001"},
    };
    for (const auto &[edit, text] : shown) EXPECT_EQ(text, edit->text());

    // Typing is still limited: nothing can be added to a full edit.
    QLineEdit *port = Main_Form->Receiver_Page->LabeledEdit_DC9_Port;
    // The caret goes to the end of the six-digit text, so a typed character would be appended.
    port->end(false);
    Type(port, "7");
    EXPECT_EQ("123456", port->text());
    EXPECT_EQ(123456u, Settings.DC9_Port);
    // Deleting one digit leaves five, which the edit stores: 12345.
    QTest::keyClick(port, Qt::Key_Backspace);
    EXPECT_EQ(12345u, Settings.DC9_Port);
    Type(port, "9");
    EXPECT_EQ("12345", port->text()) << "a sixth typed character is refused";
    EXPECT_EQ(12345u, Settings.DC9_Port);
    // The period edit admits three characters when typed, so "1234" keeps "123".
    QLineEdit *period = Main_Form->Automation_Page->LabeledEdit_Test_Heartbeat_Period;
    Clear(period);
    Type(period, "1234");
    EXPECT_EQ("123", period->text());
    EXPECT_EQ(123u, Settings.Test_Heartbeat_Period);
}

// ---- the automation page ----------------------------------------------------------------------

TEST_F(Settings_Pages, Refresh_Locks_By_Port_Mode_And_Role) {
    Start_With();
    Show_Automation_Page();
    // These six controls share one enabled state: open only while no output is open.
    QWidget *locked[] = {Main_Form->Automation_Page->ComboBox_COM_Nr, Form_Com_Settings->ComboBox_COM_Baud,
                         Main_Form->Automation_Page->LabeledEdit_Mon_Port, Main_Form->Automation_Page->RadioButton_Mon_Server,
                         Main_Form->Automation_Page->RadioButton_Mon_Client, Main_Form->Automation_Page->Button_Com_Settings};
    // Each case gives the stored mode and role, then the expected checked and enabled state of the
    // serial box and of the TCP box, the state of the six locked controls, and whether the address
    // edit is enabled.
    struct Case {
        uint8_t mode, role;
        bool serial_checked, serial_enabled, tcp_checked, tcp_enabled, others_enabled, ip_enabled;
    };
    // An open TCP output disables the serial box and an open serial output disables the TCP box.
    // The address edit is enabled only when the output is closed and the role is client.
    const Case cases[] = {
        {Mon_Port_Closed, TCP_Server, false, true, false, true, true, false},
        {Mon_Port_Closed, TCP_Client, false, true, false, true, true, true},
        {Mon_Port_TCP, TCP_Server, false, false, true, true, false, false},
        {Mon_Port_TCP, TCP_Client, false, false, true, true, false, false},
        {Mon_Port_Serial, TCP_Server, true, true, false, false, false, false},
        {Mon_Port_Serial, TCP_Client, true, true, false, false, false, false},
        {9, TCP_Client, false, true, false, true, true, true}, // any other mode counts as closed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " role " << int(c.role));
        // Every round starts from the refresh of a closed page, so the second refresh must tick
        // the boxes. The mode check below shows that those ticks store the same mode again.
        Settings.Mon_Port_Mode = Mon_Port_Closed; // from a closed page, as the operator gets there
        Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
        Settings.Mon_Port_Mode = c.mode;
        Settings.Mon_TCP_Role = c.role;
        Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
        EXPECT_EQ(c.mode, Settings.Mon_Port_Mode) << "the boxes' clicks store the same mode";
        EXPECT_EQ(c.serial_checked, Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->isChecked());
        EXPECT_EQ(c.serial_enabled, Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->isEnabled());
        EXPECT_EQ(c.tcp_checked, Main_Form->Automation_Page->CheckBox_Mon_Port_Open_TCP->isChecked());
        EXPECT_EQ(c.tcp_enabled, Main_Form->Automation_Page->CheckBox_Mon_Port_Open_TCP->isEnabled());
        for (QWidget *w : locked) EXPECT_EQ(c.others_enabled, w->isEnabled()) << w->metaObject()->className();
        EXPECT_EQ(c.ip_enabled, Main_Form->Automation_Page->LabeledEdit_Out_IP->isEnabled());
        EXPECT_EQ(c.role == TCP_Server, Main_Form->Automation_Page->RadioButton_Mon_Server->isChecked());
        EXPECT_EQ(c.role != TCP_Server, Main_Form->Automation_Page->RadioButton_Mon_Client->isChecked());
    }
    // With the output closed, "Client mode" enables the address.
    Settings.Mon_Port_Mode = Mon_Port_Closed;
    // Closed output with the server role: the address edit stays disabled until the client button
    // is clicked.
    Settings.Mon_TCP_Role = TCP_Server;
    Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
    EXPECT_FALSE(Main_Form->Automation_Page->LabeledEdit_Out_IP->isEnabled());
    Main_Form->Automation_Page->RadioButton_Mon_Client->click();
    EXPECT_EQ(TCP_Client, Settings.Mon_TCP_Role);
    EXPECT_TRUE(Main_Form->Automation_Page->LabeledEdit_Out_IP->isEnabled());
}

TEST_F(Settings_Pages, Heartbeat_Edits_Store_Their_Bytes_And_The_Refresh_Shows_Them_Signed) {
    Start_With();
    Show_Automation_Page();
    struct Case {
        const char *typed;
        int8_t stored;
        const char *shown;
    };
    // The field is one signed byte: 200 stores 200 - 256 = -56, and 300 stores 300 - 256 = 44. The
    // refresh shows the signed value, and storing "-56" again gives the same byte.
    const Case cases[] = {{"200", -56, "-56"}, {"300", 44, "44"}, {"-56", -56, "-56"}, {"127", 127, "127"}};
    for (const Case &c : cases) {
        Main_Form->Automation_Page->LabeledEdit_Test_Rec_Nr->setText(c.typed);
        EXPECT_EQ(c.stored, Settings.Test_Rec_Nr) << c.typed;
        Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
        EXPECT_EQ(c.shown, Main_Form->Automation_Page->LabeledEdit_Test_Rec_Nr->text()) << c.typed;
        EXPECT_EQ(c.stored, Settings.Test_Rec_Nr) << "storing the shown text gives the same byte";
    }
    Main_Form->Automation_Page->LabeledEdit_Test_Heartbeat_Period->setText("0");
    EXPECT_EQ(0u, Settings.Test_Heartbeat_Period);
    // "x" cannot be converted, so a single error box appears and Mon_Port keeps the 0 that
    // Start_With wrote.
    Main_Form->Automation_Page->LabeledEdit_Mon_Port->setText("x");
    EXPECT_EQ(1u, Boxes.size());
    EXPECT_EQ(0u, Settings.Mon_Port);
    Main_Form->Automation_Page->LabeledEdit_Mon_Port->setText("10001");
    EXPECT_EQ(10001u, Settings.Mon_Port);
    EXPECT_EQ("Enter 0 to disable the Heartbeat Signal", Main_Form->Automation_Page->LabeledEdit_Test_Heartbeat_Period->toolTip());
}

TEST_F(Settings_Pages, Report_Format_Without_A_Selected_Item_Stores_Minus_One) {
    Start_With();
    Show_Automation_Page();
    // An editable box, so typed text can match none of its items.
    QComboBox *box = Main_Form->Automation_Page->ComboBox1;
    EXPECT_EQ(0, box->currentIndex());
    // "X" added to the first item's text matches no item, so no item is selected and -1 is stored.
    Type(box->lineEdit(), "X");
    EXPECT_EQ(-1, Settings.Report_Format);
    EXPECT_TRUE(Save_Enabled());
    // The refresh then shows the stored -1 as a box with no item selected.
    Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
    EXPECT_EQ(-1, box->currentIndex());
    box->setCurrentIndex(1);
    // setCurrentIndex alone does not emit activated, so the signal is raised by hand as a pick
    // from the list would raise it.
    emit box->activated(1); // picked from the list
    EXPECT_EQ(1, Settings.Report_Format);
    box->setCurrentIndex(0);
    emit box->activated(0);
    EXPECT_EQ(0, Settings.Report_Format);
    // Index 0 is the file's value, so the check disables Save again.
    EXPECT_FALSE(Save_Enabled());
}

TEST_F(Settings_Pages, Baud_Box_Lists_The_Rates_And_Shows_Any_Stored_Rate) {
    // 300 is not one of the eight listed rates, yet the refresh still shows it as the box's text.
    Start_With([](TReceiver_Settings &s) { s.COM_Baud = 300; });
    Show_Automation_Page();
    QComboBox *baud = Form_Com_Settings->ComboBox_COM_Baud;
    ASSERT_EQ(8, baud->count());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Baud_Rates[i], baud->itemText(i));
    EXPECT_EQ("300", baud->currentText());
    // Filling the list and showing the stored rate must store nothing, so the record still equals
    // the file.
    EXPECT_FALSE(Save_Enabled()) << "filling the box stores nothing";
}

TEST_F(Settings_Pages, Typing_19200_Into_The_Baud_Box_Stores_Every_Step) {
    Start_With();
    Show_Automation_Page();
    Main_Form->Automation_Page->Button_Com_Settings->click();
    ASSERT_TRUE(Form_Com_Settings->isVisible());
    QLineEdit *e = Form_Com_Settings->ComboBox_COM_Baud->lineEdit();
    // Clearing the baud edit raises the conversion error for an empty text and keeps the 9600 rate
    // from the defaults.
    Clear(e);
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("'' is not a valid integer value", Boxes[0].Text);
    EXPECT_EQ(9600u, Settings.COM_Baud);
    // Every key stores the whole text typed so far: 1, 19, 192, 1920, then 19200. Each value
    // differs from the file's 9600, so Save stays enabled after every key.
    for (const auto &[key, value] : std::vector<std::pair<const char *, uint32_t>>{
             {"1", 1}, {"9", 19}, {"2", 192}, {"0", 1920}, {"0", 19200}}) {
        Type(e, key);
        EXPECT_EQ(value, Settings.COM_Baud);
        EXPECT_TRUE(Save_Enabled());
    }
    Clear(e);
    // Typing the file's 9600 again makes the record equal the file, so Save ends disabled.
    Type(e, "9600");
    EXPECT_EQ(9600u, Settings.COM_Baud);
    EXPECT_FALSE(Save_Enabled());
    // OK only hides the window and leaves the rate the edit stored.
    Form_Com_Settings->Button1->click();
    EXPECT_FALSE(Form_Com_Settings->isVisible());
    EXPECT_EQ(9600u, Settings.COM_Baud);
}

// A failure never changes the operator's setting: the box stays ticked and the page locked, and
// the port it names is shown as not available.
TEST_F(Settings_Pages, Failed_Serial_Open_Leaves_The_Open_Box_Ticked) {
    // No device named "COM" exists in the test's device folder, so opening the serial output
    // fails.
    Start_With([](TReceiver_Settings &s) { std::strcpy(s.COM_Nr, "COM"); });
    Show_Automation_Page();
    // The output tick is enabled again, since Start_With turned it off and here the tick is what
    // tries to open the port.
    Output_Port->Timer_Out.Set_Interval(1000);
    Output_Port->Timer_Out.Set_Enabled(true);
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->click();
    // The open is tried on the tick, not on the click, so the test waits for the error box.
    ASSERT_TRUE(Wait_Until([&] { return !Boxes.empty(); }));
    EXPECT_EQ("Error opening COM. Port already in use?", Boxes[0].Text);
    EXPECT_TRUE(Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->isChecked());
    EXPECT_FALSE(Main_Form->Automation_Page->ComboBox_COM_Nr->isEnabled());
    EXPECT_EQ(Mon_Port_Serial, Settings.Mon_Port_Mode);
    // Switching pages runs the automation refresh, which lists the configured port even though it
    // is missing.
    Show_Receiver_Page();
    Show_Automation_Page();
    EXPECT_EQ("COM (not available)", Main_Form->Automation_Page->ComboBox_COM_Nr->currentText());
}

TEST_F(Settings_Pages, Typing_In_The_Boxes_Adds_No_Item_And_Shows_What_Is_Stored) {
    const std::string dev = Comm_Device_Folder;
    // A real terminal, so the COM port list has at least one free item beside the typed text.
    Link_Pty(dev, "COM3");
    Start_With([](TReceiver_Settings &s) { std::strcpy(s.COM_Nr, "COM3"); });
    Show_Automation_Page();
    Main_Form->Automation_Page->Button_Com_Settings->click();
    struct Case {
        const char *what;
        QComboBox *box;
        const char *typed;
        std::function<std::string()> stored;
    };
    // The report format stores only the index of a matching item, so for the report box the check
    // expects -1. The COM port and baud boxes store the typed text itself.
    const Case cases[] = {
        {"report format", Main_Form->Automation_Page->ComboBox1, "S", [] { return std::to_string(Settings.Report_Format); }},
        {"COM port", Main_Form->Automation_Page->ComboBox_COM_Nr, "C", [] { return Field_Text(Settings.COM_Nr); }},
        {"baud rate", Form_Com_Settings->ComboBox_COM_Baud, "1", [] { return std::to_string(Settings.COM_Baud); }},
    };
    const std::string report_none = std::to_string(-1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int items = c.box->count();
        QLineEdit *e = c.box->lineEdit();
        Clear(e);
        Boxes.clear();
        Type(e, c.typed);
        // One character that starts no item text, so if autocompletion were on it would show here.
        EXPECT_EQ(c.typed, e->text()) << "no item's text completes the typed one";
        const std::string stored = c.stored();
        EXPECT_EQ(c.box == Main_Form->Automation_Page->ComboBox1 ? report_none : std::string(c.typed), stored);
        // Enter followed by Tab is how an item would be added or the text committed. Afterwards
        // the count, the text and the stored value must all be as before.
        QTest::keyClick(e, Qt::Key_Return);
        QTest::keyClick(e, Qt::Key_Tab);
        EXPECT_EQ(items, c.box->count()) << "Enter adds no item";
        EXPECT_EQ(c.typed, c.box->currentText());
        EXPECT_EQ(stored, c.stored());
    }
    // After the loop the report box still has no selected item, and a refresh keeps -1 and the two
    // items.
    Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
    EXPECT_EQ(-1, Settings.Report_Format);
    EXPECT_EQ(-1, Main_Form->Automation_Page->ComboBox1->currentIndex());
    EXPECT_EQ(2, Main_Form->Automation_Page->ComboBox1->count());
}

TEST_F(Settings_Pages, Baud_Box_Selects_The_Shown_Rate_So_The_Arrow_Keys_Step_From_It) {
    Start_With([](TReceiver_Settings &s) { s.COM_Baud = 9600; });
    Show_Automation_Page();
    Main_Form->Automation_Page->Button_Com_Settings->click();
    QComboBox *baud = Form_Com_Settings->ComboBox_COM_Baud;
    // 9600 is the fourth rate in the list, so it is selected and not only shown as text.
    EXPECT_EQ(3, baud->currentIndex());
    // Because an item is selected, Down steps to the next rate and stores it.
    QTest::keyClick(baud, Qt::Key_Down);
    EXPECT_EQ(19200u, Settings.COM_Baud);
    EXPECT_EQ("19200", baud->currentText());
    // A rate outside the list leaves the box with no selected item, so the arrow keys have no
    // position to step from.
    Settings.COM_Baud = 300; // none of the list: nothing selected
    Main_Form->Automation_Page->Refresh_Mon_Out->trigger();
    EXPECT_EQ(-1, baud->currentIndex());
    EXPECT_EQ("300", baud->currentText());
}

TEST_F(Settings_Pages, The_Two_Port_Groups_Are_Published_By_Their_Own_Captions) {
    Start_With();
    Show_Automation_Page();
    const std::pair<QWidget *, const char *> groups[] = {{Main_Form->Automation_Page->GroupBox_Mon_Port, "Communication Port"},
                                                         {Main_Form->Automation_Page->GroupBox_Mon_Serial, "Serial"},
                                                         {Main_Form->Automation_Page->GroupBox_Mon_TCP, "TCP/IP"}};
    for (const auto &[group, name] : groups) {
        // Screen readers take each group's name from its caption through this interface; a null
        // interface would end the test.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(group);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(name, a->text(QAccessible::Name));
    }
}

// ---- the COM port list and the virtual serial port tool ---------------------------------------

// The free ports, and the configured one also when it is absent or another program holds it:
// marked, in its place by number, and not to be picked as a free one.
TEST_F(Settings_Pages, Showing_The_Page_Lists_The_Free_Ports_After_The_Refresh) {
    const std::string dev = Comm_Device_Folder;
    Link_Pty(dev, "COM3");
    Link_Pty(dev, "COM5");
    // The lock folder is only needed here, where another program's hold on COM5 is shown through a
    // lock file.
    Comm_Lock_Folder = Make_Dir("lock");
    struct Case {
        const char *com_nr;
        bool com5_held; // by another program (its lock file)
        std::vector<QString> items;
        int selected;
        const char *com_nr_after;
    };
    // Each case gives the configured name, whether COM5 is held, the expected items, the selected
    // index and the name stored afterwards. An absent name sits by its number, COM4 between COM3
    // and COM5; lowercase com5 is listed apart from the free COM5. An empty name selects the first
    // free port but stores nothing.
    const Case cases[] = {
        {"", false, {"COM3", "COM5"}, 0, ""},
        {"COM5", false, {"COM3", "COM5"}, 1, "COM5"},
        {"COM7", false, {"COM3", "COM5", "COM7 (not available)"}, 2, "COM7"},
        {"COM4", false, {"COM3", "COM4 (not available)", "COM5"}, 1, "COM4"},
        {"com5", false, {"COM3", "COM5", "com5 (not available)"}, 2, "com5"},
        {"COM5", true, {"COM3", "COM5 (not available)"}, 1, "COM5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.com_nr) + (c.com5_held ? ", COM5 held" : ""));
        char pid[16];
        // The lock file holds the parent's process id as ten right-aligned digits and a newline.
        // The parent is a live process other than the test, so the lock counts as held by another
        // program.
        std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getppid()));
        if (c.com5_held) std::ofstream(Comm_Lock_Folder + "LCK..COM5") << pid;
        // Each case starts and stops its own application, so every list comes from a fresh first
        // show.
        Start_With([&](TReceiver_Settings &s) { std::strcpy(s.COM_Nr, c.com_nr); });
        Show_Automation_Page();
        Wait_For_Port_List();
        QComboBox *box = Main_Form->Automation_Page->ComboBox_COM_Nr;
        std::vector<QString> items;
        for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i));
        EXPECT_EQ(c.items, items);
        EXPECT_EQ(c.selected, box->currentIndex());
        for (int i = 0; i < box->count(); ++i) {
            // An item can be picked only if the model marks it enabled; every item marked not
            // available must be disabled.
            const bool pickable = (box->model()->flags(box->model()->index(i, 0)) & Qt::ItemIsEnabled) != 0;
            EXPECT_EQ(!box->itemText(i).endsWith("(not available)"), pickable) << box->itemText(i).toStdString();
        }
        EXPECT_EQ(c.com_nr_after, Field_Text(Settings.COM_Nr));
        EXPECT_FALSE(Save_Enabled()) << "showing the list changes no setting";
        // Stopping before the lock file is removed means the next case starts with COM5 free.
        Stop();
        std::filesystem::remove(Comm_Lock_Folder + "LCK..COM5");
    }
}

// A very first start: nothing but switching pages leaves the settings as the file has them, so
// closing asks nothing; the free port the box offers becomes the setting when the operator opens
// the serial output with it.
TEST_F(Settings_Pages, An_Empty_Port_Name_Is_Filled_Only_By_Opening_The_Serial_Output) {
    Link_Pty(Comm_Device_Folder, "COM3");
    // Start without Start_With keeps the first start's settings, with an empty port name.
    Start();
    Output_Port->Timer_Out.Set_Enabled(false);
    Main_Form->show();
    ASSERT_EQ("", Field_Text(Settings.COM_Nr)) << "the first start's settings";
    // Two rounds of page switching must not store the free port that the box shows.
    for (int round = 0; round < 2; ++round) {
        Show_Automation_Page();
        Wait_For_Port_List();
        Show_Receiver_Page();
    }
    Show_Automation_Page();
    EXPECT_EQ("COM3", Main_Form->Automation_Page->ComboBox_COM_Nr->currentText());
    EXPECT_EQ("", Field_Text(Settings.COM_Nr));
    // An explicit check, so a Save that stays disabled is not just the result of no check having
    // run.
    Main_Form->Check_Settings_Changed();
    EXPECT_FALSE(Save_Enabled());
    Boxes.clear();
    // close is refused and returns false, and since nothing changed no question box appears.
    EXPECT_FALSE(Main_Form->close());
    EXPECT_TRUE(Boxes.empty()) << "no save question";

    // Restoring from the tray icon runs the page refresh again; it too must store nothing.
    Main_Form->TrayIcon1Click();
    Show_Automation_Page();
    Wait_For_Port_List();
    EXPECT_FALSE(Save_Enabled()) << "nor after a restore from the tray";
    // Opening the serial output takes the port the box shows, so only now is COM3 stored and Save
    // enabled.
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->click();
    EXPECT_EQ("COM3", Field_Text(Settings.COM_Nr));
    EXPECT_TRUE(Save_Enabled());
}

// The configured port that is not there is shown from its front and greyed in the box (which is
// narrower than its text), whole in its tooltip, accessible text and the drop list.
TEST_F(Settings_Pages, An_Absent_Configured_Port_Is_Shown_Greyed_From_Its_Front_And_Whole_In_The_List) {
    Link_Pty(Comm_Device_Folder, "COM3");
    // COM5 does not exist, while COM3 is the only free port.
    Start_With([](TReceiver_Settings &s) { std::strcpy(s.COM_Nr, "COM5"); });
    Show_Automation_Page();
    Wait_For_Port_List();
    QComboBox *box = Main_Form->Automation_Page->ComboBox_COM_Nr;
    QLineEdit *edit = box->lineEdit();
    const QString whole = "COM5 (not available)";
    ASSERT_EQ(whole, box->currentText());
    EXPECT_EQ(0, edit->cursorPosition()) << "shown from its front";
    // The greying is done by giving the edit's active text colour the value of its disabled one,
    // so the box itself stays enabled and can still be picked from.
    EXPECT_EQ(edit->palette().color(QPalette::Disabled, QPalette::Text), edit->palette().color(QPalette::Active, QPalette::Text));
    EXPECT_NE(box->palette().color(QPalette::Active, QPalette::Text), edit->palette().color(QPalette::Active, QPalette::Text));
    EXPECT_EQ(whole, box->toolTip());
    EXPECT_EQ(whole, box->accessibleDescription());
    EXPECT_EQ(whole, edit->accessibleName());
    // The drop list is made wide enough for the whole marked text plus its frame on both sides.
    EXPECT_GE(box->view()->minimumWidth(), box->view()->fontMetrics().horizontalAdvance(whole) + 2 * box->view()->frameWidth());

    // A free port picked from the list is shown as any text.
    box->setCurrentIndex(0);
    // As in the report format test, the pick from the list is signalled by hand.
    emit box->activated(0);
    EXPECT_EQ("COM3", Field_Text(Settings.COM_Nr));
    // Once a free port is picked, the edit's normal colour returns and the tooltip is cleared.
    EXPECT_EQ(box->palette().color(QPalette::Active, QPalette::Text), edit->palette().color(QPalette::Active, QPalette::Text));
    EXPECT_EQ("", box->toolTip());
}

TEST_F(Settings_Pages, While_The_Serial_Output_Is_Open_The_List_Stays) {
    const std::string dev = Comm_Device_Folder;
    Link_Pty(dev, "COM3");
    Link_Pty(dev, "COM5");
    Start_With([](TReceiver_Settings &s) { std::strcpy(s.COM_Nr, "COM5"); });
    Show_Automation_Page();
    Output_Port->Timer_Out.Set_Interval(1000);
    // As in the failed-open test, the tick must run so that the serial output really opens.
    Output_Port->Timer_Out.Set_Enabled(true);
    Main_Form->Automation_Page->CheckBox_Mon_Port_Open_Serial->click();
    ASSERT_TRUE(Wait_Until([] { return Output_Port->Serial_Open(); }));
    // The switch refreshes the page while the output holds COM5. Both ports must remain, and the
    // box stays locked on COM5.
    Show_Receiver_Page();
    Show_Automation_Page();
    QComboBox *box = Main_Form->Automation_Page->ComboBox_COM_Nr;
    ASSERT_EQ(2, box->count()) << "the port it holds is still listed";
    EXPECT_EQ("COM5", box->currentText());
    EXPECT_FALSE(box->isEnabled());
}

TEST_F(Settings_Pages, Virtual_Ports_Tool_Starts_Reports_And_Rebuilds_The_List) {
    const std::string dev = Make_Dir("dev");
    const std::string bin = Make_Dir("bin");
    const std::string opt = Make_Dir("opt");
    // A fresh device folder with one port, COM4, which the rebuilt list must show in every case.
    Comm_Device_Folder = dev;
    Link_Pty(dev, "COM4");
    auto script = [](const std::string &path, const std::string &marker) {
        std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    // Config: the configuration program exists. Notice: the driver's folder and a device link into
    // it exist, but no program. Installer: only the x64 installer exists in the program folder.
    // Missing: none of them exists.
    enum What { Config, Notice, Installer, Missing };
    struct Case {
        const char *what;
        What kind;
    };
    const Case cases[] = {{"configuration program found", Config},
                          {"com0com present without it", Notice},
                          {"installer started", Installer},
                          {"installer missing", Missing}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds opt and bin empty and removes any COM9 link, so no case sees another
        // case's files.
        std::filesystem::remove_all(opt);
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(opt + "com0com");
        std::filesystem::create_directories(bin);
        std::filesystem::remove(dev + "COM9");
        Virtual_Ports_Paths.Config_Programs[0] = opt + "com0com/setupg";
        Virtual_Ports_Paths.Config_Programs[1] = opt + "other/setupg";
        Virtual_Ports_Paths.Program_Folder = bin;
        // x86_64 makes the tool look for the installer whose name ends in _x64.
        Virtual_Ports_Paths.Machine = "x86_64";
        const std::string marker = opt + "started";
        if (c.kind == Config) script(opt + "com0com/setupg", marker);
        if (c.kind == Notice) {
            std::ofstream(opt + "com0com/cnca0") << "";
            // A COM9 device link pointing into the driver's folder is what marks the driver as
            // present.
            ASSERT_EQ(0, symlink((opt + "com0com/cnca0").c_str(), (dev + "COM9").c_str()));
        }
        if (c.kind == Installer) script(bin + "setup_com0com_x64", marker);

        Start_With();
        // The list is emptied by hand, so a COM4 item afterwards can only come from the tool's
        // rebuild.
        Main_Form->Automation_Page->ComboBox_COM_Nr->clear();
        Boxes.clear();
        Main_Form->VirtualPortsTool1->trigger();
        Wait_For_Port_List();
        EXPECT_EQ("COM4", Main_Form->Automation_Page->ComboBox_COM_Nr->itemText(0)) << "the list is rebuilt in every case";
        const std::string installing = "Installing: " + bin + "setup_com0com_x64";
        const bool logged = Main_Form->RichEdit_Log->toPlainText().contains(QString::fromStdString(installing));
        switch (c.kind) {
        case Config:
        case Installer:
            EXPECT_TRUE(Boxes.empty());
            // The started program runs on its own, so the test waits for its marker file.
            EXPECT_TRUE(Wait_Until([&] { return std::filesystem::exists(marker); }));
            // Only starting the installer is written to the log, together with its full path.
            EXPECT_EQ(c.kind == Installer, logged);
            break;
        case Notice:
        case Missing:
            ASSERT_EQ(1u, Boxes.size());
            // The two failures differ only in their text: a warning box with an OK button.
            EXPECT_EQ(c.kind == Notice ? "Configuration tool not found" : "Inst file open error", Boxes[0].Text);
            EXPECT_EQ("Ravex Korvel", Boxes[0].Title);
            EXPECT_EQ(platform::MB_OK | platform::MB_ICONWARNING, Boxes[0].Flags);
            EXPECT_FALSE(logged);
            break;
        }
        std::filesystem::remove(marker);
        // Each case stops the application, so the next one starts with a fresh window.
        Stop();
    }
}

// ---- the Serial Port Settings window ----------------------------------------------------------

TEST_F(Settings_Pages, Serial_Port_Settings_Window_Shows_The_Fixed_Line_Settings) {
    Start_With();
    Main_Form->Automation_Page->Button_Com_Settings->click();
    EXPECT_TRUE(Form_Com_Settings->isVisible());
    EXPECT_EQ("Serial Port Settings", Form_Com_Settings->windowTitle());
    EXPECT_TRUE(Form_Com_Settings->windowFlags() & Qt::WindowStaysOnTopHint);
    // Data bits, stop bits, parity and flow control are fixed: they are shown but cannot be
    // edited.
    const std::pair<QLineEdit *, const char *> fixed[] = {{Form_Com_Settings->Edit1, "8"},
                                                          {Form_Com_Settings->Edit2, "1"},
                                                          {Form_Com_Settings->Edit3, "None"},
                                                          {Form_Com_Settings->Edit4, "None"}};
    for (const auto &[edit, text] : fixed) {
        EXPECT_EQ(text, edit->text());
        EXPECT_FALSE(edit->isEnabled());
    }
    // Every caption fits in front of its control.
    for (QLabel *l : {Form_Com_Settings->Label1, Form_Com_Settings->Label2, Form_Com_Settings->Label3,
                      Form_Com_Settings->Label4, Form_Com_Settings->Label5}) {
        EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
        // Each label's right edge must not pass the left edge of its buddy control.
        EXPECT_LE(l->geometry().right(), l->buddy()->geometry().left()) << l->text().toStdString();
    }
    Form_Com_Settings->Button1->click();
    EXPECT_FALSE(Form_Com_Settings->isVisible());
}

// Escape acts as Cancel and Return as the default OK: both only hide the window; the rate the box
// stored on its edit stays.
TEST_F(Settings_Pages, Serial_Port_Settings_Close_On_Escape_And_On_Return_Or_Space) {
    Start_With();
    // The window is the same object in every round; it is shown again at the start of each round.
    QWidget *w = Form_Com_Settings;
    struct Case {
        const char *what;
        QWidget *focus;
        Qt::Key key;
    };
    const Case cases[] = {
        {"Escape in the baud box", Form_Com_Settings->ComboBox_COM_Baud, Qt::Key_Escape},
        {"Escape on OK", Form_Com_Settings->Button1, Qt::Key_Escape},
        {"Return on OK", Form_Com_Settings->Button1, Qt::Key_Return},
        {"Space on OK", Form_Com_Settings->Button1, Qt::Key_Space},
        {"Return in the baud box", Form_Com_Settings->ComboBox_COM_Baud, Qt::Key_Return},
    };
    EXPECT_TRUE(Form_Com_Settings->Button1->isDefault());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Main_Form->Automation_Page->Button_Com_Settings->click();
        w->activateWindow();
        // Key events only reach the window once it is active, so each round waits for that.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
        // A "0" appended to the shown rate changes the stored rate, so the check below can tell
        // whether closing reverted it.
        QTest::keyClicks(Form_Com_Settings->ComboBox_COM_Baud->lineEdit(), "0");
        const uint32_t rate = Settings.COM_Baud;
        c.focus->setFocus();
        QTest::keyClick(c.focus, c.key);
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(rate, Settings.COM_Baud);
        // The box text and the record both go back to 9600, so every round starts from the same
        // rate.
        Form_Com_Settings->ComboBox_COM_Baud->lineEdit()->setText("9600");
        Settings.COM_Baud = 9600;
    }
    // The border offers closing only.
    const Qt::WindowFlags f = w->windowFlags();
    // The border keeps the system menu and the close button but offers no minimize or maximize.
    EXPECT_TRUE(f & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
}
