/*
 * Lists the serial ports COM1 to COM64 that an operator can pick, and decides what the
 * virtual-ports menu item starts. Each port whose device exists and takes the exclusive probe is
 * kept with its device key. The look at other programs' descriptors then marks ports as held,
 * either at once or on a scan thread through TCom_Port_Refresh. List_Of drops the held ports and
 * selects the one equal to com_nr. Plan_Virtual_Ports_Tool starts a found configuration program,
 * warns if com0com ports exist without one, or else picks an installer by machine type.
 */
#include "automation/com_ports.h"

#include <cstring>

#include "automation/comm_port.h"
#include "platform/device_holders.h"
#include "platform/serial_device.h"
#include "platform/sys.h"
#include "platform/system.h"

TVirtual_Ports_Paths Virtual_Ports_Paths;

namespace {

bool Device_Exists(const std::string &path) { return platform::Sys_Stat(path.c_str()).Ok(); }

bool Is_File(const std::string &path) {
    const platform::TSys_Result<platform::TSys_File_Info> st = platform::Sys_Stat(path.c_str());
    return st.Ok() && st.Value.Kind == platform::TSys_File_Kind::Regular;
}

std::string Machine_Name() { return platform::Sys_Machine().Value; }

} // namespace

namespace {

// The ports that exist and that the exclusive open takes, short of the look at other programs'
// descriptors: each with its key for that look (empty for a device that is no terminal).
void Probe_Ports(std::vector<std::string> &names, std::vector<platform::TDevice_Key> &keys) {
    // Comm_Device_Path gives /dev/COMn when it exists, else /dev/ttyS<n-1>.
    for (unsigned n = 1; n <= 64; ++n) {
        const std::string path = Comm_Device_Path(n);
        if (!Device_Exists(path)) continue;
        const platform::TSys_Result<platform::TDevice_Key> probed = platform::Serial_Probe(path, Comm_Lock_Folder);
        if (!probed.Ok()) continue; // held by another program
        // Names and keys are pushed together, so index i in one matches index i in the other and
        // in the held flags built from the keys.
        names.push_back("COM" + std::to_string(n));
        keys.push_back(probed.Value);
    }
}

TCom_Port_List List_Of(const std::vector<std::string> &names, const std::vector<bool> &held, char (&com_nr)[6]) {
    TCom_Port_List list;
    for (size_t i = 0; i < names.size(); ++i) {
        // Held must have at least as many entries as names; a held port is left out of the list.
        if (held[i]) continue;
        const std::string &name = names[i];
        list.Names.push_back(name);
        // The longest name, "COM64", is five characters plus its NUL, so it fits the six bytes.
        // For example, "COM7" copies five bytes, and this port is then selected.
        if (com_nr[0] == 0) std::memcpy(com_nr, name.c_str(), name.size() + 1);
        // COM_Nr may fill its six bytes without a NUL; such a name matches no listed port.
        if (list.Selected < 0 && std::string(com_nr, strnlen(com_nr, sizeof com_nr)) == name)
            list.Selected = static_cast<int>(list.Names.size()) - 1;
    }
    return list;
}

} // namespace

TCom_Port_List Com_Free_Port_List(char (&com_nr)[6]) {
    std::vector<std::string> names;
    std::vector<platform::TDevice_Key> keys;
    Probe_Ports(names, keys);
    return List_Of(names, platform::Devices_Open_Elsewhere(keys), com_nr);
}

TCom_Port_Refresh::TCom_Port_Refresh() {
    std::vector<platform::TDevice_Key> keys;
    Probe_Ports(names_, keys);
    // The scan gets the keys in probe order, so Held() lines up with names_ when Finish runs.
    scan_ = std::make_unique<platform::TDevice_Scan>(std::move(keys));
}

TCom_Port_Refresh::~TCom_Port_Refresh() = default;

bool TCom_Port_Refresh::Done() const { return scan_->Done(); }

TCom_Port_List TCom_Port_Refresh::Finish(char (&com_nr)[6]) const { return List_Of(names_, scan_->Held(), com_nr); }

bool Com0com_Present() {
    for (unsigned n = 1; n <= 63; ++n) {
        const platform::TSys_Result<std::string> target = platform::Sys_Realpath(Comm_Device_Path(n).c_str());
        if (target.Ok() && target.Value.find("com0com") != std::string::npos) return true;
    }
    return false;
}

TVirtual_Ports_Plan Plan_Virtual_Ports_Tool(const TVirtual_Ports_Paths &paths) {
    const bool present = Com0com_Present();
    for (const std::string &program : paths.Config_Programs)
        if (Is_File(program)) return {TVirtual_Ports_Step::Start_Config_Program, program};
    // Com0com's ports exist but no configuration program was found, so no installer is offered.
    if (present) return {TVirtual_Ports_Step::Config_Program_Missing, {}};
    const std::string machine = paths.Machine.empty() ? Machine_Name() : paths.Machine;
    // For example, "x86_64" gives setup_com0com_x64, and "i686" gives setup_com0com_x86.
    const bool wide = machine == "x86_64" || machine == "aarch64" || machine == "ia64";
    const std::string folder = paths.Program_Folder.empty() ? platform::Program_Folder() : paths.Program_Folder;
    // The folder is joined without a separator, so it must end with '/'.
    return {TVirtual_Ports_Step::Start_Installer, folder + (wide ? "setup_com0com_x64" : "setup_com0com_x86")};
}
