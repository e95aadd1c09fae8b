#include <QDate>
#include <QLocale>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_fixture.h"
#include "automation/comm_port.h"
#include "automation/threads.h"
#include "platform/exception.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

struct Process_Exit {
    int status;
};

mode_t Mode_Of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Whether process pid holds an exclusive flock on the path (a folder or a file), as the kernel
// lists it. A probe that tried the lock itself would hold it for a moment, and a copy starting
// just then would take itself for the second one. (The inode number alone: the device that the
// list names is not always the one stat gives.)
bool Locked_By(qint64 pid, const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has "->".
        std::istringstream fields(line);
        std::string id, type, kind, mode, device;
        qint64 holder = 0;
        if (!(fields >> id >> type >> kind >> mode >> holder >> device)) continue;
        if (type == "FLOCK" && mode == "WRITE" && holder == pid && device.size() > inode.size() &&
            device.compare(device.size() - inode.size(), inode.size(), inode) == 0)
            return true;
    }
    return false;
}

class Start_Up : public Korvel_App_Test {
protected:
    // Runs the start-up expecting it to end the process; returns the exit status it asked for.
    int Start_Expecting_Exit() {
        platform::Set_Exit_Handler([](int status) { throw Process_Exit{status}; });
        int status = -1;
        try {
            Create_Program_Windows();
        } catch (const Process_Exit &e) {
            status = e.status;
        }
        platform::Set_Exit_Handler({});
        return status;
    }
};

TEST_F(Start_Up, First_Start_Creates_The_Private_Settings_Folder_And_Full_Stores) {
    Start();
    const std::string dir = Settings_Folder();
    EXPECT_EQ(dir, Settings_Dir);
    EXPECT_EQ(0700u, Mode_Of(dir));
    EXPECT_EQ(0600u, Mode_Of(dir + "korvel.cfg"));
    EXPECT_EQ(256u, fs::file_size(dir + "korvel.cfg"));
    EXPECT_EQ(327684u, fs::file_size(dir + "korvel.dat"));
    EXPECT_EQ(880000u, fs::file_size(dir + "latevn.dat"));
    EXPECT_EQ(1602u, uint32_t{Settings.Format_Mark});
    EXPECT_EQ(7777u, uint32_t{Settings.DC9_Port});
    EXPECT_TRUE(Event_Store.Load_Result().Ok()) << Event_Store.Load_Result().Message;
    EXPECT_EQ("", Event_Store.Load_Result().Value);
    EXPECT_TRUE(Receiver->Start_Notes().empty()); // nothing to say about latevn.dat either

    EXPECT_EQ("Ravex Korvel", Main_Form->windowTitle());
    EXPECT_EQ("Receiver port closed.", Main_Form->Status_Panel_Text(0));
    EXPECT_EQ("Serial Port Settings", Form_Com_Settings->windowTitle());
    EXPECT_EQ("Data Log", Form_Log_Test->windowTitle());
    EXPECT_FALSE(Main_Form->Meniu_Log->isVisible());

    EXPECT_TRUE(Output_Port->Run_Gate_Open());
    EXPECT_FALSE(Output_Port->Answer_Pending());
    EXPECT_FALSE(Object_Store.Stored());
    EXPECT_TRUE(Output_Port->Forwarding_Thread_Running());
    EXPECT_TRUE(Output_Port->Reader_Thread_Running());
    EXPECT_TRUE(Receiver->Timer_DC9.Enabled());
    EXPECT_EQ(1000, Receiver->Timer_DC9.Interval());
    EXPECT_TRUE(Output_Port->Timer_Out.Enabled());
    EXPECT_EQ(2000, Output_Port->Timer_Out.Interval());
    EXPECT_FALSE(Main_Form->CheckBox_Start_In_Background->isChecked());
    ASSERT_NE(nullptr, Output_Port->Serial());
    EXPECT_FALSE(Output_Port->Serial_Open());
    EXPECT_EQ("COM1", Output_Port->Serial()->Port_Name());
    EXPECT_EQ(9600u, Output_Port->Serial()->Dcb().BaudRate);
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(Start_Up, Background_Setting_Starts_In_The_Tray) {
    fs::create_directories(Settings_Folder());
    TReceiver_Settings s;
    Set_Default_Settings(s);
    s.Start_In_Background = 1;
    ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
    Start();
    EXPECT_TRUE(Main_Form->CheckBox_Start_In_Background->isChecked());
    EXPECT_EQ(1, Settings.Start_In_Background);
    EXPECT_TRUE(Main_Form->TrayIcon1->isVisible());
    // Not shown at the start of the loop; a hidden window keeps no minimised state on X.
    auto *app = dynamic_cast<platform::TApplication *>(QCoreApplication::instance());
    ASSERT_NE(nullptr, app);
    EXPECT_FALSE(app->ShowMainForm);
    EXPECT_FALSE(Main_Form->isVisible());
}

TEST_F(Start_Up, Closing_The_Window_Without_Exit_Goes_To_The_Tray) {
    Start();
    Main_Form->show();
    Main_Form->close();
    EXPECT_FALSE(Main_Form->Form_Closed());
    EXPECT_FALSE(Main_Form->isVisible());
    EXPECT_TRUE(Main_Form->TrayIcon1->isVisible());
    EXPECT_TRUE(Output_Port->Forwarding_Thread_Running());

    // "Open Korvel" brings it back at normal size and hides the icon.
    Main_Form->OpenKorvel1->trigger();
    EXPECT_TRUE(Main_Form->isVisible());
    EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());
    EXPECT_FALSE(Main_Form->windowState() & Qt::WindowMinimized);
}

