// Waiting in tests: run the event loop until a condition holds or the deadline passes.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <functional>
#include <thread>

// True when the condition held before timeout_ms passed. Events (socket, timer, queued calls,
// deferred deletes) keep being processed while waiting.
inline bool Wait_Until(const std::function<bool()> &condition, int timeout_ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (condition()) return true;
        if (clock.elapsed() >= timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
