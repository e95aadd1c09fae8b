#include "platform/dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <atomic>
#include <mutex>

namespace platform {

namespace {
std::mutex Responder_Lock;
TMsg_Responder Responder;
} // namespace

void Set_Message_Responder(TMsg_Responder responder) {
    std::lock_guard<std::mutex> g(Responder_Lock);
    Responder = std::move(responder);
}

int Message_Box(const QString &text, const QString &title, int flags) {
    {
        std::lock_guard<std::mutex> g(Responder_Lock);
        if (Responder) return Responder(TMsg_Request{text, title, flags});
    }
    // Over the window the operator works in: a box without a parent can open behind a list that
    // stays on top of the other windows, where nobody sees the question that blocks the program.
    QMessageBox box(QApplication::activeWindow());
    box.setText(text);
    box.setWindowTitle(title);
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
    switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
    }
}

void Show_Message(const QString &text) {
    Message_Box(text, QApplication::applicationDisplayName(), MB_OK);
}

namespace {
std::atomic<unsigned> Beeps{0};
}

void Beep() {
    Beeps.fetch_add(1, std::memory_order_relaxed);
    QApplication::beep();
}

unsigned Beep_Count() { return Beeps.load(std::memory_order_relaxed); }

bool Shell_Open(const std::string &path) { return QProcess::startDetached(QString::fromLocal8Bit(path.c_str()), {}); }

} // namespace platform
