// The serial ports an operator can pick for the automation output, and where com0com's
// configuration program and installers are looked for.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/device_holders.h"

// Free ports COM1 to COM64 in numeric order: the device that the name stands for exists and the
// exclusive open that the output port makes succeeds (and is closed at once).
struct TCom_Port_List {
    std::vector<std::string> Names;
    int Selected = -1; // the first item equal to COM_Nr (exact), -1 when none
};

// Probes the ports; an empty com_nr takes the first free name. Looks at other processes'
// descriptors on the calling thread (a /proc scan).
TCom_Port_List Com_Free_Port_List(char (&com_nr)[6]);

// The same list in two steps, so that the thread that shows it is not held by the /proc scan:
// made, it probes the ports (the device, its lock file, flock) on the calling thread and starts
// the scan on a thread of its own; once Done, Finish gives the list as Com_Free_Port_List does.
class TCom_Port_Refresh {
public:
    TCom_Port_Refresh();
    ~TCom_Port_Refresh();
    TCom_Port_Refresh(const TCom_Port_Refresh &) = delete;
    TCom_Port_Refresh &operator=(const TCom_Port_Refresh &) = delete;

    bool Done() const;
    TCom_Port_List Finish(char (&com_nr)[6]) const;

private:
    std::vector<std::string> names_;
    std::unique_ptr<platform::TDevice_Scan> scan_;
};

// Whether a port COM1 to COM63 resolves to a device whose path contains "com0com".
bool Com0com_Present();

// The fixed places of com0com's programs; tests point them into a temporary folder.
struct TVirtual_Ports_Paths {
    std::string Config_Programs[2] = {"/opt/com0com/setupg", "/usr/local/com0com/setupg"};
    std::string Program_Folder; // ends with '/'; empty: the running program's folder
    std::string Machine;        // uname's machine; empty: this computer's
};
extern TVirtual_Ports_Paths Virtual_Ports_Paths;

enum class TVirtual_Ports_Step { Start_Config_Program, Config_Program_Missing, Start_Installer };

struct TVirtual_Ports_Plan {
    TVirtual_Ports_Step Step;
    std::string Path; // the program to start; empty for Config_Program_Missing
};

// What the "Virtual Serial Ports" menu item does on this computer.
TVirtual_Ports_Plan Plan_Virtual_Ports_Tool(const TVirtual_Ports_Paths &paths);
