// The Save button and the save question that the close query asks as well.

#include "app/main_unit.h"
#include "app/stores.h"
#include "platform/dialogs.h"
#include "platform/sys.h"
#include "platform/system.h"

void TMain_Form::Check_Settings_Changed() {
    // No copy of the file is kept: the button shows whether the record differs from the file now,
    // so changing a value and changing it back disables it again.
    BitBtn_Save->setEnabled(Settings_Differ_From_File(Cfg_File_Name, Settings));
}

bool TMain_Form::Save_Settings_Question() {
    int answer = platform::Message_Box("Save current settings?", windowTitle(),
                                       platform::MB_YESNO | platform::MB_ICONQUESTION);
    if (answer != platform::IDYES) return true;
    // Written only into the existing file, never created or truncated; a write that did not reach
    // the file is told to the operator, who believes the settings kept.
    int error = 0;
    const platform::TSys_Result<int> fd = platform::Sys_Open(Cfg_File_Name.c_str(), O_WRONLY | O_CLOEXEC);
    if (!fd.Ok()) {
        error = fd.Error;
    } else {
        error = platform::Sys_Pwrite_All(fd.Value, &Settings, sizeof Settings, 0);
        const int closed = platform::Sys_Close(fd.Value);
        if (error == 0) error = closed;
    }
    if (error == 0) return true;
    platform::Message_Box("Cannot save the settings to file \"" + QString::fromLocal8Bit(Cfg_File_Name.c_str()) +
                              "\". " + QString::fromLocal8Bit(platform::Error_Text(error).c_str()),
                          windowTitle(), platform::MB_OK | platform::MB_ICONERROR);
    return false;
}

void TMain_Form::BitBtn_SaveClick() {
    Save_Settings_Question();
    Check_Settings_Changed();
}
