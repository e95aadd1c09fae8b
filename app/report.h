// What the receiver and the automation output tell the operator: the one way out of them. The
// main window implements it; neither side knows which windows show what.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Colours of log lines, as the class library gives them (0x00BBGGRR).
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;

class TReport {
public:
    // Main thread, unless said otherwise.

    // A finished log line (time stamp in front) for the log pane, newest on top.
    virtual void Log_Pane_Line(const std::string &line, TColor color) = 0;
    // The month's log file has taken a line: a System Log window that shows it follows.
    virtual void System_Log_Changed() = 0;
    // Whether the log pane is there to take the start banner.
    virtual bool Log_Pane_Ready() const = 0;
    // Panel 0 (receiver port) or 1 (automation software port) of the status bar; UTF-8.
    virtual void Status_Text(int panel, const std::string &text) = 0;
    // The Data Log's echo, while it is shown: a chunk the receiver port read (8-bit text), and an
    // answer byte of the automation software.
    virtual void Data_Log_Chunk(const char *text, size_t length) = 0;
    virtual void Data_Log_Answer(uint8_t byte) = 0;
    // Any thread: whether the Data Log or the Event List is shown, so that a worker thread hands
    // nothing to the main thread while nobody could see it.
    virtual bool Data_Log_Shown() const = 0;
    virtual bool Event_List_Shown() const = 0;
    // The Event List shows the store again.
    virtual void Refresh_Event_List() = 0;
    virtual void Beep() = 0;

protected:
    ~TReport() = default;
};

// Set by the start-up before anything reports, cleared after the last report; worker threads
// read it through Window().
extern TReport *Report;
