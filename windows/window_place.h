// Where a window appears when it is shown: centred on the desktop or on the main window, and
// always inside the screen's available area, whatever the screen's size and resolution.
#pragma once
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

inline QRect Available_Area(QWidget *w) {
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// A resizable window larger than the area, its frame included, is made as large as the area.
// True when it had to shrink.
inline bool Fit_Into_Area(QWidget *w) {
    const QRect area = Available_Area(w);
    if (area.isEmpty()) return false;
    const QSize frame_extra = w->frameGeometry().size() - w->size();
    const QSize room = area.size() - frame_extra;
    w->setMinimumSize(w->minimumSize().boundedTo(room));
    if (w->width() <= room.width() && w->height() <= room.height()) return false;
    w->resize(w->size().boundedTo(room));
    return true;
}

// Centred on a rectangle, then moved into the area; a window larger than the area keeps its
// title bar and left edge on the screen.
inline void Centre_Window_On(QWidget *w, const QRect &on) {
    const QRect frame = w->frameGeometry();
    QPoint p = on.center() - QPoint(frame.width() / 2, frame.height() / 2);
    const QRect area = Available_Area(w);
    if (!area.isEmpty()) {
        p.setX(std::max(area.left(), std::min(p.x(), area.left() + area.width() - frame.width())));
        p.setY(std::max(area.top(), std::min(p.y(), area.top() + area.height() - frame.height())));
    }
    w->move(p);
}

inline void Centre_On_Desktop(QWidget *w) { Centre_Window_On(w, Available_Area(w)); }

// On the main window when it is on the screen, else on the desktop.
inline void Centre_On_Main_Window(QWidget *w, QWidget *main) {
    if (main && main->isVisible() && !main->isMinimized())
        Centre_Window_On(w, main->frameGeometry());
    else
        Centre_On_Desktop(w);
}
