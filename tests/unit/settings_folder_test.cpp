// The settings folder held by the program: once it is moved away, no write goes into the folder
// at the path unless this copy holds that one's lock; a folder made again holds what memory
// held, and one another copy owns is left to it, the stores going into the folder held.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include "app/event_store.h"
#include "app/object_table.h"
#include "app/settings_folder.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Settings_Folder_Test : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.Path("Ravex Korvel");
        path_ = folder_ + "/";
        fs::create_directory(folder_);
        Cfg_File_Name = path_ + "korvel.cfg";
        Objects_File_Name = path_ + "latevn.dat";
        Event_Store.Set_File_Name(path_ + "korvel.dat");
        ASSERT_EQ(platform::TInstance_Lock::Taken, Settings_Folder.Hold(path_).State);
        TSettings_Folder::THooks hooks;
        hooks.Say = [this](const std::string &text, bool red) { said_.push_back({text, red}); };
        hooks.Tell_Outside = [this](const std::string &text) { told_.push_back(text); };
        hooks.Stop_Answering = [this] { ++stopped_; };
        hooks.Resume_Answering = [this] { ++resumed_; };
        Settings_Folder.Set_Hooks(std::move(hooks));

        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.DC9_Port = 4321;
        ASSERT_TRUE(Save_Settings_File(Cfg_File_Name, s).Ok());
        ASSERT_TRUE(Event_Store.Load().Ok());
        TDC9_Event rec{};
        rec.Status = Evt_Stored;
        std::memcpy(rec.Account, "5555", 4);
        std::memcpy(rec.Event_Code, "E130", 4);
        ASSERT_TRUE(Event_Store.Store_Event(rec).Ok());
        saved_cfg_ = Read_File(Cfg_File_Name);
        // Kept open from now on, as once a second.
        Settings_Folder.Check();
    }
    void TearDown() override {
        Settings_Folder.Forget();
        Settings_Folder.Set_Hooks({});
        Event_Store.Close_File();
        // A folder taken again starts latevn.dat's watch: it must not outlive the test.
        Object_Store.Close();
        Event_Store.Release();
        Event_Store.Set_File_Name({});
        if (other_ >= 0) close(other_);
    }

    // The event stored in SetUp is in the korvel.dat of folder.
    static bool Holds_The_Event(const std::string &folder) {
        const std::vector<char> image = Read_File(folder + "/korvel.dat");
        if (image.size() != Event_Block_Image_Size) return false;
        TDC9_Event e;
        std::memcpy(&e, image.data() + Event_Slot_File_Offset(0), sizeof e);
        return std::strcmp(e.Account, "5555") == 0 && e.Status == Evt_Stored;
    }
    static size_t Files_In(const std::string &folder) {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    // Another copy's folder at the path: made and locked by it.
    void Another_Copy_Holds_The_Path() {
        fs::create_directory(folder_);
        other_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(0, flock(other_, LOCK_EX | LOCK_NB));
    }

    Temp_Dir dir_{"korvel_folder"};
    std::string folder_, path_;
    std::vector<char> saved_cfg_;
    std::vector<std::pair<std::string, bool>> said_;
    std::vector<std::string> told_;
    int stopped_ = 0, resumed_ = 0;
    int other_ = -1;
};

// Every way a file reaches the folder at the path is refused while that folder is not this
// copy's: none at the path, or another copy's there.
TEST_F(Settings_Folder_Test, Nothing_Is_Written_Into_A_Folder_At_The_Path_That_Is_Not_Held) {
    fs::rename(folder_, dir_.Path("moved"));
    for (const bool other_folder : {false, true}) {
        SCOPED_TRACE(other_folder ? "another copy's folder at the path" : "no folder at the path");
        if (other_folder) Another_Copy_Holds_The_Path();
        EXPECT_EQ(other_folder ? EBUSY : ENOENT, Settings_Folder.Refusal(Cfg_File_Name));
        EXPECT_FALSE(Settings_Folder.At_Path());
        EXPECT_EQ(0, Settings_Folder.Refusal(dir_.Path("elsewhere.dat")));
        EXPECT_FALSE(Save_Settings_File(Cfg_File_Name, Settings).Ok());
        EXPECT_FALSE(Rewrite_Settings_File(Cfg_File_Name, Settings).Ok());
        EXPECT_FALSE(Append_Log_File_Checked(path_ + "korvel_2026_12.log", "line\r\n").empty());
        EXPECT_FALSE(Write_Store_File_Start(Objects_File_Name, "x", 1).Ok());
        EXPECT_FALSE(TEvent_Store::Write_Event_Store(Event_Store.File_Name(), *Event_Store.Event_Block).Ok());
        TKept_File file;
        EXPECT_NE(0, Wipe_Store_File(file, Objects_File_Name, 16, [] {}));
        if (other_folder) {
            EXPECT_EQ(0u, Files_In(folder_));
        }
    }
}

