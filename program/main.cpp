// Program entry: the application object, the program put together (program/program.h), the message loop.
#include <cstdlib>
#include <exception>

#include "app/version.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/exception.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "program/program.h"
#include "windows/forms.h"

int main(int argc, char **argv) {
    // Without TZ the C library re-reads the zone file on every local-time conversion, which the
    // receiver makes for each time-stamped frame.
    setenv("TZ", ":/etc/localtime", 0);
    // Thousands of transmitters need more descriptors than the usual soft limit; raised before the
    // toolkit opens its own.
    platform::Raise_File_Limit();
    platform::TApplication app(argc, argv);
    try {
        QApplication::setApplicationName("korvel");
        platform::Set_Application_Title(Application_Title);
        QApplication::setQuitOnLastWindowClosed(false);

        // Installed first so that a request to end during start-up is handled once the loop runs.
        app.Set_Termination_Handler([] {
            if (Main_Form) {
                Main_Form->Terminate_Requested();
            } else {
                // Start-up has not finished: only one of its messages can be waiting here, with
                // nothing started yet, and nobody may be there to answer it.
                platform::Exit_Process(0);
            }
        });
        Create_Program_Windows();

        if (app.ShowMainForm) Main_Form->show();
        app.exec();
        // The loop can also end from outside (the session manager's last word): end as "Exit".
        if (!Main_Form->Form_Closed()) Main_Form->Terminate_Requested();
        Destroy_Program_Windows();
    } catch (const platform::Exception &e) {
        platform::TApplication::Show_Exception(QString::fromUtf8(e.what()));
    } catch (...) {
        platform::TApplication::Show_Exception(QString());
    }
    return 0;
}
