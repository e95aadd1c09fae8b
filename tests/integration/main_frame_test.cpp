// The main window's frame: the close query, the tray and its absence, the session's end, the
// menus, the hidden switch, the background box and the owner-drawn tabs.
#include <QImage>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_fixture.h"

class Main_Frame : public Korvel_App_Test {
protected:
    // Plain concatenation, so this relies on Settings_Folder() ending in a path separator; the
    // close and exit tests compare this file's bytes before and after the action.
    std::string Cfg() const { return Settings_Folder() + "korvel.cfg"; }

    // The main window shown with every other window open, as an operator may leave them.
    void Start_With_All_Windows_Open() {
        Start();
        Write_System_Log("started", clBlack); // the System Log has its file to show
        Main_Form->show();
        for (QWidget *w : std::initializer_list<QWidget *>{Form_Events, Form_Latest_Events, Form_Log, Form_About,
                                                            Form_Log_Test, Form_Com_Settings})
            w->show();
        // Boxes are cleared last so that any message box raised while starting or showing the
        // windows does not count toward the Boxes.size() checks that follow.
        Boxes.clear();
    }

    // Every close path in these tests leaves the same split: the Event List, Object List, System
    // Log and About windows hidden, and the Data Log and the port settings window still open.
    void Expect_Four_Windows_Hidden_Data_Log_Open() {
        EXPECT_FALSE(Form_Events->isVisible());
        EXPECT_FALSE(Form_Latest_Events->isVisible());
        EXPECT_FALSE(Form_Log->isVisible());
        EXPECT_FALSE(Form_About->isVisible());
        EXPECT_TRUE(Form_Log_Test->isVisible());
        EXPECT_TRUE(Form_Com_Settings->isVisible());
    }

    // Each menu item that opens a window, with its window.
    struct Menu_Item {
        QAction *action;
        QWidget *window;
    };
    // The Menu_Items and Menu_Brings tests walk this list in order; each action is triggered and
    // its paired window is checked.
    std::vector<Menu_Item> Menu_Windows() const {
        return {{Main_Form->Meniu_Events, Form_Events},     {Main_Form->ViewSystemLogs1, Form_Log},
                {Main_Form->Meniu_Log, Form_Log_Test},      {Main_Form->Meniu_About, Form_About},
                {Main_Form->ObjectList1, Form_Latest_Events}};
    }

    // Each character goes in as a single KeyPress with key code 0 and the character as its text,
    // with no release. It is sent straight to RichEdit_Log, so it needs neither focus nor an
    // active window.
    void Type_Into_Log(const QString &text) {
        for (QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(Main_Form->RichEdit_Log, &press);
        }
    }
};

