// The keyboard an operator's desktop gives every window, which Qt on Linux does not: F10 or a lone
// Alt puts the focus on the menu bar, Escape closes a dialog or tool window (as Cancel), and
// Return presses the focused button, else the window's default button.
#pragma once
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QShortcut>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QWidget>

// The menu bar's own keyboard mode (the first item highlighted, the arrow keys move, Return
// triggers the item, Escape leaves), which the desktop's style switches off on Linux.
class TMenu_Bar_Keys_Style : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *result) const override {
        if (hint == SH_MenuBar_AltKeyNavigation) return 1;
        return QProxyStyle::styleHint(hint, option, widget, result);
    }
    // The desktop's style highlights an item only while its menu is open: the item the keys are
    // on is highlighted the same way.
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override {
        if (element == CE_MenuBarItem && widget && widget->hasFocus() && (option->state & State_Selected)) {
            if (const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option)) {
                QStyleOptionMenuItem shown = *item;
                shown.state |= State_Sunken;
                QProxyStyle::drawControl(element, &shown, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// F10 acts as a lone Alt does: the menu bar watches its window for that press and release.
inline void Toggle_Menu_Bar_Keys(QMenuBar *bar) {
    QWidget *window = bar->window();
    QWidget *to = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent alt_over(QEvent::ShortcutOverride, Qt::Key_Alt, Qt::AltModifier);
    QCoreApplication::sendEvent(to, &alt_over);
    QKeyEvent alt_down(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QCoreApplication::sendEvent(to, &alt_down);
    QKeyEvent alt_up(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QCoreApplication::sendEvent(to, &alt_up);
}

inline void Give_Menu_Bar_Keys(QMenuBar *bar) {
    auto *style = new TMenu_Bar_Keys_Style;
    style->setParent(bar);
    bar->setStyle(style);
    auto *f10 = new QShortcut(QKeySequence(Qt::Key_F10), bar->window());
    f10->setContext(Qt::WindowShortcut);
    QObject::connect(f10, &QShortcut::activated, bar, [bar] {
        // After the shortcut's own delivery, which the menu bar takes for the end of a lone Alt.
        QTimer::singleShot(0, bar, [bar] {
            if (bar->isVisible()) Toggle_Menu_Bar_Keys(bar);
        });
    });
}

// Escape and Return in a window, as keys no control of it took.
class TWindow_Keys : public QObject {
public:
    // close_on_escape: a dialog or tool window; default_button: pressed by Return when the focus
    // is on no button.
    TWindow_Keys(QWidget *window, bool close_on_escape, QPushButton *default_button = nullptr)
        : QObject(window), close_on_escape_(close_on_escape), default_button_(default_button) {
        window->installEventFilter(this);
        if (default_button) default_button->setDefault(true);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *window = static_cast<QWidget *>(parent());
        if (watched != window || event->type() != QEvent::KeyPress) return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier) return false;
        if (key->key() == Qt::Key_Escape && close_on_escape_) {
            window->close();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            auto *button = qobject_cast<QPushButton *>(window->focusWidget());
            if (!button || !button->isEnabled() || !button->isVisible()) button = default_button_.data();
            if (button && button->isEnabled() && button->isVisible()) {
                button->click();
                return true;
            }
        }
        return false;
    }

private:
    bool close_on_escape_;
    QPointer<QPushButton> default_button_;
};
