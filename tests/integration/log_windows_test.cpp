// The System Log, Data Log and About windows.
#include <QDate>
#include <QDesktopServices>
#include <QTextBlock>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/system_log.h"
#include "app_fixture.h"

namespace fs = std::filesystem;

// Fixture for the log window tests; it adds only the reset of the save dialog responder on top of
// the app fixture.
class Log_Windows : public Korvel_App_Test {
protected:
    // A test that installs a save dialog responder would leave it behind, so an empty responder is
    // set before the base teardown and a later test does not get a file name chosen here.
    void TearDown() override {
        platform::Set_Save_Dialog_Responder({});
        Korvel_App_Test::TearDown();
    }
};

// The text typed into the memo is replaced when the window is shown, because showing loads the
// month file; the first line is "one", not the typed text.
TEST_F(Log_Windows, System_Log_Shows_The_Month_File_Oldest_First_And_Follows_New_Lines) {
    Start();
    Write_System_Log("one", clBlack);
    Write_System_Log("two", clRed);
    Form_Log->Memo_Log->setPlainText("typed by the operator");
    Form_Log->show();
    // Lines are checked by their ending, since each one carries a prefix before the two spaces and
    // the text.
    QStringList lines = Form_Log->Memo_Log->toPlainText().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("  one"));
    EXPECT_TRUE(lines[1].endsWith("  two"));

    // While the window is shown, it follows the log: each new line is appended at the end with its
    // newline.
    Write_System_Log("three", clBlack);
    EXPECT_TRUE(Form_Log->Memo_Log->toPlainText().endsWith("  three\n"));

    // Hidden, it does not follow; shown again, it loads the file anew.
    Form_Log->hide();
    Write_System_Log("four", clBlack);
    EXPECT_FALSE(Form_Log->Memo_Log->toPlainText().contains("four"));
    Form_Log->show();
    EXPECT_TRUE(Form_Log->Memo_Log->toPlainText().endsWith("  four\n"));
    // None of these steps may raise a message box.
    EXPECT_TRUE(Boxes.empty());
}

// Lines that cannot reach the month's file are not lost in silence: the pane says so once, in
// red, and once in black when the file takes lines again.
TEST_F(Log_Windows, A_Log_File_That_Cannot_Be_Written_Is_Said_Once_And_So_Is_Its_Return) {
    Start();
    Write_System_Log("one", clBlack);
    // The name is copied so it stays fixed while the file is swapped for a folder.
    const std::string file = Log_File_Name;
    fs::remove(file);
    fs::create_directory(file); // no file can be written there, not even by root
    // Three lines now fail to reach the file, yet the failure notice must appear for the first of
    // them only.
    for (const char *text : {"two", "three", "four"}) Write_System_Log(text, clBlack);
    const QString failing = QString::fromStdString("System log file " + file +
                                                   " cannot be written (Is a directory): log lines are shown here only.");
    // Counts the blocks of the main window's log pane whose text ends with the given text.
    auto pane_count = [](const QString &text) {
        int n = 0;
        for (QTextBlock b = Main_Form->RichEdit_Log->document()->firstBlock(); b.isValid(); b = b.next())
            n += b.text().endsWith(text);
        return n;
    };
    EXPECT_EQ(1, pane_count(failing));
    EXPECT_EQ(1, pane_count("  four"));
    // The notice is written when "two" fails, so it sits one block above the line of "two".
    QTextBlock red = Main_Form->RichEdit_Log->document()->findBlockByNumber(2); // below "four", "three"
    EXPECT_TRUE(red.text().endsWith(failing)) << red.text().toStdString();
    // The colour is read from the first fragment of the block, so the whole notice must start in
    // red.
    EXPECT_EQ(QColor(255, 0, 0), red.begin().fragment().charFormat().foreground().color());

    // With the folder gone, the next line can create the file again.
    fs::remove(file);
    Write_System_Log("five", clBlack);
    const std::string back = "System log file " + file + " written again.";
    // The new file holds "five" first and then the return notice, so the notice follows the line
    // that succeeded; "one" was lost with the removed file.
    std::vector<std::string> lines = Log_File_Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("  five"));
    EXPECT_NE(std::string::npos, lines[1].find(back));
    // "six" makes three lines, and no further failure notice appears in the pane once the file is
    // back.
    Write_System_Log("six", clBlack);
    EXPECT_EQ(3u, Log_File_Lines().size());
    EXPECT_EQ(1, pane_count(failing));
}

