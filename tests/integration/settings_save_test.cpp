// The Save button against korvel.cfg: it shows whether the record differs from the file now.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_fixture.h"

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
    const Step steps[] = {
        {"same value again", old_port, false},
        {"changed", old_port + 1, true},
        {"changed back", old_port, false},
    };
    for (const Step &s : steps) {
        Settings.DC9_Port = s.port;
        Main_Form->Check_Settings_Changed();
        EXPECT_EQ(Main_Form->BitBtn_Save->isEnabled(), s.enabled) << s.what;
    }
}

TEST_F(Settings_Save, Save_Writes_On_Yes_Only_And_Never_Creates_The_File) {
    struct Case {
        const char *what;
        bool delete_file;
        int answer;
        bool written;
        bool enabled_after;
    };
    const Case cases[] = {
        {"Yes writes the record", false, platform::IDYES, true, false},
        {"No leaves file and button", false, platform::IDNO, false, true},
        {"deleted file: Yes writes nothing", true, platform::IDYES, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        std::string before = File_Bytes(Cfg());
        Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 7;
        if (c.delete_file) std::filesystem::remove(Cfg());
        Main_Form->Check_Settings_Changed();
        ASSERT_TRUE(Main_Form->BitBtn_Save->isEnabled());

        Boxes.clear();
        Box_Answer = c.answer;
        Main_Form->BitBtn_Save->click();

        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].Text, "Save current settings?");
        EXPECT_EQ(Boxes[0].Title, "Ravex Korvel");
        EXPECT_EQ(Boxes[0].Flags, platform::MB_YESNO | platform::MB_ICONQUESTION);
        if (c.delete_file) {
            EXPECT_FALSE(std::filesystem::exists(Cfg()));
        } else {
            EXPECT_EQ(File_Bytes(Cfg()), c.written ? Record_Bytes(Settings) : before);
        }
        EXPECT_EQ(Main_Form->BitBtn_Save->isEnabled(), c.enabled_after);
        Stop();
    }
}
