// The lines sent to the automation software: event lines, the heartbeat line and the
// supervision report record. Pure functions; Monitoring_Thread calls them and sends the result.
#pragma once
#include <cstddef>
#include <cstdint>

#include "app/records.h"

// Closes every line; nothing (no CR, no LF) follows it.
constexpr char MLR2_Terminator = 0x14;
// The automation software's one-byte answers to a line.
constexpr uint8_t Answer_ACK = 0x06;
constexpr uint8_t Answer_NAK = 0x15;

// Size of the caller's line buffer: the line, DC4 and a NUL always fit.
constexpr size_t MLR2_Line_Size = 256;

// Stands in a line for each byte of a record that no frame could have put there: it is no hex
// digit, so it never makes another account or code, and it keeps every field at its place.
constexpr char MLR2_Placeholder = '?';

// Replaces by MLR2_Placeholder, in the fields a line is made of (receiver, line, account, code,
// group, zone), each byte before the field's NUL that no frame puts there: a frame leaves only the
// hex digits 0-9 and A-F (or "NULL", a link test's code), so only a damaged korvel.dat or
// latevn.dat holds one. Returns the count replaced.
size_t MLR2_Mask_Damaged(TDC9_Event &Event);

// Writes the event line of Event ("5RRLLL 18AAAAQEEEGGZZZ" and DC4) and a NUL into Line, from a
// copy masked by MLR2_Mask_Damaged: no control byte ever reaches the automation software. Every
// Report_Format value gives this same layout (see the definition). Returns the count of bytes
// masked (0 unless the record is damaged).
size_t Format_MLR2_Line(char (&Line)[MLR2_Line_Size], const TDC9_Event &Event);

// Writes the heartbeat line for receiver number Test_Rec_Nr, DC4 and a NUL into Line.
void Build_Heartbeat_Line(char (&Line)[MLR2_Line_Size], int8_t Test_Rec_Nr);

// The never-stored record that reports an object's ping time-out ("1350", flag Obj_Ping_Lost
// set when called) or its restore ("3350"); it is sent through Format_MLR2_Line.
TDC9_Event Build_Supervision_Report(const TDC9_Object &Object);