TEST_F(Log_Windows, System_Log_Without_This_Month_File_Shows_An_Empty_Log_And_A_Read_Error_Keeps_Its_Lines) {
    // Each case starts the app anew: logged_before writes a line so the file exists before it is
    // removed, unreadable puts a folder in its place, and error_box says whether a read error box
    // is expected.
    struct Case {
        const char *what;
        bool logged_before;
        bool unreadable; // a folder stands where the file should be
        bool error_box;
    };
    for (Case c : {Case{"opened before any line since the start", false, false, false},
                   Case{"month file removed", true, false, false},
                   Case{"month file unreadable", true, true, true}}) {
        SCOPED_TRACE(c.what);
        Start();
        // The name is known at once, whether or not a line was written.
        const QDate today = QDate::currentDate();
        // The month file name is set at start from the settings folder and today's year and month.
        EXPECT_EQ(Log_File_Name_For(Settings_Folder(), today.year(), today.month()), Log_File_Name);
        if (c.logged_before) {
            Write_System_Log("one", clBlack);
            fs::remove(Log_File_Name);
        }
        if (c.unreadable) fs::create_directory(Log_File_Name);
        // "kept" shows whether showing replaced the text: a read error leaves it, a missing file
        // empties it.
        Form_Log->Memo_Log->setPlainText("kept");
        Form_Log->show();
        EXPECT_TRUE(Form_Log->isVisible());
        if (c.error_box) {
            // The box is waited for, since it may arrive after show returns.
            ASSERT_TRUE(Wait_Until([&] { return !Boxes.empty(); }));
            EXPECT_TRUE(Boxes[0].Text.startsWith("Cannot read file \"" + QString::fromStdString(Log_File_Name) + "\". "))
                << Boxes[0].Text.toStdString();
            // The box ends with the system text for EISDIR, the error from reading a folder as a
            // file.
            EXPECT_TRUE(Boxes[0].Text.endsWith(QString::fromStdString(std::strerror(EISDIR))));
            EXPECT_EQ("kept", Form_Log->Memo_Log->toPlainText());
        } else {
            QApplication::processEvents(); // the error box would be queued behind the show
            EXPECT_TRUE(Boxes.empty()) << Boxes[0].Text.toStdString();
            EXPECT_EQ("", Form_Log->Memo_Log->toPlainText());
        }
        // Stopping and clearing Boxes and Log_File_Name let the next case start from nothing; the
        // folder is removed only after Stop.
        Stop();
        if (c.unreadable) fs::remove(Log_File_Name);
        Boxes.clear();
        Log_File_Name.clear();
    }
}

TEST_F(Log_Windows, Clear_Empties_Only_This_Month_File_After_OK) {
    struct Case {
        const char *what;
        int answer;
        bool cleared;
    };
    for (Case c : {Case{"OK", platform::IDOK, true}, Case{"Cancel", platform::IDCANCEL, false}}) {
        SCOPED_TRACE(c.what);
        Start();
        Write_System_Log("one", clBlack);
        Write_System_Log("two", clBlack);
        // A file for January 2001 in the same folder stands for an earlier month; Clear must leave
        // its bytes as they are.
        const std::string earlier = Log_File_Name_For(Settings_Dir, 2001, 1);
        std::ofstream(earlier, std::ios::binary) << "old\r\n";
        const std::string month_before = File_Bytes(Log_File_Name);
        const size_t lines_before = Log_File_Lines().size();
        Form_Log->show();
        // Boxes is cleared after show, so only the confirmation raised by Clear is counted.
        Boxes.clear();
        // This is the answer the test's message boxes give back.
        Box_Answer = c.answer;

        Form_Log->Log_Menu_Clear->trigger();

        ASSERT_EQ(1u, Boxes.size());
        EXPECT_EQ("     Are you sure you want to delete log records?", Boxes[0].Text);
        EXPECT_EQ("Clear Log Records", Boxes[0].Title);
        EXPECT_EQ(platform::MB_OKCANCEL | platform::MB_ICONQUESTION, Boxes[0].Flags);
        // OK truncates the month file to zero bytes; Cancel leaves every byte as it was.
        EXPECT_EQ(c.cleared ? "" : month_before, File_Bytes(Log_File_Name));
        EXPECT_EQ(c.cleared, Form_Log->Memo_Log->toPlainText().isEmpty());
        EXPECT_EQ("old\r\n", File_Bytes(earlier));

        // After OK the file holds just "three"; after Cancel it grows by one line. The lines keep
        // a trailing CR, so the file ends its lines with CR LF.
        Write_System_Log("three", clBlack);
        std::vector<std::string> lines = Log_File_Lines();
        ASSERT_EQ(c.cleared ? 1u : lines_before + 1, lines.size());
        EXPECT_TRUE(lines[0].ends_with(c.cleared ? "  three\r" : "\r"));
        EXPECT_TRUE(Main_Form->RichEdit_Log->toPlainText().contains("  one")); // the pane keeps its lines
        Stop();
        Boxes.clear();
    }
}

