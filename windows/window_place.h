// Where a window appears when it is shown: centred on the desktop or on the main window, and
// always inside the screen's available area, whatever the screen's size and resolution.
#pragma once
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <utility>

inline QRect Available_Area(QWidget *w) {
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) return QRect();
    QRect area = screen->availableGeometry();
    // At a fractional scale (1.5 at 144 dpi) the frame's device pixels round to one logical pixel
    // more or less than it is: a pixel of slack keeps the frame's edge on the screen.
    const qreal ratio = screen->devicePixelRatio();
    if (ratio != static_cast<int>(ratio)) area.adjust(0, 0, -1, -1);
    return area;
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

// Shows a window without a modal loop; one already open only comes to the front, restored when
// the operator had minimised it (a maximised one stays maximised).
inline void Show_In_Front(QWidget *w) {
    if (!w) return;
    if (w->windowState() & Qt::WindowMinimized) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
}

// Before its first map the window manager's frame (title bar, borders) is not known, so a window
// is fitted and placed as if it had none and its title bar or bottom edge can end up off the
// screen. Once the frame is known, a window whose frame leaves the area is placed again, once.
class Place_Again_When_Framed : public QObject {
public:
    Place_Again_When_Framed(QWidget *w, std::function<void()> place) : QObject(w), place_(std::move(place)) {
        setObjectName(Name);
        w->installEventFilter(this);
    }

    static constexpr const char *Name = "place_again_when_framed";

    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *w = static_cast<QWidget *>(parent());
        if (watched != w) return false;
        if (event->type() == QEvent::Hide) {
            Done();
        } else if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && w->isVisible() &&
                   w->frameGeometry() != w->geometry()) {
            const QRect area = Available_Area(w);
            if (!area.isEmpty() && !area.contains(w->frameGeometry()))
                QTimer::singleShot(0, w, [place = place_] { place(); });
            Done();
        }
        return false;
    }

private:
    void Done() {
        parent()->removeEventFilter(this);
        deleteLater();
    }
    std::function<void()> place_;
};

// Places a window now and, should its frame turn out to leave the area, again once it is known.
inline void Place_Inside_Area(QWidget *w, const std::function<void()> &place) {
    place();
    // (No metaobject of its own: found by its name, not its class.)
    for (QObject *old : w->findChildren<QObject *>(Place_Again_When_Framed::Name, Qt::FindDirectChildrenOnly)) {
        w->removeEventFilter(old);
        old->deleteLater();
    }
    new Place_Again_When_Framed(w, place);
}