// Each case starts the program afresh and stops it at the end, so no state carries from one case
// to the next.
TEST_F(Main_Frame, Close_Asks_Only_About_Changed_Settings_And_Always_Goes_To_The_Tray) {
    struct Case {
        const char *what;
        bool changed;
        int answer;
        bool asked;
        bool written;
    };
    const Case cases[] = {
        {"settings as in the file", false, platform::IDYES, false, false},
        {"changed, Yes", true, platform::IDYES, true, true},
        {"changed, No", true, platform::IDNO, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start_With_All_Windows_Open();
        // Adding 3 makes the value in memory differ from korvel.cfg, which is what "changed" means
        // here; the file itself is not touched.
        if (c.changed) Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 3;
        // Read after the change in memory, so this is still the file as Start left it.
        const std::string before = File_Bytes(Cfg());
        Box_Answer = c.answer;

        // QWidget::close returns false when the close event is ignored: the window goes to the
        // tray instead of closing.
        EXPECT_FALSE(Main_Form->close());

        // ASSERT rather than EXPECT, so Boxes[0] is never read when no box was recorded.
        ASSERT_EQ(c.asked ? 1u : 0u, Boxes.size());
        if (c.asked) {
            EXPECT_EQ("Save current settings?", Boxes[0].Text);
            EXPECT_EQ("Ravex Korvel", Boxes[0].Title);
            EXPECT_EQ(platform::MB_YESNO | platform::MB_ICONQUESTION, Boxes[0].Flags);
        }
        // After Yes, the file must hold exactly the bytes of the settings in memory. After No, or
        // when nothing was asked, it must be byte for byte as before.
        EXPECT_EQ(c.written ? Record_Bytes(Settings) : before, File_Bytes(Cfg()));
        EXPECT_FALSE(Main_Form->Form_Closed());
        EXPECT_FALSE(Main_Form->isVisible());
        EXPECT_TRUE(Main_Form->TrayIcon1->isVisible());
        // Going to the tray leaves the output port's forwarding thread running; only Exit stops
        // it, as the next test checks.
        EXPECT_TRUE(Output_Port->Forwarding_Thread_Running());
        Expect_Four_Windows_Hidden_Data_Log_Open();
        Stop();
    }
}

TEST_F(Main_Frame, Exit_Asks_About_Changed_Settings_Then_Ends_The_Program) {
    struct Case {
        const char *what;
        int answer;
        bool written;
    };
    for (Case c : {Case{"No ends without saving", platform::IDNO, false}, Case{"Yes saves, then ends", platform::IDYES, true}}) {
        SCOPED_TRACE(c.what);
        Start_With_All_Windows_Open();
        Main_Form->close(); // to the tray, where "Exit" is
        // The settings are changed only after the window is in the tray, so the close itself asked
        // nothing and the Exit question is the only box.
        Settings.DC9_Port = Settings.DC9_Port + 1;
        const std::string before = File_Bytes(Cfg());
        Boxes.clear();
        Box_Answer = c.answer;

        Main_Form->Pop_Exit->trigger();

        ASSERT_EQ(1u, Boxes.size()) << Boxes.back().Text.toStdString();
        EXPECT_EQ("Save current settings?", Boxes[0].Text);
        EXPECT_EQ(c.written ? Record_Bytes(Settings) : before, File_Bytes(Cfg()));
        EXPECT_TRUE(Main_Form->Form_Closed());
        // Unlike the close to the tray, Exit ends the forwarding thread.
        EXPECT_FALSE(Output_Port->Forwarding_Thread_Running());
        // The expected text includes the trailing carriage return on the last log line.
        EXPECT_TRUE(Log_File_Lines().back().ends_with("  Program closed\r"));
        Stop();
    }
}

TEST_F(Main_Frame, Tray_Click_And_Open_Korvel_Bring_The_Window_Back_At_Normal_Size) {
    struct Case {
        const char *what;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"click on the icon", [] { emit Main_Form->TrayIcon1->activated(QSystemTrayIcon::Trigger); }},
        {"Open Korvel", [] { Main_Form->OpenKorvel1->trigger(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        Main_Form->show();
        Main_Form->close();
        ASSERT_TRUE(Main_Form->TrayIcon1->isVisible());
        c.restore();
        EXPECT_TRUE(Main_Form->isVisible());
        // Restored at normal size means not minimised, whichever way the window came back.
        EXPECT_FALSE(Main_Form->windowState() & Qt::WindowMinimized);
        // The icon is shown only while the window is away.
        EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());
        Stop();
    }
}

TEST_F(Main_Frame, Without_A_Notification_Area_Closing_Minimises_And_The_Window_Stays_Reachable) {
    // Set before Start, so the main window starts already seeing no notification area.
    platform::Set_Notification_Area_Override(false);
    Start_With_All_Windows_Open();
    Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 3;
    Box_Answer = platform::IDNO;

    // The close is still refused, but with nowhere to hide, the window stays visible and is
    // minimised.
    EXPECT_FALSE(Main_Form->close());

    ASSERT_EQ(1u, Boxes.size()); // the question is still asked
    EXPECT_TRUE(Main_Form->isVisible());
    // Wait_Until is needed because the minimised state is applied only once the window is mapped,
    // not within close().
    EXPECT_TRUE(Wait_Until([] { return Main_Form->windowState() & Qt::WindowMinimized; }));
    EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());
    EXPECT_FALSE(Main_Form->Form_Closed());
    Expect_Four_Windows_Hidden_Data_Log_Open();

    // Restored by the desktop (the task bar): nothing of ours stands in the way.
    Main_Form->showNormal();
    EXPECT_FALSE(Main_Form->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(Main_Form->isVisible());
}

TEST_F(Main_Frame, A_Notification_Area_That_Goes_Away_Gives_The_Window_Back_Minimised) {
    platform::Set_Notification_Area_Override(true);
    Start();
    Main_Form->show();
    Main_Form->close();
    ASSERT_TRUE(Main_Form->isHidden());
    ASSERT_TRUE(Main_Form->TrayIcon1->isVisible());

    // Turning the override off after the window is in the tray stands in for the notification area
    // going away while the program runs.
    platform::Set_Notification_Area_Override(false);
    // Shown first, minimised once mapped.
    EXPECT_TRUE(Wait_Until([] { return Main_Form->isVisible() && (Main_Form->windowState() & Qt::WindowMinimized); }));
    EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());
}

TEST_F(Main_Frame, Background_Start_Without_A_Notification_Area_Shows_The_Window_Minimised) {
    platform::Set_Notification_Area_Override(false);
    // The settings file is written before Start so that start-up reads Start_In_Background = 1
    // from it.
    std::filesystem::create_directories(Settings_Folder());
    TReceiver_Settings s;
    Set_Default_Settings(s);
    s.Start_In_Background = 1;
    ASSERT_TRUE(Save_Settings_File(Cfg(), s).Ok());
    Start();
    auto *app = dynamic_cast<platform::TApplication *>(QCoreApplication::instance());
    ASSERT_NE(nullptr, app);
    // With no notification area to hide in, the program still asks for its main window to be
    // shown.
    EXPECT_TRUE(app->ShowMainForm);
    // Shown normal and minimised once mapped: a minimised state asked for before is lost on X.
    EXPECT_FALSE(Main_Form->windowState() & Qt::WindowMinimized);
    // Shown here by the test; the minimise must then follow without further calls.
    Main_Form->show();
    EXPECT_TRUE(Wait_Until([] { return Main_Form->windowState() & Qt::WindowMinimized; }));
    EXPECT_TRUE(Main_Form->isVisible());
    EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());
    // The check box shows the value loaded from the file.
    EXPECT_TRUE(Main_Form->CheckBox_Start_In_Background->isChecked());
}

