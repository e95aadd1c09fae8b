#include "platform/thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace platform {

TThread::~TThread() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void TThread::Start() {
    thread_ = std::thread([this] {
        Execute();
        // The end is handed to the main thread, which clears the owner's reference and frees us.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this] {
            if (OnTerminate) OnTerminate();
            delete this;
        }, Qt::QueuedConnection);
    });
}

bool TThread::In_Main_Thread() {
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void TThread::Synchronize(const std::function<void()> &fn) {
    if (In_Main_Thread() || !QCoreApplication::instance()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

void TThread::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace platform
