// The program's windows, created in their order (the main window first, which runs the
// start-up) and destroyed after the message loop.
#pragma once

void Create_Program_Windows();
void Destroy_Program_Windows();
