#include "automation/threads.h"

#include "app/main_unit.h"

// Both threads clear their own global reference when they end; the close handler waits on it.

Monitoring_Thread::Monitoring_Thread() {
    OnTerminate = [] { Monitoring_Thread_Instance.store(nullptr, std::memory_order_release); };
}

void Monitoring_Thread::Execute() {
    while (!Terminated()) {
        // The gate is waited on in slices so a termination request is never missed while it is shut.
        if (Monitoring_Run_Event->WaitFor(50) != platform::TWait_Result::Signaled) continue;
        Sleep(50);
    }
}

AT_Rec_Thread::AT_Rec_Thread() {
    OnTerminate = [] { AT_Rec_Thread_Instance.store(nullptr, std::memory_order_release); };
}

void AT_Rec_Thread::Execute() {
    while (!Terminated()) Sleep(5);
}
