#include "platform/thread.h"
#include "platform/sys.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/application.h"

namespace platform {

namespace {

// Calls handed to the main thread. They travel through a locked queue and a pipe that wakes the
// main loop, not through the toolkit's queued calls: every hand-over is then made of primitives
// the thread checker sees, and nothing the worker allocated is read before the lock says so.
struct Main_Call {
    std::function<void()> fn;
    bool blocking = false;
    bool done = false;
};

class Main_Calls {
public:
    // On the main thread, with the application object: the wake-up is ready afterwards.
    void Attach() {
        std::lock_guard<std::mutex> g(m_);
        if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        if (notifier_) return;
        notifier_ = new QSocketNotifier(wake_[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Run_All(); });
    }

    // False when no main loop takes calls (no application object was there at Start).
    bool Post(Main_Call *call) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!notifier_) return false;
            queue_.push_back(call);
        }
        queued_.notify_all();
        const char b = 1;
        // A full pipe already holds a wake-up.
        Sys_Write(wake_[1], &b, 1);
        return true;
    }

    // Main thread: the queued calls only, once one is there or wait_ms has passed.
    void Run_Queued(int wait_ms) {
        {
            std::unique_lock<std::mutex> l(m_);
            queued_.wait_for(l, std::chrono::milliseconds(wait_ms), [this] { return !queue_.empty(); });
        }
        Run_All();
    }

    void Wait_Done(Main_Call &call) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return call.done; });
    }

private:
    // One call at a time: a call that runs a nested loop (a message box) lets the next ones run.
    void Run_All() {
        char buf[64];
        while (Sys_Read(wake_[0], buf, sizeof buf).Value > 0) {
        }
        for (;;) {
            Main_Call *call;
            {
                std::lock_guard<std::mutex> g(m_);
                if (queue_.empty()) return;
                call = queue_.front();
                queue_.pop_front();
            }
            std::exception_ptr error;
            try {
                call->fn();
            } catch (...) {
                error = std::current_exception();
            }
            if (call->blocking) {
                std::lock_guard<std::mutex> g(m_);
                call->done = true;
                cv_.notify_all();
            } else {
                delete call;
            }
            // Shown as an event handler's exception is: the waiting thread goes on meanwhile.
            if (error) Show_Exception_Of(error);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable queued_;
    std::deque<Main_Call *> queue_;
    int wake_[2] = {-1, -1};
    QPointer<QSocketNotifier> notifier_;
};

Main_Calls &The_Main_Calls() {
    static Main_Calls *calls = new Main_Calls; // lives to the end of the process, as its workers may
    return *calls;
}

} // namespace

void Show_Exception_Of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        TApplication::Show_Exception(QString::fromUtf8(e.what()));
    } catch (...) {
        TApplication::Show_Exception(QStringLiteral("Unknown exception."));
    }
}

TThread::~TThread() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void TThread::Start() {
    if (QCoreApplication::instance()) The_Main_Calls().Attach();
    thread_ = std::thread([this] {
        // An exception must not end the program from a worker thread: it is shown on the main
        // thread as the application shows any other, and the thread ends as if Execute returned.
        std::exception_ptr error;
        try {
            Execute();
        } catch (...) {
            error = std::current_exception();
        }
        // The end is handed to the main thread, which clears the owner's reference and frees us.
        auto *end = new Main_Call;
        end->fn = [this, error] {
            if (OnTerminate) OnTerminate();
            delete this;
            if (error) Show_Exception_Of(error);
        };
        if (!The_Main_Calls().Post(end)) delete end;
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
    Main_Call call;
    call.fn = fn;
    call.blocking = true;
    if (!The_Main_Calls().Post(&call)) {
        fn();
        return;
    }
    The_Main_Calls().Wait_Done(call);
}

void TThread::Queue(const std::function<void()> &fn) {
    if (In_Main_Thread() || !QCoreApplication::instance()) {
        fn();
        return;
    }
    auto *call = new Main_Call;
    call->fn = fn;
    if (!The_Main_Calls().Post(call)) {
        delete call;
        fn();
    }
}

void TThread::Run_Synchronized_Calls(int wait_ms) {
    if (!In_Main_Thread()) return;
    The_Main_Calls().Run_Queued(wait_ms);
}

void TThread::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace platform
