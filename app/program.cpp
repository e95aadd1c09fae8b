#include "app/program.h"

#include "app/main_unit.h"
#include "windows/forms.h"

void Create_Program_Windows() {
    Main_Form = new TMain_Form; // runs the start-up
    Form_About = new TForm_About;
    Form_Events = new TForm_Events;
    Form_Latest_Events = new TForm_Latest_Events;
    Form_Com_Settings = new TForm_Com_Settings;
    Form_Log = new TForm_Log;
    Form_Log_Test = new TForm_Log_Test;
}

void Destroy_Program_Windows() {
    delete Form_Log_Test;
    Form_Log_Test = nullptr;
    delete Form_Log;
    Form_Log = nullptr;
    delete Form_Com_Settings;
    Form_Com_Settings = nullptr;
    delete Form_Latest_Events;
    Form_Latest_Events = nullptr;
    delete Form_Events;
    Form_Events = nullptr;
    delete Form_About;
    Form_About = nullptr;
    delete Main_Form;
    Main_Form = nullptr;
}
