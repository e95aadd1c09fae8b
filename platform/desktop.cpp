/*
 * Answers whether a tray icon can be shown, from the test override when one is set, otherwise from
 * Qt's own check.
 */
#include "platform/desktop.h"

#include <QSystemTrayIcon>

namespace platform {

namespace {
std::optional<bool> Override;
} // namespace

bool Notification_Area_Available() {
    if (Override) return *Override;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void Set_Notification_Area_Override(std::optional<bool> available) { Override = available; }

} // namespace platform
