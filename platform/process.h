// Ending the process from start-up. Tests replace the handler so that a refused start can be
// observed without losing the test process.
#pragma once
#include <functional>

namespace platform {
[[noreturn]] void Exit_Process(int status);
void Set_Exit_Handler(std::function<void(int)> handler); // the handler must not return
} // namespace platform
