// Where a window appears when it is shown: centred on the desktop or on the main window.
#pragma once
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

inline void Centre_Window_On(QWidget *w, const QRect &area) {
    w->move(area.center() - QPoint(w->frameGeometry().width() / 2, w->frameGeometry().height() / 2));
}

inline void Centre_On_Desktop(QWidget *w) {
    if (QScreen *screen = QGuiApplication::primaryScreen()) Centre_Window_On(w, screen->availableGeometry());
}

// On the main window when it is on the screen, else on the desktop.
inline void Centre_On_Main_Window(QWidget *w, QWidget *main) {
    if (main && main->isVisible() && !main->isMinimized())
        Centre_Window_On(w, main->frameGeometry());
    else
        Centre_On_Desktop(w);
}
