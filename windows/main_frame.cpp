// The main window's frame: owner-drawn tabs, the background box, menus, the tray and the close
// query, the hidden switch of the log pane, the Save button; what the receiver and the automation
// output report, shown.
#include "windows/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QSessionManager>
#include <QStyle>
#include <QTimer>
#include <QTextBlock>
#include <QTime>
#include <QWindow>
#include <cstdio>
#include <cstring>

#include "app/system_log.h"
#include "app/version.h"
#include "app/stores.h"
#include "automation/com_ports.h"
#include "platform/application.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "windows/forms.h"
#include "windows/window_keys.h"
#include "windows/window_place.h"

TMain_Form *Main_Form = nullptr;
TForm_About *Form_About = nullptr;
TForm_Events *Form_Events = nullptr;
TForm_Latest_Events *Form_Latest_Events = nullptr;
TForm_Com_Settings *Form_Com_Settings = nullptr;
TForm_Log *Form_Log = nullptr;
TForm_Log_Test *Form_Log_Test = nullptr;

uint8_t Key_Ring[16];
uint8_t Key_Ring_Index;
const char *const Hidden_Phrase = "zap up";

namespace {

// Client area and places as laid out on the original desktop; Arrange_Frame widens from here.
constexpr int Client_Width = 515, Client_Height = 472, Status_Height = 19;
constexpr int Margin = 8, Page_Top = 17, Page_Height = 233, Log_Top = 256, Log_Height = 191;
constexpr int Save_Size = 30, Save_Top = 7, Box_Save_Gap = 16, Original_Tab_Height = 20;

const QColor Tab_Caption_Colour(0, 0, 128); // navy

// A screen smaller than the window (a small screen at a high resolution): the window is made as
// large as the area and its client scrolls, so that every control stays reachable.
void Scroll_Client_If_Larger_Than_Area(QMainWindow *w) {
    const QRect area = Available_Area(w);
    if (area.isEmpty()) return;
    const QSize room = area.size() - Frame_Extra(w);
    if (w->width() <= room.width() && w->height() <= room.height()) return;
    QSize fitted = w->size().boundedTo(room);
    if (!qobject_cast<QScrollArea *>(w->centralWidget())) {
        // The scroll bar that one direction needs is room taken from the other one.
        const int bar = w->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, w);
        if (w->height() > room.height()) fitted.setWidth(std::min(room.width(), w->width() + bar));
        if (w->width() > room.width()) fitted.setHeight(std::min(room.height(), w->height() + bar));
        QWidget *client = w->takeCentralWidget();
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(client);
        w->setCentralWidget(scroll);
    }
    // The fixed-size layout would make the window as large as the scroll area's own wish, later,
    // after it was placed: the window takes the size it was placed with, now, and keeps it.
    w->layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
    w->setFixedSize(fitted);
}

void Show_Balloon(QSystemTrayIcon *icon) {
    icon->showMessage("Korvel notification", "The application is running in background mode",
                      QSystemTrayIcon::Information, 5000);
}

// The Save button's two pictures: a disk, in colour and greyed.
QPixmap Disk_Picture(bool enabled) {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    QColor body = enabled ? QColor(0, 0, 128) : QColor(160, 160, 160);
    QColor label = enabled ? QColor(255, 255, 255) : QColor(220, 220, 220);
    p.fillRect(2, 2, 20, 20, body);
    p.fillRect(6, 3, 12, 7, label);
    p.fillRect(7, 14, 10, 7, label);
    return pm;
}

} // namespace

// At file scope, where a resource's initialiser is declared: the resource sits in a static
// library, which the linker would otherwise leave out of the program.
static void Init_Icon_Resource() { Q_INIT_RESOURCE(korvel_icon); }

QIcon Program_Icon() {
    Init_Icon_Resource();
    QIcon icon;
    for (int size : Program_Icon_Sizes)
        icon.addFile(QString(":/korvel/korvel-%1.png").arg(size), QSize(size, size));
    return icon;
}

