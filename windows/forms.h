// The operator windows, each in its own files; one include for all, and the windows themselves.
#pragma once

#include "windows/about.h"
#include "windows/automation_page.h"
#include "windows/com_settings.h"
#include "windows/event_list.h"
#include "windows/log_windows.h"
#include "windows/main_frame.h"
#include "windows/object_list.h"
#include "windows/receiver_page.h"

// Made and freed on the main thread by the program's start-up and close (program/program.h), which
// set each pointer through Set_Window; other threads read them only through Window.
extern TMain_Form *Main_Form;
extern TForm_About *Form_About;
extern TForm_Events *Form_Events;
extern TForm_Latest_Events *Form_Latest_Events;
extern TForm_Com_Settings *Form_Com_Settings;
extern TForm_Log *Form_Log;
extern TForm_Log_Test *Form_Log_Test;
