#include "automation/com_ports.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "automation/comm_port.h"
#include "platform/sys.h"
#include "platform/system.h"

TVirtual_Ports_Paths Virtual_Ports_Paths;

namespace {

bool Device_Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool Is_File(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Machine_Name() {
    utsname u{};
    if (uname(&u) != 0) return {};
    return u.machine;
}

} // namespace

TCom_Port_List Com_Free_Port_List(char (&com_nr)[6]) {
    TCom_Port_List list;
    for (unsigned n = 1; n <= 64; ++n) {
        const std::string path = Comm_Device_Path(n);
        if (!Device_Exists(path)) continue;
        int fd = Comm_Open_Exclusive(path);
        if (fd < 0) continue; // held by another program
        const std::string name = "COM" + std::to_string(n);
        list.Names.push_back(name);
        platform::Sys_Close(fd);
        if (com_nr[0] == 0) std::memcpy(com_nr, name.c_str(), name.size() + 1);
        // COM_Nr may fill its six bytes without a NUL; such a name matches no listed port.
        if (list.Selected < 0 && std::string(com_nr, strnlen(com_nr, sizeof com_nr)) == name)
            list.Selected = static_cast<int>(list.Names.size()) - 1;
    }
    return list;
}

bool Com0com_Present() {
    for (unsigned n = 1; n <= 63; ++n) {
        char target[PATH_MAX];
        if (!realpath(Comm_Device_Path(n).c_str(), target)) continue;
        if (std::strstr(target, "com0com")) return true;
    }
    return false;
}

TVirtual_Ports_Plan Plan_Virtual_Ports_Tool(const TVirtual_Ports_Paths &paths) {
    const bool present = Com0com_Present();
    for (const std::string &program : paths.Config_Programs)
        if (Is_File(program)) return {TVirtual_Ports_Step::Start_Config_Program, program};
    if (present) return {TVirtual_Ports_Step::Config_Program_Missing, {}};
    const std::string machine = paths.Machine.empty() ? Machine_Name() : paths.Machine;
    const bool wide = machine == "x86_64" || machine == "aarch64" || machine == "ia64";
    const std::string folder = paths.Program_Folder.empty() ? platform::Program_Folder() : paths.Program_Folder;
    return {TVirtual_Ports_Step::Start_Installer, folder + (wide ? "setup_com0com_x64" : "setup_com0com_x86")};
}