TMain_Form::TMain_Form(TReceiver_Port &receiver, TOutput_Port &output, QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(Application_Title);
    // Every window without an icon of its own shows the application's.
    QApplication::setWindowIcon(Program_Icon());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    auto *client = new QWidget(this);
    client->setFixedSize(515, 472 - 19);
    setCentralWidget(client);

    Create_Frame_Controls(client, receiver, output);
    Fit_Settings_Pages();

    Image_Save = Disk_Picture(true);
    Image_Save_Dis = Disk_Picture(false);

    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void TMain_Form::Set_Save_Glyph() {
    QPixmap glyph(48, 24);
    glyph.fill(Qt::transparent);
    {
        QPainter p(&glyph);
        p.drawPixmap(0, 0, Image_Save);
        p.drawPixmap(24, 0, Image_Save_Dis);
    }
    QIcon icon;
    icon.addPixmap(glyph.copy(0, 0, 24, 24), QIcon::Normal);
    icon.addPixmap(glyph.copy(24, 0, 24, 24), QIcon::Disabled);
    BitBtn_Save->setIcon(icon);
    BitBtn_Save->setIconSize(QSize(24, 24));
}

void TMain_Form::Apply_Start_Mode() {
    CheckBox_Start_In_Background->setChecked(Settings.Start_In_Background != 0);
    if (Settings.Start_In_Background != 0) Start_In_Background_Mode();
}

void TMain_Form::Create_Frame_Controls(QWidget *client, TReceiver_Port &receiver, TOutput_Port &output) {
    std::memset(Key_Ring, 0, sizeof Key_Ring);
    Key_Ring_Index = 0;

    PageControl_Receiver = new platform::TPage_Control(client);
    PageControl_Receiver->setGeometry(Margin, Page_Top, Client_Width - 2 * Margin, Page_Height);
    Receiver_Page = new TReceiver_Page(receiver);
    Automation_Page = new TAutomation_Page(output);
    PageControl_Receiver->addTab(Receiver_Page, "DC-09 Receiver");
    PageControl_Receiver->addTab(Automation_Page, "Automation Software Interface");
    connect(Receiver_Page, &TReceiver_Page::Settings_Edited, this, [this] { Check_Settings_Changed(); });
    connect(Automation_Page, &TAutomation_Page::Settings_Edited, this, [this] { Check_Settings_Changed(); });
    PageControl_Receiver->Set_On_Draw_Tab([this](QPainter &canvas, int index, const QRect &rect, bool active) {
        PageControl_ReceiverDrawTab(canvas, index, rect, active);
    });

    CheckBox_Start_In_Background = new QCheckBox("Start in background mode", client);
    CheckBox_Start_In_Background->setMouseTracking(true);
    CheckBox_Start_In_Background->installEventFilter(this);
    connect(CheckBox_Start_In_Background, &QCheckBox::toggled, this, [this] { CheckBox_Start_In_BackgroundClick(); });

    BitBtn_Save = new QPushButton(client);
    BitBtn_Save->setToolTip("Save current settings");
    BitBtn_Save->setAccessibleName("Save current settings");
    connect(BitBtn_Save, &QPushButton::clicked, this, [this] { BitBtn_SaveClick(); });

    RichEdit_Log = new QPlainTextEdit(client);
    RichEdit_Log->setReadOnly(true);
    // Lines are only ever added by the program: an undo history would grow without end.
    RichEdit_Log->document()->setUndoRedoEnabled(false);
    RichEdit_Log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    RichEdit_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit_Log->installEventFilter(this);

    // A native status bar's last panel reaches the window's right edge.
    StatusBar1 = new QStatusBar(this);
    setStatusBar(StatusBar1);
    StatusBar1->setSizeGripEnabled(false);
    Status_Panel[0] = new QLabel("Receiver port closed.");
    Status_Panel[0]->setFixedWidth(250);
    Status_Panel[1] = new QLabel;
    Status_Panel[1]->setMinimumWidth(95);
    StatusBar1->addWidget(Status_Panel[0]);
    StatusBar1->addWidget(Status_Panel[1], 1);

    QMenuBar *menu = menuBar();
    Meniu_Events = menu->addAction("Events");
    ViewSystemLogs1 = menu->addAction("System Log");
    VirtualPortsTool1 = menu->addAction("Virtual Serial Ports");
    Meniu_Log = menu->addAction("Data Log");
    Meniu_Log->setVisible(false);
    Meniu_About = menu->addAction("About");
    N3 = menu->addSeparator();
    ObjectList1 = menu->addAction("    Object List");
    connect(Meniu_Events, &QAction::triggered, this, [this] { Meniu_EventsClick(); });
    connect(ViewSystemLogs1, &QAction::triggered, this, [this] { ViewSystemLogs1Click(); });
    connect(Meniu_Log, &QAction::triggered, this, [this] { Meniu_LogClick(); });
    connect(Meniu_About, &QAction::triggered, this, [this] { Meniu_AboutClick(); });
    connect(ObjectList1, &QAction::triggered, this, [this] { ObjectList1Click(); });
    connect(VirtualPortsTool1, &QAction::triggered, this, [this] { VirtualPortsTool1Click(); });
    Meniu_Exit = menu->addAction("Exit");
    connect(Meniu_Exit, &QAction::triggered, this, [this] { Pop_ExitClick(); });
    Update_Exit_Item();
    Give_Menu_Bar_Keys(menu);
    new TWindow_Keys(this, false);

    PopupMenu_Tray = new QMenu(this);
    OpenKorvel1 = PopupMenu_Tray->addAction("Open Korvel");
    N2 = PopupMenu_Tray->addSeparator();
    Pop_Exit = PopupMenu_Tray->addAction("Exit");
    connect(Pop_Exit, &QAction::triggered, this, [this] { Pop_ExitClick(); });
    connect(OpenKorvel1, &QAction::triggered, this, [this] { OpenKorvel1Click(); });

    TrayIcon1 = new QSystemTrayIcon(this);
    TrayIcon1->setIcon(Program_Icon());
    TrayIcon1->setToolTip(Application_Title);
    TrayIcon1->setContextMenu(PopupMenu_Tray);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) TrayIcon1Click();
    });
    Tray_Watch = new QTimer(this);
    Tray_Watch->setInterval(1000);
    connect(Tray_Watch, &QTimer::timeout, this, [this] { Tray_WatchTimer(); });

