/*
 * Creates the program's windows with the main window first, and destroys them in reverse order,
 * deleting each and then clearing its pointer through Set_Window.
 */
#include "app/program.h"

#include "app/main_unit.h"
#include "windows/forms.h"

void Create_Program_Windows() {
    Set_Window(Main_Form, new TMain_Form); // runs the start-up
    Set_Window(Form_About, new TForm_About);
    Set_Window(Form_Events, new TForm_Events);
    Set_Window(Form_Latest_Events, new TForm_Latest_Events);
    Set_Window(Form_Com_Settings, new TForm_Com_Settings);
    Set_Window(Form_Log, new TForm_Log);
    Set_Window(Form_Log_Test, new TForm_Log_Test);
}

void Destroy_Program_Windows() {
    delete Form_Log_Test;
    Set_Window(Form_Log_Test, nullptr);
    delete Form_Log;
    Set_Window(Form_Log, nullptr);
    delete Form_Com_Settings;
    Set_Window(Form_Com_Settings, nullptr);
    delete Form_Latest_Events;
    Set_Window(Form_Latest_Events, nullptr);
    delete Form_Events;
    Set_Window(Form_Events, nullptr);
    delete Form_About;
    Set_Window(Form_About, nullptr);
    // The main window, created first, goes last, after every other window is gone.
    delete Main_Form;
    Set_Window(Main_Form, nullptr);
}
