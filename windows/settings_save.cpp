// The Save button and the save question that the close query asks as well.
#include "app/main_unit.h"
#include "app/stores.h"
#include "platform/dialogs.h"

void TMain_Form::Check_Settings_Changed() {
    // No copy of the file is kept: the button shows whether the record differs from the file now,
    // so changing a value and changing it back disables it again.
    BitBtn_Save->setEnabled(Settings_Differ_From_File(Cfg_File_Name, Settings));
}

void TMain_Form::Save_Settings_Question() {
    int answer = platform::Message_Box("Save current settings?", windowTitle(),
                                       platform::MB_YESNO | platform::MB_ICONQUESTION);
    if (answer != platform::IDYES) return;
    Write_Settings_To_Existing_File(Cfg_File_Name, Settings);
}

void TMain_Form::BitBtn_SaveClick() {
    Save_Settings_Question();
    Check_Settings_Changed();
}
