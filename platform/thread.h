// TThread over std::thread: Execute on its own thread, Terminate as a request, Synchronize as a
// blocking call on the main thread. A thread frees itself when it ends: its OnTerminate runs on
// the main thread, then the object is deleted there (which also joins the finished thread). An
// exception that leaves Execute is shown on the main thread as the application's display does,
// and the thread ends as if Execute had returned.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace platform {

class TThread {
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;

    // Starts the thread; call once, after construction (the object must be heap-allocated).
    void Start();
    void Terminate() { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

    // Runs on the main thread after Execute has returned, before the object is deleted.
    std::function<void()> OnTerminate;

    // Runs fn on the main thread and waits for it (runs it directly when already there).
    static void Synchronize(const std::function<void()> &fn);
    // Hands fn to the main thread to run there later, without waiting for it (runs it directly
    // when already there, or when no main loop takes calls).
    static void Queue(const std::function<void()> &fn);
    // Main thread only: runs the calls the threads have handed over (waiting up to wait_ms for
    // one to come) and nothing else of the event loop, so that a wait for a thread can serve it
    // while sockets, timers, signals and input stay queued.
    static void Run_Synchronized_Calls(int wait_ms);
    static void Sleep(int ms);
    static bool In_Main_Thread();

protected:
    virtual void Execute() = 0;

private:
    std::thread thread_;
    std::atomic<bool> terminated_{false};
};

// Shows a caught exception as the application's default display does; main thread only.
void Show_Exception_Of(std::exception_ptr error);

} // namespace platform
