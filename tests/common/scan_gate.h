// Holds every look at other processes' descriptors of a device (TDevice_Scan) at its start until
// the gate opens, so that a test sees what goes on while one runs. The state is shared with the
// scan threads, which may still be leaving the gate when the test has moved on.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/device_holders.h"

class Scan_Gate {
public:
    Scan_Gate() : state_(std::make_shared<State>()) {
        platform::Device_Scan_Hook = [state = state_] {
            ++state->started;
            std::unique_lock<std::mutex> l(state->m);
            state->cv.wait(l, [&] { return state->open; });
        };
    }
    ~Scan_Gate() {
        Open();
        platform::Device_Scan_Hook = nullptr;
    }
    Scan_Gate(const Scan_Gate &) = delete;
    Scan_Gate &operator=(const Scan_Gate &) = delete;

    void Open() {
        std::lock_guard<std::mutex> g(state_->m);
        state_->open = true;
        state_->cv.notify_all();
    }
    // Scans that have reached the gate.
    int Started() const { return state_->started.load(); }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> started{0};
    };
    std::shared_ptr<State> state_;
};
