/*
 * Shows two log windows, each a text box under a menu bar that Fill_With_Memo builds. The System
 * Log window reads this month's log file into its box each time the program shows it. Its Clear
 * item empties the file on disk and then loads it again. The Data Log window stays on top; its
 * Save item writes the box's lines to a chosen file and its Clear item empties only the box. Its
 * Shown flag is set and cleared on show and hide, so worker threads can check it without touching
 * the widget.
 */
#include "windows/log_windows.h"

#include <QFile>
#include <QShowEvent>
#include <QTextBlock>
#include <QVBoxLayout>
#include <cerrno>

#include "app/system_log.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/sys.h"
#include "platform/system.h"
#include "windows/forms.h"
#include "windows/window_keys.h"
#include "windows/window_place.h"

namespace {

constexpr Qt::WindowFlags Resizable_System_Menu_Only =
    Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// A window whose client area is one text box under a menu bar.
QMenuBar *Fill_With_Memo(QWidget *w, QPlainTextEdit *memo, QSize client) {
    auto *layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *menu = new QMenuBar(w);
    layout->setMenuBar(menu);
    layout->addWidget(memo);
    // The height of the menu bar is added so that the text box itself gets the requested client
    // size; for the System Log that is 628 pixels plus the menu bar's preferred height.
    w->resize(client.width(), client.height() + menu->sizeHint().height());
    Give_Menu_Bar_Keys(menu);
    new TWindow_Keys(w, true);
    return menu;
}

QString File_Error(const char *what, const QString &name, int error) {
    return QString("%1 \"%2\". %3").arg(what, name, QString::fromLocal8Bit(platform::Error_Text(error).c_str()));
}

} // namespace

TForm_Log::TForm_Log(QWidget *parent) : QWidget(parent, Resizable_System_Menu_Only) {
    setWindowTitle("System Log");
    Memo_Log = new QPlainTextEdit(this);
    Memo_Log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Menu = Fill_With_Memo(this, Memo_Log, QSize(690, 628));
    Log_Menu_Clear = Menu->addAction("Clear");
    connect(Log_Menu_Clear, &QAction::triggered, this, [this] { Log_Menu_ClearClick(); });
}

std::string TForm_Log::Load_Log_File() {
    const QString shown_name = QString::fromLocal8Bit(Log_File_Name.c_str());
    // Never blocking: a named pipe at the path would hold the program on its open or its read.
    const platform::TSys_Result<int> fd = platform::Sys_Open(Log_File_Name.c_str(), platform::Open_Read_Only | platform::Open_Close_On_Exec | platform::Open_Non_Block);
    // Only a missing file counts as an empty log; any other open failure is turned into an error
    // text.
    if (!fd.Ok() && fd.Error == ENOENT) {
        // Nothing logged this month yet (or the file was removed): an empty log, not a fault.
        Memo_Log->clear();
        return {};
    }
    if (!fd.Ok()) return File_Error("Cannot open file", shown_name, fd.Error).toStdString();
    const platform::TSys_Result<platform::TSys_File_Info> info = platform::Sys_Fstat(fd.Value);
    // When fstat fails the kind is unknown, so the code goes on and reads the file anyway.
    if (info.Ok() && info.Value.Kind == platform::TSys_File_Kind::Other) {
        // No log lines can be in it: the writer says in red, once, that they go to the pane only.
        platform::Sys_Close(fd.Value);
        Memo_Log->clear();
        return {};
    }
    QByteArray bytes;
    // The file is read in 64 KiB chunks until a read returns zero bytes; a failed read closes the
    // descriptor and returns the error, and the box keeps its old text.
    char buf[65536];
    for (;;) {
        const platform::TSys_Result<size_t> n = platform::Sys_Read(fd.Value, buf, sizeof buf);
        if (!n.Ok()) {
            platform::Sys_Close(fd.Value);
            return File_Error("Cannot read file", shown_name, n.Error).toStdString();
        }
        if (n.Value == 0) break;
        bytes.append(buf, static_cast<qsizetype>(n.Value));
    }
    platform::Sys_Close(fd.Value);
    // Lines written with CR LF endings would otherwise show a stray CR in the box.
    bytes.replace("\r\n", "\n");
    // Latin-1 maps each byte to one character, so no byte of the file can fail to convert.
    Memo_Log->setPlainText(QString::fromLatin1(bytes));
    // Moving the cursor to the end scrolls the box to the newest lines.
    Memo_Log->moveCursor(QTextCursor::End);
    return {};
}

void TForm_Log::Reload_Log() { (void)Load_Log_File(); }

void TForm_Log::FormShow() {
    std::string error = Load_Log_File();
    // The window is shown all the same; the error box comes over it.
    if (!error.empty())
        QMetaObject::invokeMethod(
            this, [error] { platform::TApplication::Show_Exception(QString::fromStdString(error)); },
            Qt::QueuedConnection);
}

