#include "app/main_unit.h"

void TMain_Form::Timer_OutTimer() {}
