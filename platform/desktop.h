// What the desktop offers the program: a notification area, and opening web addresses.
#pragma once
#include <optional>

namespace platform {

// Whether the desktop has a notification area that can show the tray icon now. Tests fix the
// answer with the override (std::nullopt asks the desktop again).
bool Notification_Area_Available();
void Set_Notification_Area_Override(std::optional<bool> available);

} // namespace platform
