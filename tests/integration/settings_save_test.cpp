// The Save button against korvel.cfg: it shows whether the record differs from the file now.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_fixture.h"

// Cfg appends the file name straight onto Settings_Folder, so that folder path must already end
// with a separator.
class Settings_Save : public Korvel_App_Test {
protected:
    std::string Cfg() const { return Settings_Folder() + "korvel.cfg"; }
};

TEST_F(Settings_Save, The_Check_Compares_The_Record_With_The_File_Not_A_Remembered_Change) {
    Start();
    const uint32_t old_port = Settings.DC9_Port;
    struct Step {
        const char *what;
        uint32_t port;
        bool enabled;
    };
    // The last step matters most. A change made and then undone leaves Save disabled again, which
    // shows the check compares against the file rather than keeping a flag that a change happened.
    const Step steps[] = {
        {"same value again", old_port, false},
        {"changed", old_port + 1, true},
        {"changed back", old_port, false},
    };
    // Each step sets the port and then runs the check itself, so the button is read only after
    // Check_Settings_Changed has looked at the file again.
    for (const Step &s : steps) {
        Settings.DC9_Port = s.port;
        Main_Form->Check_Settings_Changed();
        EXPECT_EQ(Main_Form->BitBtn_Save->isEnabled(), s.enabled) << s.what;
    }
}

TEST_F(Settings_Save, Save_Writes_On_Yes_Only_Never_Creates_The_File_And_Reports_A_Failed_Write) {
    struct Case {
        const char *what;
        bool delete_file;
        int answer;
        bool written;
        bool enabled_after;
        int error; // the reason the box after the question gives, 0: no box
    };
    const Case cases[] = {
        {"Yes writes the record", false, platform::IDYES, true, false, 0},
        {"No leaves file and button", false, platform::IDNO, false, true, 0},
        {"deleted file: Yes writes nothing and says why", true, platform::IDYES, false, true, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        // The bytes are taken before any change, so the No case can show the file stays byte for
        // byte the same.
        std::string before = File_Bytes(Cfg());
        // Adding 7 makes the record differ from the file, which the assert below relies on to find
        // Save enabled.
        Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 7;
        // The file is removed only after the change. The check still enables Save, and a Yes must
        // then create nothing and report ENOENT.
        if (c.delete_file) std::filesystem::remove(Cfg());
        Main_Form->Check_Settings_Changed();
        ASSERT_TRUE(Main_Form->BitBtn_Save->isEnabled());

        // Clearing makes index 0 the question and index 1 the error box from this click only.
        Boxes.clear();
        Box_Answer = c.answer;
        Main_Form->BitBtn_Save->click();

        ASSERT_EQ(Boxes.size(), c.error ? 2u : 1u);
        if (c.error) {
            EXPECT_EQ("Cannot save the settings to file \"" + QString::fromStdString(Cfg()) + "\". " +
                          QString::fromStdString(std::strerror(c.error)),
                      Boxes[1].Text);
            EXPECT_EQ("Ravex Korvel", Boxes[1].Title);
            EXPECT_EQ(platform::MB_OK | platform::MB_ICONERROR, Boxes[1].Flags);
        }
        EXPECT_EQ(Boxes[0].Text, "Save current settings?");
        EXPECT_EQ(Boxes[0].Title, "Ravex Korvel");
        EXPECT_EQ(Boxes[0].Flags, platform::MB_YESNO | platform::MB_ICONQUESTION);
        if (c.delete_file) {
            EXPECT_FALSE(std::filesystem::exists(Cfg()));
        } else {
            // A written file must match Record_Bytes of the current record, and an unwritten one
            // must match the bytes taken earlier.
            EXPECT_EQ(File_Bytes(Cfg()), c.written ? Record_Bytes(Settings) : before);
        }
        EXPECT_EQ(Main_Form->BitBtn_Save->isEnabled(), c.enabled_after);
        Stop();
    }
}

TEST_F(Settings_Save, A_Failed_Save_In_The_Close_Query_Keeps_The_Program_And_Its_Window) {
    struct Case {
        const char *what;
        bool exit;
    };
    for (Case c : {Case{"Exit", true}, Case{"close box", false}}) {
        SCOPED_TRACE(c.what);
        Start();
        Main_Form->show();
        Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 7;
        // A folder where korvel.cfg should be: the file cannot be opened for writing.
        std::filesystem::remove(Cfg());
        std::filesystem::create_directory(Cfg());
        Boxes.clear();
        Box_Answer = platform::IDYES;

        // Both the Exit menu and the close box lead to the same close query.
        if (c.exit)
            Main_Form->Pop_ExitClick();
        else
            Main_Form->close();

        // The second box reports EISDIR because the path is a folder.
        ASSERT_EQ(2u, Boxes.size());
        EXPECT_TRUE(Boxes[1].Text.endsWith(QString::fromStdString(std::strerror(EISDIR)))) << Boxes[1].Text.toStdString();
        EXPECT_FALSE(Main_Form->Form_Closed());
        EXPECT_TRUE(Main_Form->isVisible());
        EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());

        // Once the file can be written again, the next close asks anew and goes its usual way.
        std::filesystem::remove(Cfg());
        // The default record makes the file writable again and different from Settings, so the
        // next close asks once more.
        ASSERT_TRUE(Save_Settings_File(Cfg(), TReceiver_Settings{}).Ok());
        Boxes.clear();
        Main_Form->close();
        // Box_Answer is still IDYES, so the single question is answered Yes and the file then
        // matches Settings.
        ASSERT_EQ(1u, Boxes.size());
        EXPECT_EQ(Record_Bytes(Settings), File_Bytes(Cfg()));
        EXPECT_FALSE(Main_Form->Form_Closed()); // "Exit" was not left standing
        // The usual close leaves the form open and shows the tray icon.
        EXPECT_TRUE(Main_Form->TrayIcon1->isVisible());
        Stop();
    }
}
