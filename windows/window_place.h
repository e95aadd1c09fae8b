// Where a window appears when it is shown: centred on the desktop or on the main window, and
// always inside the screen's available area, whatever the screen's size and resolution.
#pragma once
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <optional>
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

// The window manager's frame (title bar, borders) around a window, once it is known: as the
// window manager reports it while the window is on the screen (the widget hears of it only when
// the window moves), else as it was when the window was last framed. None while the window
// manager is still taking the window in and reports a frame half made: negative, its whole
// size on the right and bottom before the window's place inside it is known, or the window's
// place inside it (left border, title bar) before the frame has grown around the window.
inline std::optional<QMargins> Known_Frame(const QWidget *w) {
    auto whole = [](const QMargins &m) {
        return m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0 &&
               !(m.left() == 0 && m.top() == 0 && (m.right() > 0 || m.bottom() > 0)) &&
               !(m.left() > 0 && m.right() == 0 && m.bottom() == 0);
    };
    if (const QWindow *h = w->windowHandle(); h && w->isVisible()) {
        const QMargins live = h->frameMargins();
        if (!live.isNull() && whole(live)) return live;
    }
    const QRect f = w->frameGeometry(), g = w->geometry();
    if (f == g) return std::nullopt;
    const QMargins cached(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    return whole(cached) ? std::optional<QMargins>(cached) : std::nullopt;
}

// The frame a window has, or will have: before its first map nobody knows it, and a window placed
// as if it had none lands half a title bar away from where its later openings land. The window
// manager frames the program's windows alike (a resizable one may carry a grip that a fixed one
// has not), so the frame of another window on the screen stands in for it until then; none
// without a window manager.
inline QMargins Frame_Margins(const QWidget *w) {
    if (const std::optional<QMargins> own = Known_Frame(w)) return *own;
    auto fixed = [](const QWidget *x) { return x->minimumSize() == x->maximumSize(); };
    std::optional<QMargins> other_kind;
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other == w || !other->isVisible()) continue;
        const std::optional<QMargins> m = Known_Frame(other);
        if (!m) continue;
        if (fixed(other) == fixed(w)) return *m;
        if (!other_kind) other_kind = m;
    }
    return other_kind.value_or(QMargins());
}

inline QSize Frame_Extra(const QWidget *w) {
    const QMargins m = Frame_Margins(w);
    return QSize(m.left() + m.right(), m.top() + m.bottom());
}

// A resizable window larger than the area, its frame included, is made as large as the area.
// True when it had to shrink.
inline bool Fit_Into_Area(QWidget *w) {
    const QRect area = Available_Area(w);
    if (area.isEmpty()) return false;
    const QSize frame_extra = Frame_Extra(w);
    const QSize room = area.size() - frame_extra;
    w->setMinimumSize(w->minimumSize().boundedTo(room));
    if (w->width() <= room.width() && w->height() <= room.height()) return false;
    w->resize(w->size().boundedTo(room));
    return true;
}

// Centred on a rectangle, then moved into the area; a window larger than the area keeps its
// title bar and left edge on the screen.
inline void Centre_Window_On(QWidget *w, const QRect &on) {
    const QMargins m = Frame_Margins(w);
    const QSize frame = w->size().grownBy(m);
    QPoint p = on.center() - QPoint(frame.width() / 2, frame.height() / 2);
    const QRect area = Available_Area(w);
    if (!area.isEmpty()) {
        p.setX(std::max(area.left(), std::min(p.x(), area.left() + area.width() - frame.width())));
        p.setY(std::max(area.top(), std::min(p.y(), area.top() + area.height() - frame.height())));
    }
    // The window itself inside the frame: a move() places the frame or the window depending on
    // whether the window has been created yet, and would land the first opening elsewhere.
    const QRect target(p + QPoint(m.left(), m.top()), w->size());
    w->setGeometry(target);
    // While the window manager takes a shown window in, the window can hold for a moment the
    // place it has inside the frame, (0, 0), and a resize (Fit_Into_Area) asks the window manager
    // for that place; the widget still believes in its old place, so the setGeometry above sends
    // nothing when the target is that place. The window is told its place itself then.
    if (QWindow *h = w->windowHandle(); h && h->isVisible() && h->geometry() != target) h->setGeometry(target);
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
// is fitted and placed with the frame of another window, or none, and can land a few pixels off,
// or with its title bar or bottom edge off the screen. Once the frame is known (the window is on
// the screen, or has moved), a window whose frame differs from the one it was placed with, or
// leaves the area, is placed again, once.
class Place_Again_When_Framed : public QObject {
public:
    Place_Again_When_Framed(QWidget *w, std::function<void()> place, QMargins assumed)
        : QObject(w), place_(std::move(place)), assumed_(assumed) {
        setObjectName(Name);
        w->installEventFilter(this);
        if (w->windowHandle()) w->windowHandle()->installEventFilter(this);
    }

    static constexpr const char *Name = "place_again_when_framed";

    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *w = static_cast<QWidget *>(parent());
        if (watched != w && watched != w->windowHandle()) return false;
        const QEvent::Type type = event->type();
        if (watched == w && type == QEvent::Hide) {
            Done();
        } else if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Expose) && w->isVisible()) {
            const std::optional<QMargins> frame = Known_Frame(w);
            if (!frame) return false;
            // The frame it was placed with: checked once, as soon as the real one is known.
            if (!margins_checked_) {
                margins_checked_ = true;
                if (*frame != assumed_) Place_Again();
            }
            // Off the area: once the window manager has put the window where it goes.
            if (type == QEvent::Expose || w->frameGeometry() == w->geometry()) return false;
            const QRect area = Available_Area(w);
            if (!area.isEmpty() && !area.contains(w->frameGeometry())) Place_Again();
            Done();
        }
        return false;
    }

private:
    void Place_Again() {
        if (scheduled_) return;
        scheduled_ = true;
        auto *w = static_cast<QWidget *>(parent());
        QTimer::singleShot(0, w, [place = place_] { place(); });
    }
    void Done() {
        auto *w = static_cast<QWidget *>(parent());
        w->removeEventFilter(this);
        if (w->windowHandle()) w->windowHandle()->removeEventFilter(this);
        deleteLater();
    }
    std::function<void()> place_;
    QMargins assumed_;
    bool margins_checked_ = false;
    bool scheduled_ = false;
};

// Places a window now and, should its frame turn out to leave the area, again once it is known.
inline void Place_Inside_Area(QWidget *w, const std::function<void()> &place) {
    const QMargins assumed = Frame_Margins(w);
    place();
    // (No metaobject of its own: found by its name, not its class.)
    for (QObject *old : w->findChildren<QObject *>(Place_Again_When_Framed::Name, Qt::FindDirectChildrenOnly)) {
        w->removeEventFilter(old);
        if (w->windowHandle()) w->windowHandle()->removeEventFilter(old);
        old->deleteLater();
    }
    new Place_Again_When_Framed(w, place, assumed);
}
