// The real main window and its six companions in a temporary settings and runtime folder.
#pragma once
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/event_store.h"
#include "app/object_table.h"
#include "app/system_log.h"
#include "app/version.h"
#include "program/program.h"
#include "app/stores.h"
#include "automation/output_link.h"
#include "automation/output_port.h"
#include "platform/application.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/sync.h"
#include "receiver/receiver_port.h"
#include "windows/forms.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

// Appends to the running program's store as the receiver does: under the store's lock, which the
// output thread and the store file's watch hold while they read the ring.
inline void Append_Stored(const TDC9_Event &rec) {
    std::lock_guard<std::mutex> g(Event_Store.Events_File_Lock);
    Event_Store.Append_Event(rec);
}

// Writes the running program's object table directly (write changes Object_Table), as its owner
// does: under the table's lock, which the output thread and latevn.dat's watch hold while they
// read it, and with the account index rebuilt after it, for a write that moves an account or a time.
template <class F> void Write_Objects(F &&write) {
    platform::TMutex_Guard g(Object_Store.Lock());
    write();
    Object_Store.Reindex();
}

// A file's bytes (empty when it cannot be read), and the bytes of a settings record.
inline std::string File_Bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string Record_Bytes(const TReceiver_Settings &s) {
    return std::string(reinterpret_cast<const char *>(&s), sizeof s);
}

class Korvel_App_Test : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.Root();
        std::filesystem::create_directories(root_ + "/data");
        std::filesystem::create_directories(root_ + "/run");
        std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        platform::Set_Message_Responder([this](const platform::TMsg_Request &r) {
            Boxes.push_back(r);
            return Box_Answer;
        });
        // As on a desktop with a notification area, unless a test takes it away.
        platform::Set_Notification_Area_Override(true);
    }

    void TearDown() override {
        Stop();
        platform::Set_Message_Responder({});
        platform::Set_Notification_Area_Override(std::nullopt);
        if (auto *app = dynamic_cast<platform::TApplication *>(QCoreApplication::instance())) app->ShowMainForm = true;
    }

    // Program entry, step 2: the windows in their order.
    void Start() {
        platform::Set_Application_Title(Application_Title);
        Create_Program_Windows();
    }

    // "Exit" from the tray, then the windows are destroyed.
    void Stop() {
        if (!Main_Form) return;
        if (!Main_Form->Form_Closed()) Main_Form->Pop_ExitClick();
        // An Exit the close query refused (its save failed) leaves the program running: end it as
        // the system does, so that no thread of this run outlives its windows into the next.
        if (!Main_Form->Form_Closed()) Main_Form->Terminate_Requested();
        Destroy_Program_Windows();
    }

    std::string Settings_Folder() const { return root_ + "/data/Ravex Korvel/"; }
    std::string Runtime_Folder() const { return root_ + "/run/"; }

    std::vector<std::string> Log_File_Lines() const {
        std::ifstream f(Log_File_Name, std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(f, line)) lines.push_back(line);
        return lines;
    }

    std::vector<platform::TMsg_Request> Boxes;
    int Box_Answer = platform::IDOK;

private:
    Temp_Dir dir_{"korvel_app"};
    std::string root_;
};
