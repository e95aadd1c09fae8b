// Waiting in tests: until a condition holds or the deadline passes. In a test binary with Qt the
// main thread's event loop keeps running meanwhile (socket, timer, queued calls, deferred
// deletes), so that what the condition waits for can happen on the main thread too.
#pragma once
#include <chrono>
#include <functional>
#include <thread>
#ifdef QT_CORE_LIB
#include <QCoreApplication>
#include <QThread>
#endif

// The deadline of a wait for the program's own progress (a port open, a line logged, a file
// written, a window shown, an answer): long enough for a machine loaded by a parallel test run,
// and free when the condition comes at once. A wait that checks that something does NOT happen
// within a time names its own, short time.
constexpr int Progress_Deadline_Ms = 30000;

// True when the condition held before timeout_ms passed; it is checked every poll_ms at most.
inline bool Wait_Until(const std::function<bool()> &condition, int timeout_ms = Progress_Deadline_Ms, int poll_ms = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
#ifdef QT_CORE_LIB
        // Only the main thread runs the loop; a test's own threads just look.
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
#endif
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}
