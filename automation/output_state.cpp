/*
 * Defines the output threads' shared objects: the answer and run events, the last answer byte, the
 * serial port and the thread references, whose pointers start null.
 */
#include "automation/output_state.h"

platform::TOwned_Ptr<platform::TEvent> Out_Answer_Event;
platform::TOwned_Ptr<platform::TEvent> Monitoring_Run_Event;
std::atomic<uint8_t> Out_Answer{0};
TCommPort *Serial_Port = nullptr;
std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance{nullptr};
std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance{nullptr};
