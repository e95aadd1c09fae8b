// Unnamed events and mutexes with the semantics the program was designed with.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace platform {

enum class TWait_Result { Signaled, Timeout };

// Manual-reset or automatic-reset event.
class TEvent {
public:
    TEvent(bool manual_reset, bool initial_state) : manual_(manual_reset), state_(initial_state) {}
    TEvent(const TEvent &) = delete;
    TEvent &operator=(const TEvent &) = delete;

    void SetEvent() {
        { std::lock_guard<std::mutex> g(m_); state_.store(true, std::memory_order_release); }
        if (manual_) cv_.notify_all(); else cv_.notify_one();
    }
    void ResetEvent() { std::lock_guard<std::mutex> g(m_); state_.store(false, std::memory_order_release); }

    // Waits up to timeout_ms (negative: forever). An automatic-reset event is consumed by the wait.
    TWait_Result WaitFor(int64_t timeout_ms) {
        std::unique_lock<std::mutex> l(m_);
        if (timeout_ms < 0) {
            cv_.wait(l, [&] { return state_.load(std::memory_order_relaxed); });
        } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                 [&] { return state_.load(std::memory_order_relaxed); })) {
            return TWait_Result::Timeout;
        }
        if (!manual_) state_.store(false, std::memory_order_relaxed);
        return TWait_Result::Signaled;
    }
    // Without the lock: the output thread looks at its gate before every record.
    bool IsSet() const { return state_.load(std::memory_order_acquire); }

private:
    const bool manual_;
    std::atomic<bool> state_;
    std::mutex m_;
    std::condition_variable cv_;
};

// Unnamed mutex, not owned when created; recursive as a system mutex is.
class TMutex {
public:
    void Acquire() { m_.lock(); }
    void Release() { m_.unlock(); }
private:
    std::recursive_mutex m_;
};

class TMutex_Guard {
public:
    explicit TMutex_Guard(TMutex &m) : m_(m) { m_.Acquire(); }
    ~TMutex_Guard() { m_.Release(); }
    TMutex_Guard(const TMutex_Guard &) = delete;
    TMutex_Guard &operator=(const TMutex_Guard &) = delete;
private:
    TMutex &m_;
};

} // namespace platform

// A pointer made on the main thread and read by a worker thread that may already run while it is
// set (a window, the reporter): set through Set_Window, read through Window.
template <class T>
T *Window(T *const &global) {
    return std::atomic_ref<T *>(const_cast<T *&>(global)).load(std::memory_order_acquire);
}
template <class T>
void Set_Window(T *&global, std::type_identity_t<T> *window) {
    std::atomic_ref<T *>(global).store(window, std::memory_order_release);
}
