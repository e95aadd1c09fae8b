// The two worker threads of the automation output.
#pragma once
#include "platform/thread.h"

// Forwards stored events to the automation software; runs in cycles while its gate is open.
class Monitoring_Thread : public platform::TThread {
public:
    Monitoring_Thread();
protected:
    void Execute() override;
};

// Reads the automation software's answers from the serial port.
class AT_Rec_Thread : public platform::TThread {
public:
    AT_Rec_Thread();
protected:
    void Execute() override;
};
