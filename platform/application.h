// The application object: message loop, default exception display, and the system's requests
// to end the program.
#pragma once
#include <QApplication>
#include <functional>

namespace platform {

class TApplication : public QApplication {
public:
    TApplication(int &argc, char **argv);
    ~TApplication() override;

    // Exceptions thrown by event handlers are shown here and the loop goes on.
    bool notify(QObject *receiver, QEvent *event) override;

    // The application's exception display (a message box with the text).
    static void Show_Exception(const QString &message);

    // False hides the main window at the start of the loop (background mode).
    bool ShowMainForm = true;

    // Called on the main thread when SIGTERM, SIGINT or SIGHUP arrives. Raises Exception when the
    // system refuses a signal handler.
    void Set_Termination_Handler(std::function<void()> handler);

private:
    std::function<void()> termination_handler_;
    int signal_fds_[2] = {-1, -1};
};

// Runs an event handler as the application's default handler would: an exception of the layer
// (a text that is no integer, ...) is shown in the message box and the program goes on. Used by
// the settings handlers so that the exception never unwinds through the toolkit's own frames.
void Run_Handler(const std::function<void()> &handler);

} // namespace platform