TEST_F(Main_Frame, Session_End_Runs_The_Close_Query_Which_Refuses) {
    struct Case {
        const char *what;
        bool may_ask;
        size_t boxes;
    };
    for (Case c : {Case{"session lets us ask", true, 1}, Case{"no interaction allowed", false, 0}}) {
        SCOPED_TRACE(c.what);
        Start_With_All_Windows_Open();
        Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 3;
        Box_Answer = platform::IDNO;
        // Session_End_Query(may_ask) runs the close query. With may_ask false, no box may be shown
        // even though the settings differ from the file. In both cases the window goes to the tray
        // and the program does not close.
        Main_Form->Session_End_Query(c.may_ask);
        EXPECT_EQ(c.boxes, Boxes.size());
        EXPECT_FALSE(Main_Form->Form_Closed());
        EXPECT_FALSE(Main_Form->isVisible());
        EXPECT_TRUE(Main_Form->TrayIcon1->isVisible());
        Expect_Four_Windows_Hidden_Data_Log_Open();
        Stop();
    }
}

TEST_F(Main_Frame, Menu_Items_Open_Their_Windows_Without_A_Modal_Loop) {
    Start();
    Main_Form->show();
    QList<QAction *> bar = Main_Form->menuBar()->actions();
    QStringList captions;
    // Separators are recorded as "-" so the whole bar can be compared as one list.
    for (QAction *a : bar) captions << (a->isSeparator() ? "-" : a->text());
    // The leading spaces belong to the Object List caption itself. "Exit" is among the bar's
    // actions even while it is hidden.
    EXPECT_EQ(QStringList({"Events", "System Log", "Virtual Serial Ports", "Data Log", "About", "-", "    Object List",
                           "Exit"}),
              captions);
    // "Exit" in the bar only where no notification area holds the tray menu's.
    EXPECT_FALSE(Main_Form->Meniu_Exit->isVisible());

    for (const Menu_Item &i : Menu_Windows()) {
        SCOPED_TRACE(i.action->text().toStdString());
        i.action->trigger();
        EXPECT_TRUE(i.window->isVisible());
        // Triggering a second time must not close or toggle the window.
        i.action->trigger(); // already open: stays open
        EXPECT_TRUE(i.window->isVisible());
    }
    QStringList tray;
    // The tray menu is listed the same way: two items around a separator.
    for (QAction *a : Main_Form->PopupMenu_Tray->actions()) tray << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(QStringList({"Open Korvel", "-", "Exit"}), tray);
}

