// TTimer: Enabled, Interval, OnTimer over QTimer. Changing Interval of a running timer restarts it.
#pragma once
#include <QObject>
#include <QTimer>
#include <functional>

namespace platform {

class TTimer {
public:
    explicit TTimer(QObject *owner = nullptr) : timer_(owner) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { if (OnTimer) OnTimer(); });
    }
    bool Enabled() const { return timer_.isActive(); }
    void Set_Enabled(bool on) {
        if (on == timer_.isActive()) return;
        if (on) timer_.start(interval_); else timer_.stop();
    }
    int Interval() const { return interval_; }
    void Set_Interval(int ms) {
        interval_ = ms;
        if (timer_.isActive()) timer_.start(interval_);
    }
    std::function<void()> OnTimer;

private:
    QTimer timer_;
    int interval_ = 1000;
};

} // namespace platform
