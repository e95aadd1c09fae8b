// The output thread's shared state: made by the start-up, read by the output thread and the
// windows, freed once the threads have ended.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/owned_ptr.h"
#include "platform/sync.h"

class Monitoring_Thread;
class AT_Rec_Thread;
class TCommPort;

extern platform::TOwned_Ptr<platform::TEvent> Out_Answer_Event;
extern platform::TOwned_Ptr<platform::TEvent> Monitoring_Run_Event;
extern std::atomic<uint8_t> Out_Answer;
extern TCommPort *Serial_Port;
extern std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance;
extern std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance;
