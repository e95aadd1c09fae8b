#include "app/main_unit.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "app/stores.h"
#include "app/system_log.h"
#include "platform/system.h"

TReport *Report = nullptr;

platform::TOwned_Ptr<platform::TEvent> Out_Answer_Event;
platform::TOwned_Ptr<platform::TEvent> Objects_Changed_Event;
platform::TOwned_Ptr<platform::TEvent> Monitoring_Run_Event;
std::atomic<uint8_t> Out_Answer{0};
TCommPort *Serial_Port = nullptr;
std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance{nullptr};
std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance{nullptr};
uint8_t Exit_Requested = 0;
std::string Log_File_Name;

const char *const Version_Text = KORVEL_VERSION; // the project's version in CMakeLists.txt
const char *const Baud_Rates[8] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
const char *const Application_Title = "Ravex Korvel";

namespace {

TLog_Flood_Gate Log_Gate;
bool Log_Summary_Queued = false;
bool Log_File_Failing = false;
// Bumped by each new start: a summary queued by an earlier run in this process is dropped.
uint64_t Log_Generation = 0;

int64_t Log_Clock_Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Log_Line_Of(const std::string &text) {
    QDateTime now = QDateTime::currentDateTime();
    QLocale loc = QLocale::system();
    // The long time format of Qt carries the zone name; the log keeps only the clock time.
    QString time_format = loc.timeFormat(QLocale::LongFormat).remove('t').trimmed();
    QString stamp = loc.toString(now.date(), QLocale::ShortFormat) + " " + loc.toString(now.time(), time_format);
    return platform::Utf8_To_Latin1(stamp.toStdString()) + "  " + text;
}

void Show_Log_Line(const std::string &line, TColor color) {
    if (Report) Report->Log_Pane_Line(line, color);
}

void Put_Log_Line(const std::string &text, TColor color) {
    std::string line = Log_Line_Of(text);

    QDate today = QDate::currentDate();
    Log_File_Name = Log_File_Name_For(Settings_Dir, today.year(), today.month());

    Show_Log_Line(line, color);

    const std::string error = Append_Log_File_Checked(Log_File_Name, line + "\r\n");
    // Said once when the file stops taking lines (in the pane only, where it can still be read)
    // and once when it takes them again.
    if (!error.empty() && !Log_File_Failing) {
        Log_File_Failing = true;
        Show_Log_Line(Log_Line_Of("System log file " + Log_File_Name + " cannot be written (" + error +
                                  "): log lines are shown here only."),
                      clRed);
    } else if (error.empty() && Log_File_Failing) {
        Log_File_Failing = false;
        Put_Log_Line("System log file " + Log_File_Name + " written again.", clBlack);
    }

    if (Report) Report->System_Log_Changed();
}

void Write_Due_Log_Summaries() {
    for (const TLog_Flood_Gate::TSummary &s : Log_Gate.Take_Due(Log_Clock_Ms()))
        Put_Log_Line(s.text, static_cast<TColor>(s.color));
}

void Queue_Log_Summary() {
    const int64_t due = Log_Gate.Next_Due();
    if (Log_Summary_Queued || due < 0) return;
    Log_Summary_Queued = true;
    const uint64_t generation = Log_Generation;
    QTimer::singleShot(std::chrono::milliseconds(std::max<int64_t>(0, due - Log_Clock_Ms())),
                       QCoreApplication::instance(), [generation] {
                           if (generation != Log_Generation) return;
                           Log_Summary_Queued = false;
                           Write_Due_Log_Summaries();
                           Queue_Log_Summary();
                       });
}

} // namespace

void Write_System_Log(const std::string &text, TColor color, TLog_Line line) {
    Write_Due_Log_Summaries();
    if (line == TLog_Line::State || Log_Gate.Admit(text, static_cast<uint32_t>(color), Log_Clock_Ms())) {
        Put_Log_Line(text, color);
        return;
    }
    // Left out for now: its summary follows when its window ends, even if nothing else is logged.
    Queue_Log_Summary();
}

void Write_Pending_Log_Summaries() {
    for (const TLog_Flood_Gate::TSummary &s : Log_Gate.Take_All(Log_Clock_Ms()))
        Put_Log_Line(s.text, static_cast<TColor>(s.color));
}

void Reset_System_Log() {
    Log_Gate = TLog_Flood_Gate();
    Log_Summary_Queued = false;
    Log_File_Failing = false;
    ++Log_Generation;
}