#ifndef QT_NO_SESSIONMANAGER
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager &manager) { Session_End_Query(manager.allowsInteraction()); });
#endif

    Arrange_Frame();
}

void TMain_Form::Arrange_Frame() {
    // The desktop's font is wider than the one the places were measured with: the tab row keeps
    // its order (tabs, background box, Save button) and the window widens until all fit whole.
    const int tab_height = PageControl_Receiver->tabBar()->sizeHint().height();
    int tabs_width = 0;
    for (int i = 0; i < PageControl_Receiver->count(); ++i)
        tabs_width += PageControl_Receiver->Tab_Bar()->Tab_Size(i).width();
    const QSize box = CheckBox_Start_In_Background->sizeHint();
    const int needed = Margin + tabs_width + Margin + box.width() + Box_Save_Gap + Save_Size + Margin;
    const int width = std::max(Client_Width, needed);
    // A taller tab row takes its height from nowhere else: the page keeps its content height.
    const int extra = std::max(0, tab_height - Original_Tab_Height);

    centralWidget()->setFixedSize(width, Client_Height - Status_Height + extra);
    PageControl_Receiver->setGeometry(Margin, Page_Top, width - 2 * Margin, Page_Height + extra);
    const int box_left = width - Margin - Save_Size - Box_Save_Gap - box.width();
    const int box_top = Page_Top + std::max(0, (tab_height - box.height()) / 2);
    CheckBox_Start_In_Background->setGeometry(box_left, box_top, box.width(), box.height());
    BitBtn_Save->setGeometry(width - Margin - Save_Size, Save_Top, Save_Size, Save_Size);
    BitBtn_Save->raise();
    CheckBox_Start_In_Background->raise();
    RichEdit_Log->setGeometry(Margin, Log_Top + extra, width - 2 * Margin, Log_Height);
}