TEST_F(Main_Frame, Hidden_Phrase_Counts_Only_At_Ring_Places_0_To_5) {
    struct Case {
        const char *what;
        QString typed;
        bool shown;
    };
    // The phrase is matched at ring places 0 to 5 of a 16-place ring. With 16 leading q's, "zap
    // up" takes characters 17 to 22, which are places 16 to 21, or 0 to 5 modulo 16, so it counts.
    // With 15 q's it takes places 15 and 0 to 4, so it does not. The match is case-sensitive.
    const Case cases[] = {
        {"characters 1 to 6", "zap up", true},
        {"characters 2 to 7", "xzap up", false},
        {"characters 17 to 22", QString(16, 'q') + "zap up", true},
        {"characters 16 to 21", QString(15, 'q') + "zap up", false},
        {"upper case", "ZAP UP", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        // Read before typing, so exactly one more beep means the phrase was recognised once.
        const unsigned beeps = platform::Beep_Count();
        Type_Into_Log(c.typed);
        EXPECT_EQ(c.shown, Main_Form->Meniu_Log->isVisible());
        // Only a recognised phrase beeps.
        EXPECT_EQ(c.shown ? beeps + 1 : beeps, platform::Beep_Count());
        EXPECT_TRUE(Main_Form->RichEdit_Log->toPlainText().indexOf("zap") < 0); // the pane stays read-only
        Stop();
    }

    // Typed again while the item is visible: no second sound; it is never hidden again.
    Start();
    // "zap up" fills places 0 to 5. The next 10 q's fill places 6 to 15, so the second "zap up"
    // lands on places 0 to 5 again and matches, yet must not beep a second time.
    Type_Into_Log("zap up");
    const unsigned beeps = platform::Beep_Count();
    Type_Into_Log(QString(10, 'q') + "zap up");
    EXPECT_EQ(beeps, platform::Beep_Count());
    EXPECT_TRUE(Main_Form->Meniu_Log->isVisible());
}

TEST_F(Main_Frame, Background_Box_Hint_Follows_The_Box_At_Each_Mouse_Move_And_Its_Click_Runs_The_Check) {
    Start();
    QCheckBox *box = Main_Form->CheckBox_Start_In_Background;
    // The move is sent straight to the box at local point (5, 5), with its global position worked
    // out from it. The hint is recomputed only on such a move.
    auto move_over = [box] {
        QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(box, &move);
    };
    move_over();
    EXPECT_EQ("The application will start in windowed mode", box->toolTip());

    // Checking the box updates Settings at once and enables Save, because the settings now differ
    // from the file.
    box->setChecked(true);
    EXPECT_EQ(1, Settings.Start_In_Background);
    EXPECT_TRUE(Main_Form->BitBtn_Save->isEnabled());
    EXPECT_EQ("The application will start in windowed mode", box->toolTip()); // until the mouse moves
    move_over();
    EXPECT_EQ("The application will start in background mode", box->toolTip());

    box->setChecked(false);
    // Unchecking returns the setting to the file's value, so Save is disabled again.
    EXPECT_FALSE(Main_Form->BitBtn_Save->isEnabled()); // as in the file again
}

TEST_F(Main_Frame, Tab_Captions_Are_Navy_Bold_When_Active_And_Nothing_For_A_Third_Tab) {
    Start();
    struct Case {
        int index;
        bool active;
        bool drawn;
    };
    for (Case c : {Case{0, true, true}, Case{1, false, true}, Case{1, true, true}, Case{2, true, false}}) {
        // Index times 10 plus active gives one number per case, for example 11 for tab 1 active
        // and 20 for the third tab.
        SCOPED_TRACE(c.index * 10 + c.active);
        QImage image(300, 30, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter canvas(&image);
        Main_Form->PageControl_ReceiverDrawTab(canvas, c.index, QRect(0, 0, 300, 30), c.active);
        EXPECT_EQ(c.active, canvas.font().bold());
        // The pen is navy in every case, the third tab included; only the font weight depends on
        // active.
        EXPECT_EQ(QColor(0, 0, 128), canvas.pen().color());
        canvas.end();
        // Any pixel that is not white is counted, anti-aliased edges included, so "navy" here
        // means drawn on.
        int navy = 0, left_of_5 = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) != QColor(Qt::white)) {
                    ++navy;
                    if (x < 5) ++left_of_5;
                }
        // Tabs 0 and 1 leave marks; index 2 draws nothing.
        EXPECT_EQ(c.drawn, navy > 0);
        // No pixel lies in the first 5 columns, so the caption starts at least 5 pixels into the
        // tab rectangle.
        EXPECT_EQ(0, left_of_5);
    }
}

