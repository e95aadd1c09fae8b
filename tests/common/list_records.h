// Records as the lists show them: every text field filled, a local receive time of one's choosing.
#pragma once
#include <cstdint>
#include <cstring>
#include <ctime>

#include "app/records.h"

inline int64_t Local_Time(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Received at 14:03:09 on 2 March 2024, local time.
inline TDC9_Event Sample_Event(const char *account, const char *code, uint8_t status, uint32_t signal = 255) {
    TDC9_Event e{};
    e.Status = status;
    std::strcpy(e.Receiver_Nr, "12");
    std::strcpy(e.Line_Nr, "3");
    std::strcpy(e.Account, account);
    std::memcpy(e.Event_Code, code, std::strlen(code));
    std::strcpy(e.Group, "01");
    std::strcpy(e.Zone, "015");
    std::strcpy(e.Ip_Text, "10.0.0.7");
    e.Signal_Level = signal;
    e.Rx_Time = Local_Time(2024, 3, 2, 14, 3, 9);
    return e;
}

// Received at 14:03:09 on 2 March 2024, signal 254, its countdown at the full time-out.
inline TDC9_Object Sample_Object(const char *account, uint32_t minutes) {
    TDC9_Object o{};
    o.Rx_Time = Local_Time(2024, 3, 2, 14, 3, 9);
    std::strcpy(o.Account, account);
    std::strcpy(o.Receiver_Nr, "12");
    std::strcpy(o.Line_Nr, "3");
    std::strcpy(o.Event_Code, "1130");
    std::strcpy(o.Group, "01");
    std::strcpy(o.Zone, "015");
    std::strcpy(o.Ip_Text, "10.0.0.7");
    o.Signal_Level = 254;
    o.Ping_Timeout_Min = minutes;
    o.Ping_Countdown_Sec = Countdown_Of_Minutes(minutes);
    return o;
}