TEST_F(Log_Windows, Data_Log_Save_Asks_Before_Replacing_And_Writes_Latin1_With_CR_LF) {
    Start();
    const std::string dir = Settings_Folder();
    struct Case {
        const char *what;
        QString chosen;      // empty: the dialog was cancelled
        bool exists_before;
        int answer;
        bool asked;
        bool written;
    };
    const Case cases[] = {
        {"cancelled dialog", "", false, platform::IDYES, false, false},
        {"new file", QString::fromStdString(dir + "new.txt"), false, platform::IDYES, false, true},
        {"existing file, No", QString::fromStdString(dir + "old.txt"), true, platform::IDNO, true, false},
        {"existing file, Yes", QString::fromStdString(dir + "old2.txt"), true, platform::IDYES, true, true},
    };
    Form_Log_Test->show();
    // The text holds é, which Latin-1 has, and €, which it lacks.
    Form_Log_Test->Memo_Log_Test->setPlainText(QString::fromUtf8("RX 0A 1B\nCaf\u00e9 \u20ac\n"));
    // Each LF becomes CR LF, é becomes the single byte 0xE9 and € becomes '?', so "Café €\n" is
    // written as "Caf\xe9 ?\r\n".
    const std::string expected = "RX 0A 1B\r\nCaf\xe9 ?\r\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.chosen.toStdString();
        // The old content is longer than the new one, so a write that did not truncate would leave
        // a tail and fail the comparison.
        if (c.exists_before) std::ofstream(path, std::ios::binary) << "previous content, longer than the new one";
        const std::string before = c.exists_before ? File_Bytes(path) : "";
        std::vector<platform::TSave_Request> dialogs;
        // The responder records each request and returns the chosen name; an empty name is taken
        // as a cancelled dialog.
        platform::Set_Save_Dialog_Responder([&](const platform::TSave_Request &r) {
            dialogs.push_back(r);
            return c.chosen;
        });
        Boxes.clear();
        Box_Answer = c.answer;

        Form_Log_Test->Meniu_Log_Save->trigger();

        // The dialog opens exactly once in every case, even when nothing is then written.
        ASSERT_EQ(1u, dialogs.size());
        EXPECT_EQ("Log file  (*.txt)", dialogs[0].Filter);
        EXPECT_EQ("txt", dialogs[0].Default_Ext);
        // Only an existing file brings up the question; a new name is written without asking.
        ASSERT_EQ(c.asked ? 1u : 0u, Boxes.size());
        if (c.asked) {
            EXPECT_EQ("This file name already exist, do you want to override it?", Boxes[0].Text);
            EXPECT_EQ("File name already exist", Boxes[0].Title);
            EXPECT_EQ(platform::MB_YESNO | platform::MB_ICONNONE, Boxes[0].Flags);
        }
        // The cancelled case has no path to check.
        if (!path.empty()) {
            EXPECT_EQ(c.written ? expected : before, File_Bytes(path));
        }
    }
    EXPECT_FALSE(Form_Log_Test->Memo_Log_Test->toPlainText().isEmpty()); // saving keeps the text
}

