#include "platform/application.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dialogs.h"
#include "platform/exception.h"
#include "platform/sys.h"
#include "platform/system.h"

namespace platform {

namespace {
int Signal_Write_Fd = -1;

void On_Signal(int sig) {
    // Only async-signal-safe work here: the main thread does the rest. The write may change
    // errno under the code this signal interrupted.
    const int saved_errno = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (Signal_Write_Fd >= 0) (void)!write(Signal_Write_Fd, &b, 1);
    errno = saved_errno;
}
} // namespace

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
    // A file size limit set by the administrator must fail a store's write (EFBIG, said and
    // retried like a full disk), not end the receiver on the spot.
    std::signal(SIGXFSZ, SIG_IGN);
}

TApplication::~TApplication() {
    Signal_Write_Fd = -1;
    for (int fd : signal_fds_)
        if (fd >= 0) Sys_Close(fd);
}

bool TApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const Exception &e) {
        Show_Exception(QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        Show_Exception(QString::fromUtf8(e.what()));
    }
    return false;
}

void TApplication::Show_Exception(const QString &message) {
    Message_Box(message, Application_Title_Text(), MB_OK | MB_ICONERROR);
}

void Run_Handler(const std::function<void()> &handler) {
    try {
        handler();
    } catch (const Exception &e) {
        TApplication::Show_Exception(QString::fromUtf8(e.what()));
    }
}

void TApplication::Set_Termination_Handler(std::function<void()> handler) {
    termination_handler_ = std::move(handler);
    if (signal_fds_[0] >= 0) return;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_fds_) != 0) return;
    Signal_Write_Fd = signal_fds_[1];
    auto *notifier = new QSocketNotifier(signal_fds_[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char buf[16];
        while (Sys_Read(signal_fds_[0], buf, sizeof buf).Value > 0) {
        }
        if (termination_handler_) termination_handler_();
    });
    struct sigaction sa {};
    sa.sa_handler = On_Signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Without the handler the system's request would end the program on the spot, without its
    // close path: a start-up failure, reported as the others are.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0)
            throw Exception("Cannot handle signal " + std::string(sigabbrev_np(sig)) + ": " + Error_Text(errno));
}

} // namespace platform