// A second copy while the real program runs: the message, exit status 0, the first goes on.
TEST_F(Start_Up, Second_Instance_Ends_With_Status_0_And_The_First_Goes_On) {
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    first.setProcessEnvironment(env);
    first.start(KORVEL_EXE, {});
    ASSERT_TRUE(first.waitForStarted(Progress_Deadline_Ms));

    ASSERT_TRUE(Wait_Until([&] { return Locked_By(first.processId(), Settings_Folder()); }));

    EXPECT_EQ(0, Start_Expecting_Exit());
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("Korvel is already running?", Boxes[0].Text);

    // The first copy is undisturbed and ends normally when the system asks it to.
    EXPECT_EQ(QProcess::Running, first.state());
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(Progress_Deadline_Ms));
    EXPECT_EQ(QProcess::NormalExit, first.exitStatus());
    EXPECT_EQ(0, first.exitCode());
}

// Without a runtime folder the lock must not sit in a folder other users can write: there
// anyone could hold it and keep the program from starting.
TEST_F(Start_Up, Without_A_Runtime_Folder_The_Lock_Lives_In_The_Private_Settings_Folder) {
    const std::string shared = Runtime_Folder() + "../shared_tmp/";
    fs::create_directories(shared);
    setenv("TMPDIR", shared.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    // Another user's copy of the lock in the shared folder.
    int other = open((shared + "Tobrel.exe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));

    ASSERT_EQ(-1, Start_Expecting_Exit()); // started: no exit asked for
    EXPECT_TRUE(Boxes.empty());
    const std::string lock = Settings_Folder() + "Tobrel.exe.lock";
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(0700u, Mode_Of(Settings_Folder()));
    // Both held by the program: the folder, and the lock file an earlier version looks at.
    for (const std::string &path : {Settings_Folder(), lock}) {
        int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(0, flock(probe, LOCK_EX | LOCK_NB)) << path;
        close(probe);
    }
    close(other);
    unsetenv("TMPDIR");
}

// A copy started from cron or as a service may have no runtime folder while the other has one:
// both use the same stores, so the second must still be refused.
TEST_F(Start_Up, Second_Instance_Is_Refused_Whichever_Of_Them_Has_A_Runtime_Folder) {
    struct Case { const char *name; bool first_has_runtime; } cases[] = {
        {"first without a runtime folder", false}, {"second without a runtime folder", true}};
    const std::string runtime = Runtime_Folder();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Boxes.clear();
        QProcess first;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (c.first_has_runtime) env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
        else env.remove("XDG_RUNTIME_DIR");
        first.setProcessEnvironment(env);
        first.start(KORVEL_EXE, {});
        ASSERT_TRUE(first.waitForStarted(10000));
        ASSERT_TRUE(Wait_Until([&] { return Locked_By(first.processId(), Settings_Folder()); }));

        if (c.first_has_runtime) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        EXPECT_EQ(0, Start_Expecting_Exit());
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ASSERT_EQ(1u, Boxes.size());
        EXPECT_EQ("Korvel is already running?", Boxes[0].Text);

        EXPECT_EQ(QProcess::Running, first.state());
        ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
        ASSERT_TRUE(first.waitForFinished(Progress_Deadline_Ms));
        EXPECT_EQ(0, first.exitCode());
    }
}

TEST_F(Start_Up, Unusable_Settings_Folder_Ends_With_The_Message) {
    // A file where the folder should be cannot become the folder.
    fs::create_directories(Settings_Folder().substr(0, Settings_Folder().size() - 14));
    std::ofstream(Settings_Folder().substr(0, Settings_Folder().size() - 1)) << "x";
    EXPECT_EQ(0, Start_Expecting_Exit());
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("Unable to create settings directory", Boxes[0].Text);
}

// Whether the process has its own SIGTERM handler yet (from then on the request is its to handle).
bool Catches_Sigterm(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// Nobody may be there to answer a start-up message (headless, a service): the system's request
// to end must still end the program.
TEST_F(Start_Up, Sigterm_Ends_A_Start_Up_Message_Box_Nobody_Answers) {
    struct Case { const char *name; bool second_instance; } cases[] = {
        {"already running", true}, {"impossible settings folder", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int lock_fd = -1;
        if (c.second_instance) {
            fs::create_directories(Settings_Folder());
            lock_fd = open(Settings_Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(0, flock(lock_fd, LOCK_EX | LOCK_NB));
        } else {
            fs::create_directories(Settings_Folder().substr(0, Settings_Folder().size() - 14));
            std::ofstream(Settings_Folder().substr(0, Settings_Folder().size() - 1)) << "x";
        }
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (c.second_instance) {
            // Without a display a second copy ends by itself: here it believes it has one (the
            // display is never contacted on the minimal platform), so its box waits.
            env.insert("QT_QPA_PLATFORM", "minimal");
            env.insert("DISPLAY", ":97");
        }
        program.setProcessEnvironment(env);
        program.start(KORVEL_EXE, {});
        ASSERT_TRUE(program.waitForStarted(Progress_Deadline_Ms));
        ASSERT_TRUE(Wait_Until([&] { return Catches_Sigterm(program.processId()); }));
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        const bool ended = program.waitForFinished(Progress_Deadline_Ms);
        if (!ended) program.kill();
        EXPECT_TRUE(ended);
        EXPECT_EQ(QProcess::NormalExit, program.exitStatus());
        EXPECT_EQ(0, program.exitCode());
        program.waitForFinished(Progress_Deadline_Ms);
        if (lock_fd >= 0) close(lock_fd);
        if (c.second_instance) fs::remove_all(Settings_Folder());
        fs::remove(Settings_Folder().substr(0, Settings_Folder().size() - 1));
    }
}

using Shut_Down = Korvel_App_Test;

TEST_F(Shut_Down, Ends_Both_Threads_Frees_The_Store_And_Logs_Program_Closed_Last) {
    struct Case { const char *name; bool gate_shut; };
    for (Case c : {Case{"gate open", false}, Case{"gate shut", true}}) {
        SCOPED_TRACE(c.name);
        Start();
        Write_System_Log("before", clRed);
        if (c.gate_shut) Output_Port->Pause_Monitoring(); // as Clear Events leaves it
        Main_Form->Pop_ExitClick();
        EXPECT_TRUE(Main_Form->Form_Closed());
        EXPECT_FALSE(Output_Port->Forwarding_Thread_Running());
        EXPECT_FALSE(Output_Port->Reader_Thread_Running());
        EXPECT_EQ(nullptr, Event_Store.Event_Block);
        EXPECT_FALSE(Output_Port->Holds_Thread_Objects());
        EXPECT_FALSE(Receiver->Timer_DC9.Enabled());
        EXPECT_FALSE(Output_Port->Timer_Out.Enabled());

        std::vector<std::string> lines = Log_File_Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ends_with("  Program closed\r")) << lines.back();
        QString top = Main_Form->RichEdit_Log->document()->firstBlock().text();
        EXPECT_TRUE(top.endsWith("  Program closed")) << top.toStdString();
        Stop();
    }
}

TEST_F(Shut_Down, The_System_Asking_To_End_Takes_The_Exit_Path_Without_Questions) {
    Start();
    Main_Form->Terminate_Requested();
    EXPECT_TRUE(Main_Form->Form_Closed());
    EXPECT_FALSE(Output_Port->Forwarding_Thread_Running());
    EXPECT_TRUE(Boxes.empty());
}

using System_Log = Korvel_App_Test;

TEST_F(System_Log, Lines_Go_On_Top_Of_The_Pane_In_Their_Colour_And_Append_To_The_Month_File) {
    Start();
    Write_System_Log("first line", clBlack);
    Write_System_Log("second line", clRed);

    QDate today = QDate::currentDate();
    char month[8];
    std::snprintf(month, sizeof month, "%02d", today.month());
    EXPECT_EQ(Settings_Folder() + "korvel_" + std::to_string(today.year()) + "_" + month + ".log", Log_File_Name);

    QTextDocument *doc = Main_Form->RichEdit_Log->document();
    ASSERT_GE(doc->blockCount(), 2);
    QTextBlock top = doc->firstBlock();
    EXPECT_TRUE(top.text().endsWith("  second line"));
    EXPECT_TRUE(top.next().text().endsWith("  first line"));
    EXPECT_EQ(QColor(255, 0, 0), top.begin().fragment().charFormat().foreground().color());
    EXPECT_EQ(QColor(0, 0, 0), top.next().begin().fragment().charFormat().foreground().color());
    EXPECT_EQ(0, Main_Form->RichEdit_Log->textCursor().position());

    // date, one blank, time, two blanks, text, CR LF
    QString date = QLocale::system().toString(today, QLocale::ShortFormat);
    std::vector<std::string> lines = Log_File_Lines();
    ASSERT_EQ(2u, lines.size());
    QRegularExpression form("^" + QRegularExpression::escape(date) + " \\S.*\\S  first line\\r$");
    EXPECT_TRUE(form.match(QString::fromStdString(lines[0])).hasMatch()) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("  second line\r"));
    EXPECT_EQ(top.text().toStdString() + "\r", lines[1]);
}

TEST_F(System_Log, Removed_File_Comes_Back_And_The_Open_Log_Window_Shows_New_Lines) {
    Start();
    Write_System_Log("one", clBlack);
    fs::remove(Log_File_Name);
    Form_Log->show();
    Write_System_Log("two", clBlack);
    EXPECT_EQ(1u, Log_File_Lines().size());
    EXPECT_TRUE(Form_Log->Memo_Log->toPlainText().endsWith("  two\n")) << Form_Log->Memo_Log->toPlainText().toStdString();
    EXPECT_EQ(2, Main_Form->RichEdit_Log->document()->blockCount());
}

// The pane keeps the newest lines only, newest on top; the month's file keeps them all.
TEST_F(System_Log, The_Pane_Keeps_A_Bounded_Number_Of_Newest_Lines) {
    Start();
    const int limit = TMain_Form::Log_Pane_Line_Limit;
    const int written = limit + 250;
    // Each line of its own kind (lines that differ only in their numbers are one kind, and a
    // flood of one kind is bounded): the counter in letters.
    auto line = [](int i) {
        std::string text = "line ";
        for (; i > 0; i /= 26) text += static_cast<char>('a' + i % 26);
        return text;
    };
    for (int i = 1; i <= written; ++i) Write_System_Log(line(i), i % 2 ? clBlack : clRed);
    QTextDocument *doc = Main_Form->RichEdit_Log->document();
    EXPECT_EQ(limit, doc->blockCount());
    EXPECT_TRUE(doc->firstBlock().text().endsWith(QString::fromStdString("  " + line(written))));
    EXPECT_TRUE(doc->lastBlock().text().endsWith(QString::fromStdString("  " + line(written - limit + 1))))
        << doc->lastBlock().text().toStdString();
    EXPECT_EQ(QColor(0, 0, 0), doc->lastBlock().begin().fragment().charFormat().foreground().color());
    EXPECT_FALSE(doc->isUndoAvailable());
    EXPECT_EQ(0, Main_Form->RichEdit_Log->textCursor().position());
    std::vector<std::string> lines = Log_File_Lines();
    ASSERT_EQ(static_cast<size_t>(written), lines.size());
    EXPECT_TRUE(lines.front().ends_with("  " + line(1) + "\r"));
}

TEST(Default_Exception_Display, Shows_The_Message_And_The_Loop_Goes_On) {
    std::vector<QString> shown;
    platform::Set_Message_Responder([&](const platform::TMsg_Request &r) {
        shown.push_back(r.Text);
        return platform::IDOK;
    });
    bool later_ran = false;
    QTimer::singleShot(0, [] { throw platform::Exception("'12a' is not a valid integer value"); });
    QTimer::singleShot(1, [&] { later_ran = true; });
    EXPECT_TRUE(Wait_Until([&] { return later_ran; }));
    platform::Set_Message_Responder({});
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("'12a' is not a valid integer value", shown[0]);
}

} // namespace