TEST_F(Main_Frame, Captions_Fit_At_The_Desktop_Font_And_The_Last_Status_Panel_Reaches_The_Edge) {
    Start();
    Main_Form->show();
    QCheckBox *box = Main_Form->CheckBox_Start_In_Background;
    EXPECT_GE(box->width(), box->sizeHint().width());
    // The background box sits on the tab row right of the tabs, left of the Save button.
    QTabBar *tabs = Main_Form->PageControl_Receiver->tabBar();
    // The right edge of tab 1, the second tab, in main-window coordinates; the box must start
    // beyond it.
    const int tabs_right = Main_Form->PageControl_Receiver->mapTo(Main_Form, tabs->tabRect(1).topRight()).x();
    EXPECT_LT(tabs_right, box->mapTo(Main_Form, QPoint(0, 0)).x());
    EXPECT_LE(box->mapTo(Main_Form, QPoint(box->width(), 0)).x(), Main_Form->BitBtn_Save->mapTo(Main_Form, QPoint(0, 0)).x());
    QFont bold = tabs->font();
    bold.setBold(true);
    for (int i = 0; i < tabs->count(); ++i)
        EXPECT_GE(tabs->tabRect(i).width(), QFontMetrics(bold).horizontalAdvance(tabs->tabText(i)) + 5);

    Main_Form->Set_Status_Panel(1, "Automation software port closed.");
    QLabel *last = Main_Form->Status_Panel[1];
    EXPECT_GE(last->width(), last->fontMetrics().horizontalAdvance(last->text()));
    // Within 10 pixels of the window's right edge, so the last panel reaches the edge in practice.
    EXPECT_GE(last->mapTo(Main_Form, QPoint(last->width(), 0)).x(), Main_Form->width() - 10);
}

TEST_F(Main_Frame, Without_A_Notification_Area_Exit_Is_In_The_Menu_Bar_And_Ends_As_The_Tray_Menu_Does) {
    platform::Set_Notification_Area_Override(false);
    Start_With_All_Windows_Open();
    EXPECT_TRUE(Main_Form->Meniu_Exit->isVisible());
    // Without a notification area, Exit is the bar's last action.
    EXPECT_EQ(Main_Form->menuBar()->actions().back(), Main_Form->Meniu_Exit);
    Settings.DC9_Port = Settings.DC9_Port + 1;
    const std::string before = File_Bytes(Cfg());
    Box_Answer = platform::IDNO;

    // Triggered from the menu bar, Exit runs the same question and shutdown as the tray menu's
    // Exit.
    Main_Form->Meniu_Exit->trigger();

    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("Save current settings?", Boxes[0].Text);
    EXPECT_EQ(before, File_Bytes(Cfg()));
    EXPECT_TRUE(Main_Form->Form_Closed());
    EXPECT_TRUE(Log_File_Lines().back().ends_with("  Program closed\r"));
}

