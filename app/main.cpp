// Program entry: the application object, the seven windows in their order, the message loop.
#include <cstdlib>
#include <exception>

#include "app/main_unit.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "windows/forms.h"

int main(int argc, char **argv) {
    // Without TZ the C library re-reads the zone file on every local-time conversion, which the
    // receiver makes for each time-stamped frame.
    setenv("TZ", ":/etc/localtime", 0);
    platform::TApplication app(argc, argv);
    try {
        QApplication::setApplicationName("korvel");
        QApplication::setApplicationDisplayName(Application_Title);
        QApplication::setQuitOnLastWindowClosed(false);

        // Installed first so that a request to end during start-up is handled once the loop runs.
        app.Set_Termination_Handler([] {
            if (Main_Form) Main_Form->Terminate_Requested();
        });
        Main_Form = new TMain_Form; // runs the start-up
        Form_About = new TForm_About;
        Form_Events = new TForm_Events;
        Form_Latest_Events = new TForm_Latest_Events;
        Form_Com_Settings = new TForm_Com_Settings;
        Form_Log = new TForm_Log;
        Form_Log_Test = new TForm_Log_Test;

        if (app.ShowMainForm) Main_Form->show();
        app.exec();
        delete Form_Log_Test;
        delete Form_Log;
        delete Form_Com_Settings;
        delete Form_Latest_Events;
        delete Form_Events;
        delete Form_About;
        delete Main_Form;
    } catch (const platform::Exception &e) {
        platform::TApplication::Show_Exception(QString::fromUtf8(e.what()));
    } catch (...) {
        platform::TApplication::Show_Exception(QString());
    }
    return 0;
}