// A folder moved away is made again at the path from memory, locked, and said once.
TEST_F(Settings_Folder_Test, A_Folder_Moved_Away_Is_Made_Again_From_Memory) {
    fs::rename(folder_, dir_.Path("moved"));
    // The moved korvel.cfg changed after the last look: what the file held is what counts.
    TReceiver_Settings changed;
    Set_Default_Settings(changed);
    changed.DC9_Port = 6543;
    ASSERT_TRUE(Rewrite_Settings_File(dir_.Path("moved/korvel.cfg"), changed).Ok());
    Settings_Folder.Check();

    EXPECT_TRUE(Settings_Folder.At_Path());
    EXPECT_EQ(fs::perms::owner_all, fs::status(folder_).permissions() & fs::perms::all);
    EXPECT_TRUE(Holds_The_Event(folder_));
    EXPECT_EQ(Object_Table_Image_Size, fs::file_size(Objects_File_Name));
    const std::vector<char> cfg = Read_File(Cfg_File_Name);
    ASSERT_EQ(sizeof changed, cfg.size());
    EXPECT_EQ(0, std::memcmp(cfg.data(), &changed, sizeof changed));
    ASSERT_EQ(1u, said_.size());
    EXPECT_TRUE(said_[0].second);
    EXPECT_NE(std::string::npos, said_[0].first.find("was moved or renamed while running"));
    EXPECT_EQ(0, stopped_);
    // Locked: another copy cannot take it.
    const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(0, flock(fd, LOCK_EX | LOCK_NB));
    close(fd);
    // The moved folder is no longer held: its lock is free.
    const int moved = open(dir_.Path("moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(0, flock(moved, LOCK_EX | LOCK_NB));
    close(moved);
}

// Another copy owns the folder now at the path: this one stops answering, says so, never writes
// there, and at its close writes its stores into the folder it holds.
TEST_F(Settings_Folder_Test, A_Folder_Another_Copy_Owns_Is_Left_To_It) {
    fs::rename(folder_, dir_.Path("moved"));
    fs::remove(dir_.Path("moved/korvel.dat"));
    Another_Copy_Holds_The_Path();
    Settings_Folder.Check();
    Settings_Folder.Check();
    EXPECT_EQ(1, stopped_);
    ASSERT_EQ(1u, told_.size());
    EXPECT_NE(std::string::npos, told_[0].find("another copy of Korvel holds the folder now at that path"));
    EXPECT_EQ(0u, Files_In(folder_));

    EXPECT_FALSE(Settings_Folder.Close());
    EXPECT_EQ(0u, Files_In(folder_));
    EXPECT_TRUE(Holds_The_Event(dir_.Path("moved")));
    EXPECT_EQ(0, resumed_);
}

// korvel.cfg removed alone (a deletion that stopped short of the folder): made again at once as
// it was last saved, said once; the next start would else take the defaults.
TEST_F(Settings_Folder_Test, Korvel_Cfg_Removed_Alone_Is_Made_Again_As_Saved) {
    fs::remove(Cfg_File_Name);
    Settings_Folder.Check();
    Settings_Folder.Check();
    EXPECT_EQ(saved_cfg_, Read_File(Cfg_File_Name));
    ASSERT_EQ(1u, said_.size());
    EXPECT_TRUE(said_[0].second);
    EXPECT_NE(std::string::npos, said_[0].first.find("korvel.cfg was removed while running"));
}

} // namespace