void TMain_Form::showEvent(QShowEvent *event) {
    // Placed at the desktop's centre when first shown, its title bar on the screen.
    if (!placed_ && !event->spontaneous()) {
        placed_ = true;
        adjustSize();
        Place_Inside_Area(this, [this] {
            Scroll_Client_If_Larger_Than_Area(this);
            Centre_On_Desktop(this);
        });
    }
    Update_Exit_Item();
    QMainWindow::showEvent(event);
    if (minimise_when_mapped_ && windowHandle()) windowHandle()->installEventFilter(this);
}

void TMain_Form::changeEvent(QEvent *event) {
    // The notification area can come and go with the desktop's panel.
    if (event->type() == QEvent::ActivationChange) Update_Exit_Item();
    if (event->type() == QEvent::WindowStateChange && restoring_ && isMinimized()) {
        QTimer::singleShot(0, this, [this] {
            if (!isVisible() || !isMinimized()) return;
            showNormal();
            raise();
            activateWindow();
        });
    }
    QMainWindow::changeEvent(event);
}

void TMain_Form::Update_Exit_Item() {
    if (Meniu_Exit) Meniu_Exit->setVisible(!platform::Notification_Area_Available());
}

void TMain_Form::PageControl_ReceiverDrawTab(QPainter &Canvas, int TabIndex, const QRect &Rect, bool Active) {
    static const char *const Captions[] = {"DC-09 Receiver", "Automation Software Interface"};
    QFont font = Canvas.font();
    font.setBold(Active);
    Canvas.setFont(font);
    Canvas.setPen(Tab_Caption_Colour);
    if (TabIndex < 0 || TabIndex >= 2) return;
    Canvas.setClipRect(Rect);
    Canvas.drawText(QRect(Rect.left() + 5, Rect.top() + 3, Rect.width() - 5, Rect.height() - 3),
                    Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Captions[TabIndex]);
}

void TMain_Form::Meniu_EventsClick() { Show_In_Front(Form_Events); }
void TMain_Form::ViewSystemLogs1Click() { Show_In_Front(Form_Log); }
void TMain_Form::Meniu_LogClick() { Show_In_Front(Form_Log_Test); }
void TMain_Form::Meniu_AboutClick() { Show_In_Front(Form_About); }
void TMain_Form::ObjectList1Click() { Show_In_Front(Form_Latest_Events); }

void TMain_Form::CheckBox_Start_In_BackgroundClick() {
    Settings.Start_In_Background = CheckBox_Start_In_Background->isChecked() ? 1 : 0;
    Check_Settings_Changed();
}

void TMain_Form::CheckBox_Start_In_BackgroundMouseMove() {
    CheckBox_Start_In_Background->setToolTip(CheckBox_Start_In_Background->isChecked()
                                                 ? "The application will start in background mode"
                                                 : "The application will start in windowed mode");
}

void TMain_Form::RichEdit_LogKeyPress(char16_t Key) {
    Key_Ring[Key_Ring_Index] = static_cast<uint8_t>(Key & 0xFF);
    // Always ring places 0 to 5, not the last six keys typed.
    if (std::memcmp(Key_Ring, Hidden_Phrase, 6) == 0 && !Meniu_Log->isVisible()) {
        Meniu_Log->setVisible(true);
        platform::Beep();
    }
    Key_Ring_Index = static_cast<uint8_t>((Key_Ring_Index + 1) % 16);
}

