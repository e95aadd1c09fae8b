// The list of free serial ports on the automation page and the "Virtual Serial Ports" menu item.
#include "app/main_unit.h"
#include "app/stores.h"
#include "automation/com_ports.h"
#include "automation/comm_port.h"
#include "automation/output_link.h"
#include "platform/dialogs.h"
#include "platform/system.h"

void TMain_Form::Com_Ports_AvailableExecute() {
    if (Serial_Port->Is_Open) {
        // A probe of the open port would fail: the list stays, and the box keeps showing the
        // configured name rather than its first item.
        const std::string com = Field_Text(Settings.COM_Nr);
        ComboBox_COM_Nr->setEditText(QString::fromLatin1(com.data(), static_cast<qsizetype>(com.size())));
        return;
    }
    ComboBox_COM_Nr->clear();
    // An empty COM_Nr takes the first free port here, without the Save check: the next change shows it.
    const TCom_Port_List list = Com_Free_Port_List(Settings.COM_Nr);
    for (const std::string &name : list.Names) ComboBox_COM_Nr->addItem(QString::fromStdString(name));
    ComboBox_COM_Nr->setCurrentIndex(list.Selected);
}

void TMain_Form::VirtualPortsTool1Click() {
    const TVirtual_Ports_Plan plan = Plan_Virtual_Ports_Tool(Virtual_Ports_Paths);
    switch (plan.Step) {
    case TVirtual_Ports_Step::Start_Config_Program:
        platform::Shell_Open(plan.Path); // a failed start is not reported
        break;
    case TVirtual_Ports_Step::Config_Program_Missing:
        platform::Message_Box("Configuration tool not found", windowTitle(), platform::MB_OK | platform::MB_ICONWARNING);
        break;
    case TVirtual_Ports_Step::Start_Installer:
        if (platform::Shell_Open(plan.Path))
            Write_System_Log("Installing: " + platform::Utf8_To_Latin1(plan.Path), clBlack);
        else
            platform::Message_Box("Inst file open error", windowTitle(), platform::MB_OK | platform::MB_ICONWARNING);
        break;
    }
    // The started program has not done anything yet; the tab rebuilds the list again when shown.
    Com_Ports_Available->trigger();
}
