/*
 * Shows message boxes and save dialogs, either of which can be answered by a responder set under
 * one mutex instead of a real window. A real dialog is kept on Open_Dialogs while its exec loop
 * runs. End_Open_Dialogs can then close every waiting dialog, newest first, and its caller sees a
 * cancel. The file also keeps the application title, counts beeps, writes to standard error and
 * starts external programs.
 */
#include "platform/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <vector>

namespace platform {

namespace {
std::mutex Responder_Lock;
TMsg_Responder Responder;
TSave_Responder Save_Responder;
std::atomic<unsigned> Beeps{0};

// The dialogs waiting in their own loop, newest last (main thread only).
std::vector<QPointer<QDialog>> Open_Dialogs;
const char *const Ended_Property = "korvel_ended";

// Keeps a dialog on the list while it waits.
struct TOpen_Dialog {
    explicit TOpen_Dialog(QDialog *d) : dialog(d) { Open_Dialogs.push_back(d); }
    ~TOpen_Dialog() {
        // Also drops entries whose dialog was already destroyed, which show up as null QPointers.
        Open_Dialogs.erase(std::remove_if(Open_Dialogs.begin(), Open_Dialogs.end(),
                                          [this](const QPointer<QDialog> &p) { return !p || p == dialog; }),
                           Open_Dialogs.end());
    }
    // True only for a dialog closed by End_Open_Dialogs, so the caller can tell that apart from a
    // button the user pressed.
    bool Ended() const { return dialog->property(Ended_Property).toBool(); }
    QDialog *dialog;
};
} // namespace

bool End_Open_Dialogs() {
    bool any = false;
    // Works on a reversed copy, so that changes to Open_Dialogs while dialogs close cannot disturb
    // the loop.
    for (const QPointer<QDialog> &d : std::vector<QPointer<QDialog>>(Open_Dialogs.rbegin(), Open_Dialogs.rend())) {
        if (!d) continue;
        d->setProperty(Ended_Property, true);
        d->done(QDialog::Rejected);
        any = true;
    }
    return any;
}

bool Dialog_Open() { return !Open_Dialogs.empty(); }

void Set_Message_Responder(TMsg_Responder responder) {
    std::lock_guard<std::mutex> g(Responder_Lock);
    Responder = std::move(responder);
}

int Message_Box(const QString &text, const QString &title, int flags) {
    {
        std::lock_guard<std::mutex> g(Responder_Lock);
        // The responder's answer is returned as it is and no box is shown; the responder runs with
        // the lock held.
        if (Responder) return Responder(TMsg_Request{text, title, flags});
    }
    // Over the window the operator works in: a box without a parent can open behind a list that
    // stays on top of the other windows, where nobody sees the question that blocks the program.
    QMessageBox box(QApplication::activeWindow());
    box.setText(text);
    box.setWindowTitle(title);
    // The lower four bits pick the buttons and the next four the icon. For example, MB_YESNO |
    // MB_ICONQUESTION gives a Yes/No question box.
    switch (flags & 0xF0) {
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    switch (flags & 0x0F) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    TOpen_Dialog open(&box);
    const int result = box.exec();
    // A box closed by End_Open_Dialogs returns IDCANCEL, whatever result its exec gave.
    if (open.Ended()) return IDCANCEL;
    switch (result) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
    }
}

namespace {
QString &Title() {
    static QString title;
    return title;
}
} // namespace

void Set_Application_Title(const QString &title) { Title() = title; }
QString Application_Title_Text() { return Title(); }

void Show_Message(const QString &text) { Message_Box(text, Title(), MB_OK); }

bool Boxes_Can_Be_Seen() {
    {
        std::lock_guard<std::mutex> g(Responder_Lock);
        // With a responder set, every box is answered, so every box counts as seen.
        if (Responder) return true;
    }
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen") return false;
    // Framebuffer platforms (eglfs, linuxfb, ...) draw on the machine's own screen without either.
    if (platform != "xcb" && platform != "minimal" && !platform.startsWith("wayland")) return true;
    // xcb, minimal and Wayland are treated as needing a display server, so without DISPLAY or
    // WAYLAND_DISPLAY no box could appear.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void Write_Standard_Error(const std::string &text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void Beep() {
    // Counted on every call, whether or not the platform makes a sound.
    Beeps.fetch_add(1, std::memory_order_relaxed);
    QApplication::beep();
}

unsigned Beep_Count() { return Beeps.load(std::memory_order_relaxed); }

void Set_Save_Dialog_Responder(TSave_Responder responder) {
    std::lock_guard<std::mutex> g(Responder_Lock);
    Save_Responder = std::move(responder);
}

QString Save_File_Dialog(QWidget *parent, const QString &filter, const QString &default_ext) {
    QString name;
    bool answered = false;
    {
        std::lock_guard<std::mutex> g(Responder_Lock);
        if (Save_Responder) {
            // A name from the responder gets the same default extension below as a name chosen in
            // the dialog.
            name = Save_Responder(TSave_Request{filter, default_ext});
            answered = true;
        }
    }
    if (!answered) {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(filter);
        // No overwrite question is asked here.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        TOpen_Dialog open(&dialog);
        if (dialog.exec() != QDialog::Accepted || open.Ended() || dialog.selectedFiles().isEmpty()) return QString();
        name = dialog.selectedFiles().first();
    }
    // The extension is added only when the name has none: "log" with default_ext "txt" becomes
    // "log.txt", while "log.csv" stays as it is.
    if (!name.isEmpty() && !default_ext.isEmpty() && QFileInfo(name).suffix().isEmpty()) name += "." + default_ext;
    return name;
}

// Starts the path as a program with no arguments; true only when it could be started.
bool Shell_Open(const std::string &path) { return QProcess::startDetached(QString::fromLocal8Bit(path.c_str()), {}); }

} // namespace platform
