// A page's show event: the settings pages refresh themselves whenever they become visible.
#pragma once
#include <QEvent>
#include <QWidget>
#include <functional>

class TShow_Watch : public QObject {
public:
    TShow_Watch(QWidget *page, std::function<void()> on_show) : QObject(page), on_show_(std::move(on_show)) {
        page->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Show) on_show_();
        return false;
    }

private:
    std::function<void()> on_show_;
};
