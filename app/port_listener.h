// What a port (the receiver's, the automation output's) tells the operator, in the port's own
// words. The program connects each port to the windows that show it; a test connects a plain
// recorder, and the port runs without any window.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/system_log.h"

class TPort_Listener {
public:
    // Main thread, unless said otherwise.

    // A line for the system log.
    virtual void Log_Line(const std::string &text, TColor color, TLog_Line kind = TLog_Line::Event) = 0;
    // A failure the operator should hear of, beside its red line.
    virtual void Alert() = 0;
    // What the port is doing now, in one line (UTF-8).
    virtual void Port_State(const std::string &text) = 0;
    // Whether the log takes lines yet: the receiver's start banner waits for it.
    virtual bool Log_Ready() const = 0;
    // A chunk the receiver port read (8-bit text, up to its first NUL).
    virtual void Chunk_Received(const char *text, size_t length) = 0;
    // An answer byte of the automation software.
    virtual void Answer_Received(uint8_t byte) = 0;
    // Events in the store changed (forwarded or refused).
    virtual void Events_Changed() = 0;
    // Any thread: whether answers and event changes are watched now, so that a worker thread
    // hands nothing to the main thread while nobody would see it.
    virtual bool Answers_Watched() const = 0;
    virtual bool Events_Watched() const = 0;

protected:
    ~TPort_Listener() = default;
};