void TForm_Log::showEvent(QShowEvent *event) {
    // Spontaneous show events come from the window system, for example on a restore; only a show
    // the program asks for places the window and reloads the file.
    if (!event->spontaneous()) {
        Place_Inside_Area(this, [this] {
            Fit_Into_Area(this);
            Centre_On_Desktop(this);
        });
        FormShow();
    }
    QWidget::showEvent(event);
}

void TForm_Log::Log_Menu_ClearClick() {
    if (platform::Message_Box("     Are you sure you want to delete log records?", "Clear Log Records",
                              platform::MB_OKCANCEL | platform::MB_ICONQUESTION) != platform::IDOK)
        return;
    // Only this month's file: earlier months and the main window's pane keep their lines.
    if (!Log_File_Name.empty()) {
        // Opening with truncate empties the file, and creates it with mode 0600 if it is missing.
        // A failed open is not reported here; the reload that follows shows whatever the file
        // still holds.
        const platform::TSys_Result<int> fd = platform::Sys_Open(Log_File_Name.c_str(), platform::Open_Write_Only | platform::Open_Create | platform::Open_Truncate | platform::Open_Close_On_Exec | platform::Open_Non_Block | platform::Open_No_Tty, 0600);
        if (fd.Ok()) platform::Sys_Close(fd.Value);
    }
    // The window is already on the screen here, so the error box is shown at once instead of being
    // queued.
    std::string error = Load_Log_File();
    if (!error.empty()) platform::TApplication::Show_Exception(QString::fromStdString(error));
}

TForm_Log_Test::TForm_Log_Test(QWidget *parent)
    : QWidget(parent, Resizable_System_Menu_Only | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Data Log");
    Memo_Log_Test = new QPlainTextEdit(this);
    Memo_Log_Test->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo_Log_Test->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo_Log_Test->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Menu = Fill_With_Memo(this, Memo_Log_Test, QSize(676, 473));
    Meniu_Log_Save = Menu->addAction("Save");
    Clear1 = Menu->addAction("Clear");
    connect(Meniu_Log_Save, &QAction::triggered, this, [this] { Meniu_Log_SaveClick(); });
    connect(Clear1, &QAction::triggered, this, [this] { Clear1Click(); });
}

void TForm_Log_Test::Meniu_Log_SaveClick() {
    const QString name = platform::Save_File_Dialog(this, "Log file  (*.txt)", "txt");
    if (name.isEmpty()) return;
    const QByteArray path = QFile::encodeName(name);
    if (platform::File_Exists(path.toStdString()) &&
        platform::Message_Box("This file name already exist, do you want to override it?", "File name already exist",
                              platform::MB_YESNO | platform::MB_ICONNONE) != platform::IDYES)
        return;

    // 8-bit text, every line closed by CR LF; an empty last line is no line.
    QStringList lines;
    for (QTextBlock b = Memo_Log_Test->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    QByteArray bytes;
    // toLatin1 writes '?' for any character that has no Latin-1 code.
    for (const QString &line : lines) bytes += line.toLatin1() + "\r\n";

    const platform::TSys_Result<int> fd = platform::Sys_Open(path.constData(), platform::Open_Write_Only | platform::Open_Create | platform::Open_Truncate | platform::Open_Close_On_Exec, 0666);
    if (!fd.Ok()) {
        platform::TApplication::Show_Exception(File_Error("Cannot create file", name, fd.Error));
        return;
    }
    // The descriptor is closed before a write error is reported, so the error box does not keep
    // the file open.
    const int error = platform::Sys_Write_All(fd.Value, bytes.constData(), static_cast<size_t>(bytes.size()));
    platform::Sys_Close(fd.Value);
    if (error != 0) platform::TApplication::Show_Exception(File_Error("Cannot write file", name, error));
}

void TForm_Log_Test::Clear1Click() { Memo_Log_Test->clear(); }

void TForm_Log_Test::showEvent(QShowEvent *event) {
    if (!event->spontaneous()) {
        Place_Inside_Area(this, [this] {
            Fit_Into_Area(this);
            Centre_On_Main_Window(this, Main_Form);
        });
    }
    // The release store pairs with the acquire load in Data_Log_Shown. The flag is set on every
    // show, including spontaneous ones.
    Shown.store(true, std::memory_order_release);
    QWidget::showEvent(event);
}

void TForm_Log_Test::hideEvent(QHideEvent *event) {
    // Once the window is hidden, readers stop handing lines to the main thread, and Data_Log_Chunk
    // and Data_Log_Answer add nothing to the box.
    Shown.store(false, std::memory_order_release);
    QWidget::hideEvent(event);
}