TEST_F(Main_Frame, Menu_Brings_A_Minimised_Window_Back) {
    Start();
    Main_Form->show();
    for (const Menu_Item &i : Menu_Windows()) {
        SCOPED_TRACE(i.action->text().toStdString());
        i.action->trigger();
        // Minimised by the test after the first trigger has opened it; the second trigger must
        // restore it, not just leave it visible.
        i.window->showMinimized();
        ASSERT_TRUE(i.window->isMinimized());
        i.action->trigger();
        EXPECT_FALSE(i.window->isMinimized());
        EXPECT_TRUE(i.window->isVisible());
    }
}

// The system's request to end (SIGTERM) while a question waits for an operator who is not there.
TEST_F(Main_Frame, Sigterm_Ends_The_Program_While_A_Question_Waits) {
    // The test binary's application object is a platform::TApplication (see main), and the cast
    // reaches its termination handler.
    auto *app = dynamic_cast<platform::TApplication *>(QCoreApplication::instance());
    ASSERT_NE(nullptr, app);
    // The null check covers SIGTERM arriving while no main form exists, between one case's Stop
    // and the next Start.
    app->Set_Termination_Handler([] {
        if (Main_Form) Main_Form->Terminate_Requested();
    });
    struct Case {
        const char *what;
        // A plain function pointer is enough because none of the lambdas capture anything.
        void (*ask)();
    };
    const Case cases[] = {
        {"the close query's save question", [] { Main_Form->close(); }},
        {"the Save button's question", [] { Main_Form->BitBtn_Save->click(); }},
        {"the Event List's Clear Events", [] { Form_Events->Clear1->trigger(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start_With_All_Windows_Open();
        Settings.DC9_Port = Settings.DC9_Port + 1;
        // This brings the window's view of the settings up to date, so both the close query and
        // the Save button see a change and ask.
        Main_Form->Check_Settings_Changed();
        const std::string before = File_Bytes(Cfg());
        platform::Set_Message_Responder({}); // real boxes that wait
        bool box_seen = false;
        QTimer signal_when_asked;
        // Every 20 ms the timer looks for a modal widget. On the first one it stops itself before
        // raising SIGTERM, so the signal is sent only once.
        QObject::connect(&signal_when_asked, &QTimer::timeout, [&] {
            if (!QApplication::activeModalWidget()) return;
            box_seen = true;
            signal_when_asked.stop();
            raise(SIGTERM);
        });
        signal_when_asked.start(20);
        // Should the box never end, the test fails instead of waiting for ever.
        QTimer rescue;
        rescue.setSingleShot(true);
        QObject::connect(&rescue, &QTimer::timeout, [] {
            if (QWidget *w = QApplication::activeModalWidget()) w->close();
        });
        // Ten seconds, well past the 20 ms poll. The rescue is still pending afterwards only if
        // the box ended because of the signal.
        rescue.start(10000);

        // This call blocks in the box's modal loop until the box ends.
        c.ask();

        EXPECT_TRUE(box_seen);
        EXPECT_TRUE(Wait_Until([] { return Main_Form->Form_Closed(); }));
        EXPECT_TRUE(rescue.isActive()) << "the box waited for an answer";
        EXPECT_EQ(nullptr, QApplication::activeModalWidget());
        // The question was never answered, so nothing was written to korvel.cfg.
        EXPECT_EQ(before, File_Bytes(Cfg())); // nothing saved
        EXPECT_TRUE(Log_File_Lines().back().ends_with("  Program closed\r"));
        Stop();
        // The recording responder is put back after Stop, so later cases and tests again record
        // boxes instead of showing them.
        platform::Set_Message_Responder([this](const platform::TMsg_Request &r) {
            Boxes.push_back(r);
            return Box_Answer;
        });
    }
}

// The program's own picture, from its own resources (so also when it runs from the build folder):
// the application's icon, which every window shows, and the tray's, at each size it carries.
TEST_F(Main_Frame, Windows_And_Tray_Show_The_Programs_Icon) {
    Start();
    // The icon's pixmap at the given size is compared with the resource
    // ":/korvel/korvel-<size>.png". Both are converted to ARGB32, so only pixels count, not
    // storage format.
    auto same_picture = [](const QIcon &icon, int size) {
        const QImage shown = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        // Through a pixmap as the icon's own picture went, so that both are rounded alike.
        const QImage own =
            QPixmap(QString(":/korvel/korvel-%1.png").arg(size)).toImage().convertToFormat(QImage::Format_ARGB32);
        // Two null images would compare equal, so a missing resource must fail here explicitly.
        return !own.isNull() && shown == own;
    };
    struct Case {
        const char *what;
        QIcon icon;
    } cases[] = {
        {"application", QApplication::windowIcon()}, {"main window", Main_Form->windowIcon()},
        {"Event List", Form_Events->windowIcon()},    {"Object List", Form_Latest_Events->windowIcon()},
        {"System Log", Form_Log->windowIcon()},       {"Data Log", Form_Log_Test->windowIcon()},
        {"About", Form_About->windowIcon()},          {"tray", Main_Form->TrayIcon1->icon()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.icon.isNull());
        for (int size : Program_Icon_Sizes) EXPECT_TRUE(same_picture(c.icon, size)) << size;
    }
}

// ---- the keyboard ---------------------------------------------------------------------------

namespace {

// A lone Alt as the desktop delivers it: the press (offered as a shortcut first), then the release.
void Press_Lone_Alt(QWidget *to) {
    // The ShortcutOverride comes first, as the desktop delivers it, so any shortcut handling sees
    // the Alt before the press itself.
    QKeyEvent over(QEvent::ShortcutOverride, Qt::Key_Alt, Qt::AltModifier);
    QApplication::sendEvent(to, &over);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QApplication::sendEvent(to, &press);
    // The release carries no modifier, since Alt is no longer held.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QApplication::sendEvent(to, &release);
}

bool Activate(QWidget *w) {
    w->show();
    w->raise();
    w->activateWindow();
    // Showing, raising and activating are requests. QTest::qWaitForWindowActive waits, by default
    // up to five seconds, and reports whether the window actually became active.
    return QTest::qWaitForWindowActive(w);
}

// Keys go to whatever widget has the focus, or to the window itself when nothing does.
QWidget *Key_Target(QWidget *w) { return QApplication::focusWidget() ? QApplication::focusWidget() : w; }

} // namespace

TEST_F(Main_Frame, F10_Or_A_Lone_Alt_Puts_The_Focus_On_The_Menu_Bar_Whose_Keys_Move_Open_And_Leave) {
    struct Case {
        const char *what;
        std::function<void()> enter;
    };
    const Case cases[] = {
        {"F10", [] { QTest::keyClick(Key_Target(Main_Form), Qt::Key_F10); }},
        {"Alt", [] { Press_Lone_Alt(Key_Target(Main_Form)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        ASSERT_TRUE(Activate(Main_Form));
        // The focus is put somewhere known so the test can check it comes back there after Escape.
        Main_Form->CheckBox_Start_In_Background->setFocus();
        QMenuBar *bar = Main_Form->menuBar();

        c.enter();
        // Focus reaches the bar through events, so the test waits for it.
        EXPECT_TRUE(Wait_Until([bar] { return bar->hasFocus(); }));
        EXPECT_EQ(Main_Form->Meniu_Events, bar->activeAction()) << "the first item highlighted";
        QTest::keyClick(bar, Qt::Key_Right);
        EXPECT_EQ(Main_Form->ViewSystemLogs1, bar->activeAction());
        QTest::keyClick(bar, Qt::Key_Left);
        EXPECT_EQ(Main_Form->Meniu_Events, bar->activeAction());
        QTest::keyClick(bar, Qt::Key_Escape);
        // Escape leaves the bar with no highlighted item.
        EXPECT_EQ(nullptr, bar->activeAction());
        EXPECT_TRUE(Main_Form->CheckBox_Start_In_Background->hasFocus()) << "the focus goes back where it was";
        EXPECT_TRUE(Main_Form->isVisible());

        c.enter();
        ASSERT_TRUE(Wait_Until([bar] { return bar->hasFocus(); }));
        // The first item, Events, is highlighted again after re-entering, so Return opens the
        // Event List.
        QTest::keyClick(bar, Qt::Key_Return);
        EXPECT_TRUE(Form_Events->isVisible()) << "Return opens the highlighted item";
        Stop();
    }
}

TEST_F(Main_Frame, Every_Window_Reaches_Its_Menu_Bar_By_F10_And_Closes_On_Escape) {
    Start();
    Main_Form->show();
    // Made visible directly, as the hidden phrase would, so the Data Log window's own item is
    // reachable in the bar.
    Main_Form->Meniu_Log->setVisible(true);
    struct Case {
        QWidget *window;
        QAction *first_item; // null: no menu bar
    };
    const Case cases[] = {
        {Form_Events, Form_Events->Export1}, // highlighted also while it cannot be chosen
        {Form_Latest_Events, Form_Latest_Events->Menu_Delete_Objects},
        {Form_Log, Form_Log->Log_Menu_Clear},
        {Form_Log_Test, Form_Log_Test->Meniu_Log_Save},
        {Form_About, nullptr},
        {Form_Com_Settings, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window->windowTitle().toStdString());
        ASSERT_TRUE(Activate(c.window));
        if (c.first_item) {
            // Only windows that have a first item listed are expected to own a menu bar.
            QMenuBar *bar = c.window->findChild<QMenuBar *>();
            ASSERT_NE(nullptr, bar);
            QTest::keyClick(Key_Target(c.window), Qt::Key_F10);
            EXPECT_TRUE(Wait_Until([bar] { return bar->hasFocus(); }));
            EXPECT_EQ(c.first_item, bar->activeAction());
            QTest::keyClick(bar, Qt::Key_Escape);
            EXPECT_TRUE(c.window->isVisible()) << "Escape on the menu bar only leaves the menu bar";
        }
        // A second Escape, now with the bar left, closes each of these windows.
        QTest::keyClick(Key_Target(c.window), Qt::Key_Escape);
        EXPECT_FALSE(c.window->isVisible());
    }
    // The main window is no tool window: Escape leaves it where it is.
    ASSERT_TRUE(Activate(Main_Form));
    QTest::keyClick(Key_Target(Main_Form), Qt::Key_Escape);
    EXPECT_TRUE(Main_Form->isVisible());
    // Escape on the main window neither hides it nor sends it to the tray.
    EXPECT_FALSE(Main_Form->TrayIcon1->isVisible());
}

TEST_F(Main_Frame, Return_And_Space_Press_The_Focused_Save_Button) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Space");
        Start();
        ASSERT_TRUE(Activate(Main_Form));
        // The settings are made to differ from the file so that pressing Save asks its question,
        // which is what is counted.
        Settings.DC9_Conn_Timeout = Settings.DC9_Conn_Timeout + 3;
        Main_Form->Check_Settings_Changed();
        Box_Answer = platform::IDNO;
        Boxes.clear();
        Main_Form->BitBtn_Save->setFocus();
        // The key goes straight to the focused button. Both keys must press it and produce exactly
        // one box.
        QTest::keyClick(Main_Form->BitBtn_Save, key);
        EXPECT_EQ(1u, Boxes.size()) << "the save question";
        Stop();
    }
}