bool TMain_Form::eventFilter(QObject *watched, QEvent *event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose && restoring_ && windowHandle()->isExposed() &&
        !isMinimized()) {
        // Restored and on the screen: a later minimise is the operator's.
        restoring_ = false;
        if (!minimise_when_mapped_) windowHandle()->removeEventFilter(this);
    }
    if (watched == windowHandle() && event->type() == QEvent::Expose && minimise_when_mapped_ &&
        windowHandle()->isExposed()) {
        minimise_when_mapped_ = false;
        windowHandle()->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) showMinimized();
        });
    } else if (watched == RichEdit_Log && event->type() == QEvent::KeyPress) {
        const QString text = static_cast<QKeyEvent *>(event)->text();
        for (QChar c : text) RichEdit_LogKeyPress(c.unicode());
    } else if (watched == CheckBox_Start_In_Background && event->type() == QEvent::MouseMove) {
        CheckBox_Start_In_BackgroundMouseMove();
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMain_Form::FormCloseQuery(bool &CanClose) {
    // 1. The Data Log and the Serial Port Settings window stay as they are.
    for (QWidget *w : std::initializer_list<QWidget *>{Form_Events, Form_Latest_Events, Form_Log, Form_About})
        if (w) w->hide();

    // 2. No check after a write: showing the window again runs the page's refresh and the check.
    if (!skip_close_questions_) {
        Check_Settings_Changed();
        if (BitBtn_Save->isEnabled() && !Save_Settings_Question() && !skip_close_questions_) {
            // The settings the operator chose to keep are not on disk: the program does not end
            // and the window stays where the operator can try again; a later close asks anew.
            CanClose = false;
            exit_requested_ = false;
            return;
        }
    }

    // 3. Only "Exit" ends the program.
    if (exit_requested_) return;

    // 4. Any other close keeps the program running: the window goes to the tray (or the task bar).
    CanClose = false;
    Show_In_Tray();
}

void TMain_Form::Session_End_Query(bool May_Ask) {
    bool can_close = true;
    const bool skip = skip_close_questions_;
    if (!May_Ask) skip_close_questions_ = true;
    FormCloseQuery(can_close);
    skip_close_questions_ = skip;
}

void TMain_Form::Pop_ExitClick() {
    exit_requested_ = true;
    close();
}

void TMain_Form::Terminate_Requested() {
    skip_close_questions_ = true;
    exit_requested_ = true;
    // A question waiting for its answer would hold the end up until somebody comes: it ends now,
    // unanswered, and the end follows once its handler has returned. A close query it belonged to
    // goes on to the end by itself.
    if (platform::End_Open_Dialogs()) {
        Exit_After_Dialogs();
        return;
    }
    Pop_ExitClick();
}

void TMain_Form::Exit_After_Dialogs() {
    QTimer::singleShot(10, this, [this] {
        if (form_closed_) return;
        if (platform::Dialog_Open()) {
            Exit_After_Dialogs();
            return;
        }
        Pop_ExitClick();
    });
}

void TMain_Form::Start_In_Background_Mode() {
    // Without a notification area the window is shown minimised: the task bar brings it back.
    if (!platform::Notification_Area_Available()) {
        minimise_when_mapped_ = true;
        return;
    }
    if (auto *app = dynamic_cast<platform::TApplication *>(QCoreApplication::instance())) app->ShowMainForm = false;
    TrayIcon1->setVisible(true);
    Tray_Watch->start();
    Show_Balloon(TrayIcon1);
}

void TMain_Form::Show_In_Tray() {
    if (!platform::Notification_Area_Available()) {
        // Hidden without an icon it could never be brought back.
        Show_Minimised();
        return;
    }
    // Hidden only: X keeps no minimised state for an unmapped window, and asking for one would
    // leave the window marked minimised after its restore where no window manager clears it.
    Forget_Minimise_Request();
    hide();
    TrayIcon1->setVisible(true);
    Tray_Watch->start();
    Show_Balloon(TrayIcon1);
}

void TMain_Form::Tray_WatchTimer() {
    if (!TrayIcon1->isVisible()) {
        Tray_Watch->stop();
        return;
    }
    if (platform::Notification_Area_Available()) return;
    // The notification area went away (its panel ended or restarted) while the window waited in
    // it: without an icon the window could never be brought back, so it comes back minimised.
    Tray_Watch->stop();
    TrayIcon1->setVisible(false);
    Update_Exit_Item();
    Show_Minimised();
}

void TMain_Form::Show_Minimised() {
    if (isVisible() && windowHandle() && windowHandle()->isExposed()) {
        showMinimized();
        return;
    }
    minimise_when_mapped_ = true;
    if (isVisible()) {
        // Mapped a moment ago and not yet on the screen.
        if (windowHandle()) windowHandle()->installEventFilter(this);
        return;
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
}

void TMain_Form::Forget_Minimise_Request() {
    // Qt's X window keeps the last state the program asked for: after a minimise that the window
    // manager undid (the task bar's restore), it still asks to be mapped minimised. The state the
    // window has now is asked for again, so that its next mapping is a normal one.
    if (QWindow *handle = windowHandle(); handle && !(windowState() & Qt::WindowMinimized))
        handle->setWindowStates(handle->windowStates() & ~Qt::WindowMinimized);
}

void TMain_Form::TrayIcon1Click() {
    Tray_Watch->stop();
    TrayIcon1->setVisible(false);
    minimise_when_mapped_ = false;
    // Normal before it is mapped, so that it is not mapped minimised; should the window manager
    // map it minimised all the same, it is made normal as soon as that is known.
    restoring_ = !(isVisible() && !isMinimized() && windowHandle() && windowHandle()->isExposed());
    Show_In_Front(this);
    if (windowHandle()) windowHandle()->installEventFilter(this);
}

void TMain_Form::OpenKorvel1Click() { TrayIcon1Click(); }

void TMain_Form::closeEvent(QCloseEvent *event) {
    if (form_closed_) {
        event->accept();
        return;
    }
    bool can_close = true;
    FormCloseQuery(can_close);
    if (!can_close) {
        event->ignore();
        return;
    }
    form_closed_ = true;
    if (OnClose) OnClose();
    event->accept();
    QApplication::quit();
}

void TMain_Form::VirtualPortsTool1Click() {
    const TVirtual_Ports_Plan plan = Plan_Virtual_Ports_Tool(Virtual_Ports_Paths);
    switch (plan.Step) {
    case TVirtual_Ports_Step::Start_Config_Program:
        platform::Shell_Open(plan.Path); // a failed start is not reported
        break;
    case TVirtual_Ports_Step::Config_Program_Missing:
        platform::Message_Box("Configuration tool not found", windowTitle(), platform::MB_OK | platform::MB_ICONWARNING);
        break;
    case TVirtual_Ports_Step::Start_Installer:
        if (platform::Shell_Open(plan.Path))
            Write_System_Log("Installing: " + platform::Utf8_To_Latin1(plan.Path), clBlack);
        else
            platform::Message_Box("Inst file open error", windowTitle(), platform::MB_OK | platform::MB_ICONWARNING);
        break;
    }
    // The started program has not done anything yet; the tab rebuilds the list again when shown.
    Automation_Page->Com_Ports_Available->trigger();
}

// ---- what the receiver and the automation output report ----

void TMain_Form::Log_Pane_Line(const std::string &line, TColor color) {
    QTextCursor cursor(RichEdit_Log->document());
    cursor.movePosition(QTextCursor::Start);
    QTextCharFormat fmt;
    fmt.setForeground(QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
    QString shown = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
    if (!RichEdit_Log->document()->isEmpty()) {
        cursor.insertBlock();
        cursor.movePosition(QTextCursor::Start);
    }
    cursor.insertText(shown, fmt);
    if (RichEdit_Log->document()->blockCount() > Log_Pane_Line_Limit) {
        // The oldest lines, at the bottom, leave the pane.
        QTextCursor oldest(RichEdit_Log->document()->findBlockByNumber(Log_Pane_Line_Limit - 1));
        oldest.movePosition(QTextCursor::EndOfBlock);
        oldest.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        oldest.removeSelectedText();
    }
    QTextCursor caret(RichEdit_Log->document());
    caret.movePosition(QTextCursor::Start);
    RichEdit_Log->setTextCursor(caret);
}

void TMain_Form::System_Log_Changed() {
    if (Form_Log && Form_Log->isVisible()) Form_Log->Reload_Log();
}

// The pane's own visibility, not the window's: a start in the background logs the banner too.
bool TMain_Form::Log_Pane_Ready() const { return RichEdit_Log->isVisibleTo(this); }

void TMain_Form::Status_Text(int panel, const std::string &text) { Set_Status_Panel(panel, QString::fromStdString(text)); }

void TMain_Form::Data_Log_Chunk(const char *text, size_t length) {
    if (!Form_Log_Test || !Form_Log_Test->isVisible()) return;
    QTime now = QTime::currentTime();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u:%u", now.hour(), now.minute(), now.second(), now.msec());
    // One append with the empty line in front: appending "" to an empty box adds no line.
    Form_Log_Test->Memo_Log_Test->appendPlainText("\n" + QString(stamp) + "  " +
                                                  QString::fromLatin1(text, static_cast<qsizetype>(length)));
}

void TMain_Form::Data_Log_Answer(uint8_t byte) {
    if (!Form_Log_Test || !Form_Log_Test->isVisible()) return;
    QTime t = QTime::currentTime();
    char text[64];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%u  RX: %u", static_cast<unsigned>(t.hour()),
                  static_cast<unsigned>(t.minute()), static_cast<unsigned>(t.second()), static_cast<unsigned>(t.msec()),
                  static_cast<unsigned>(byte));
    Form_Log_Test->Memo_Log_Test->appendPlainText(text);
}

bool TMain_Form::Data_Log_Shown() const {
    TForm_Log_Test *data_log = Window(Form_Log_Test);
    return data_log && data_log->Shown.load(std::memory_order_acquire);
}

bool TMain_Form::Event_List_Shown() const {
    TForm_Events *form = Window(Form_Events);
    return form && form->Shown.load(std::memory_order_acquire);
}

void TMain_Form::Refresh_Event_List() {
    if (Form_Events) Form_Events->Refresh_Log_Grid->trigger();
}


void TMain_Form::Set_Status_Panel(int index, const QString &text) { Status_Panel[index]->setText(text); }
QString TMain_Form::Status_Panel_Text(int index) const { return Status_Panel[index]->text(); }

// ---- the settings pages' room ----

// The two settings pages share the page control; at a desktop font wider than the one the window
// was laid out for, they get the room they need instead of cutting their captions.
void TMain_Form::Fit_Settings_Pages() {
    const QRect old_pages = PageControl_Receiver->geometry();
    const QSize want = PageControl_Receiver->sizeHint();
    const int dw = std::max(0, want.width() - old_pages.width());
    const int dh = std::max(0, want.height() - old_pages.height());
    if (dw == 0 && dh == 0) return;

    QWidget *client = PageControl_Receiver->parentWidget();
    for (QObject *o : client->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || w == PageControl_Receiver || w->isWindow()) continue;
        QRect g = w->geometry();
        if (g.top() >= old_pages.bottom()) {
            // Below the pages (the log): down, and as wide as the pages when it was.
            g.translate(0, dh);
            if (g.width() == old_pages.width()) g.setWidth(g.width() + dw);
        } else if (g.left() > old_pages.left() + old_pages.width() / 2) {
            g.translate(dw, 0); // the row's right end (the Save button and its neighbour)
        }
        w->setGeometry(g);
    }
    PageControl_Receiver->resize(old_pages.width() + dw, old_pages.height() + dh);
    client->setFixedSize(client->width() + dw, client->height() + dh);
}

// ---- the Save button and the save question that the close query asks as well ----

void TMain_Form::Check_Settings_Changed() {
    // No copy of the file is kept: the button shows whether the record differs from the file now,
    // so changing a value and changing it back disables it again.
    BitBtn_Save->setEnabled(Settings_Differ_From_File(Cfg_File_Name, Settings).Value);
}

bool TMain_Form::Save_Settings_Question() {
    int answer = platform::Message_Box("Save current settings?", windowTitle(),
                                       platform::MB_YESNO | platform::MB_ICONQUESTION);
    if (answer != platform::IDYES) return true;
    // Written only into the existing file, never created or truncated; a write that did not reach
    // the file is told to the operator, who believes the settings kept.
    const platform::TStatus saved = Rewrite_Settings_File(Cfg_File_Name, Settings);
    if (saved.Ok()) return true;
    platform::Message_Box("Cannot save the settings to file \"" + QString::fromLocal8Bit(Cfg_File_Name.c_str()) +
                              "\". " + QString::fromLocal8Bit(platform::Error_Text(saved.Error).c_str()),
                          windowTitle(), platform::MB_OK | platform::MB_ICONERROR);
    return false;
}

void TMain_Form::BitBtn_SaveClick() {
    Save_Settings_Question();
    Check_Settings_Changed();
}
