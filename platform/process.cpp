#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace platform {

namespace {
std::function<void(int)> Exit_Handler;
}

void Set_Exit_Handler(std::function<void(int)> handler) { Exit_Handler = std::move(handler); }

void Exit_Process(int status) {
    if (Exit_Handler) Exit_Handler(status);
    // Start-up ends here with windows and the application object alive; skip their teardown.
    std::fflush(nullptr);
    _exit(status);
}

} // namespace platform
