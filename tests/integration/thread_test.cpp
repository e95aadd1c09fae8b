// A worker thread's end on the main thread: its exception is shown as the application shows any
// other, its OnTerminate runs and the object is freed; Synchronize runs on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/dialogs.h"
#include "platform/exception.h"
#include "platform/thread.h"
#include "common/wait_until.h"

namespace {

// Counts destructor runs across all cases; each test reads it first and waits for exactly one
// more, so the free is seen without touching the freed object.
std::atomic<int> Threads_Freed{0};

class Throwing_Thread : public platform::TThread {
public:
    explicit Throwing_Thread(std::function<void()> body) : body_(std::move(body)) {}
    ~Throwing_Thread() override { Threads_Freed.fetch_add(1); }

protected:
    void Execute() override { body_(); }

private:
    std::function<void()> body_;
};

struct Thread_End_Case {
    const char *name;
    std::function<void()> body;
    const char *shown; // nullptr: no box
};

class Thread_End_Test : public ::testing::TestWithParam<Thread_End_Case> {};

TEST_P(Thread_End_Test, Ends_Cleanly_And_Shows_What_It_Threw) {
    std::vector<platform::TMsg_Request> boxes;
    // Replaces the message box with a recorder answering IDOK, so an exception shown at the
    // thread's end is captured instead of waiting on a dialog; the last line removes the recorder.
    platform::Set_Message_Responder([&](const platform::TMsg_Request &r) {
        boxes.push_back(r);
        return platform::IDOK;
    });
    const int freed = Threads_Freed.load();
    bool terminated = false;
    bool synchronized_on_main = false;
    // Allocated with new and never deleted here: the counter going up is the proof that the thread
    // object freed itself after ending.
    auto *t = new Throwing_Thread([&, body = GetParam().body] {
        // Synchronize runs before the body, so it is checked even in the cases whose body throws.
        platform::TThread::Synchronize([&] { synchronized_on_main = platform::TThread::In_Main_Thread(); });
        body();
    });
    t->OnTerminate = [&] { terminated = true; };
    t->Start();
    // Waiting with the event loop running is what lets the main-thread work at the thread's end
    // (OnTerminate, the box, the free) happen at all.
    EXPECT_TRUE(Wait_Until([&] { return Threads_Freed.load() == freed + 1; }));
    EXPECT_TRUE(terminated);
    EXPECT_TRUE(synchronized_on_main);
    if (GetParam().shown) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text.toStdString(), GetParam().shown);
        EXPECT_EQ(boxes[0].Flags, platform::MB_OK | platform::MB_ICONERROR);
    } else {
        EXPECT_TRUE(boxes.empty());
    }
    platform::Set_Message_Responder({});
}

// Each case's name also names its generated test; a thrown value that is not an exception object
// shows a fixed generic text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Thread_End_Test,
    ::testing::Values(Thread_End_Case{"Returns", [] {}, nullptr},
                      Thread_End_Case{"Layer_Exception", [] { throw platform::Exception("Socket Error # 10054"); },
                                      "Socket Error # 10054"},
                      Thread_End_Case{"Std_Exception", [] { throw std::runtime_error("bad things"); }, "bad things"},
                      Thread_End_Case{"Other_Exception", [] { throw 42; }, "Unknown exception."}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