TEST_F(Log_Windows, Data_Log_Save_Gives_A_Name_Without_Extension_Txt_And_Reports_An_Unwritable_File) {
    Start();
    Form_Log_Test->Memo_Log_Test->setPlainText("x");
    platform::Set_Save_Dialog_Responder(
        [&](const platform::TSave_Request &) { return QString::fromStdString(Settings_Folder() + "capture"); });
    // The slot is called directly here, not through the menu action.
    Form_Log_Test->Meniu_Log_SaveClick();
    // "capture" has no extension, so ".txt" is added before writing, and the text "x" also gets CR
    // LF.
    EXPECT_EQ("x\r\n", File_Bytes(Settings_Folder() + "capture.txt"));

    // The parent folder does not exist, so the file cannot be created.
    const QString unwritable = QString::fromStdString(Settings_Folder() + "no such folder/capture.txt");
    platform::Set_Save_Dialog_Responder([&](const platform::TSave_Request &) { return unwritable; });
    Form_Log_Test->Meniu_Log_SaveClick();
    ASSERT_EQ(1u, Boxes.size());
    // The box quotes the file name and ends with the system text for ENOENT.
    EXPECT_EQ("Cannot create file \"" + unwritable + "\". " + QString::fromStdString(std::strerror(ENOENT)),
              Boxes[0].Text);
    // A failed save leaves the memo text untouched.
    EXPECT_EQ("x", Form_Log_Test->Memo_Log_Test->toPlainText());
}

TEST_F(Log_Windows, Data_Log_Clear_Empties_The_Box_And_Hiding_Keeps_Its_Lines) {
    Start();
    Form_Log_Test->show();
    Form_Log_Test->Memo_Log_Test->appendPlainText("line");
    Form_Log_Test->hide();
    // Shown, read with load(), is false after hide and true after show.
    EXPECT_FALSE(Form_Log_Test->Shown.load());
    Form_Log_Test->show();
    EXPECT_TRUE(Form_Log_Test->Shown.load());
    // Hiding the window did not drop the text.
    EXPECT_EQ("line", Form_Log_Test->Memo_Log_Test->toPlainText());
    Form_Log_Test->Clear1->trigger();
    EXPECT_EQ("", Form_Log_Test->Memo_Log_Test->toPlainText());
    QStringList menu;
    for (QAction *a : Form_Log_Test->Menu->actions()) menu << a->text();
    // The menu holds exactly these two actions, in this order.
    EXPECT_EQ(QStringList({"Save", "Clear"}), menu);
    EXPECT_TRUE(Form_Log_Test->windowFlags() & Qt::WindowStaysOnTopHint);
}

// Receives the URLs that QDesktopServices hands to it in place of the system's browser.
class Url_Catcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> Opened;
public slots:
    // This must be a slot, because setUrlHandler calls it by its name.
    void Open(const QUrl &url) { Opened.push_back(url); }
};

TEST_F(Log_Windows, About_Shows_The_Version_Line_Centred_And_Its_Link_Opens_The_Page) {
    Start();
    Main_Form->Meniu_About->trigger();
    ASSERT_TRUE(Form_About->isVisible());
    EXPECT_EQ("Ravex Korvel 1.07 (64-bit)", Form_About->Memo_Info->toPlainText());
    EXPECT_EQ(Qt::AlignHCenter, Form_About->Memo_Info->document()->firstBlock().blockFormat().alignment());
    EXPECT_TRUE(Form_About->Memo_Info->font().bold());
    EXPECT_TRUE(Form_About->Memo_Info->isReadOnly());
    EXPECT_EQ(QString(Maker_Web_Address), Form_About->Label2->text());
    EXPECT_TRUE(Form_About->Label2->font().underline());
    // The label is at least as wide as its size hint, so the address is not cut off.
    EXPECT_GE(Form_About->Label2->width(), Form_About->Label2->sizeHint().width());

    Url_Catcher catcher;
    // https URLs go to the catcher through its slot name, so the click opens no browser.
    QDesktopServices::setUrlHandler("https", &catcher, "Open");
    // A press and a release at the same point inside the label make one left click.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), Form_About->Label2->mapToGlobal(QPointF(3, 3)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), Form_About->Label2->mapToGlobal(QPointF(3, 3)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Form_About->Label2, &press);
    QApplication::sendEvent(Form_About->Label2, &release);
    // The handler is removed before the checks, so a failed assertion does not leave it installed.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(1u, catcher.Opened.size());
    EXPECT_EQ(QUrl(Maker_Web_Address), catcher.Opened[0]);
    EXPECT_TRUE(catcher.Opened[0].host().endsWith(".example"));
}

#include "log_windows_test.moc"
