// The program put together: the windows, the receiver port and the automation output, made in
// their order with the start-up between them, and the close that stops them in order. Built into
// the program (and the tests that start it), not into the app library: it uses every layer.
#pragma once

// The main window, the start-up (the receiver port and the automation output made and started
// on the way), then the other windows.
void Create_Program_Windows();
// After the message loop: the windows, the receiver port and the automation output freed.
void Destroy_Program_Windows();

namespace platform {
class TTimer;
}
// The silent-account supervision's one-second tick (Object_Store.Supervision_Tick) on the main
// thread, from the start-up to the close, whether or not the Object List is open. Null outside
// a run.
platform::TTimer *Object_Supervision_Timer();
