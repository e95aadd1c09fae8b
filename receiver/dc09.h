// SIA DC-09 on the receiver port: CRC-16, hex characters, the frame parser and the reply
// builder. Plain functions without window or connection state; the read handler calls
// DC9_Parse_Message with the bytes of one read and DC9_Build_Reply with its outcome.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/records.h"

enum TDC9_Parse_Result : uint8_t {
    Parse_Not_Frame = 0,    // no answer at all
    Parse_Plain_OK = 1,
    Parse_Encrypted_OK = 2,
    Parse_Bad_Content = 4,  // answered "DUH"
};

// The parse results 1, 2 and 4 are the reply codes of the same number.
enum TDC9_Reply : uint8_t {
    Reply_None = 0,
    Reply_ACK = 1,
    Reply_ACK_Encrypted = 2,
    Reply_NAK = 3,
    Reply_DUH = 4,
};

// The text of a message's extended-data sections ("[Q45][B10.0.0.1]"), at most 64
// characters, always NUL-terminated. The parser only appends to it.
constexpr uint32_t DC9_Extended_Data_Max = 64;
struct TDC9_Extended_Data {
    uint32_t Length = 0;
    char Text[DC9_Extended_Data_Max + 1] = {};
};

// One byte of CRC-16/ARC (reflected 0xA001, start 0, no final XOR), bit by bit.
uint16_t DC9_Crc16_Update(uint16_t crc, uint8_t byte);
// The same over size bytes, eight at a time.
uint16_t DC9_Crc16(uint16_t crc, const void *data, size_t size);

// Index of c in "0123456789ABCDEF", 16 for any other character (lower case included).
uint8_t Hex_Digit_Value(char c);

// Copies hex characters from source while they last, at most n; returns the count. Writes
// no terminator: the destination fields are cleared beforehand. source must hold a
// non-hex character (its NUL at the latest) within n characters or have n readable.
uint32_t DC9_Copy_Hex_Field(const char *source, char *destination, uint32_t n);

// (c0 & 15) * 10 + (c1 & 15) in 8 bits: the characters need not be digits.
uint8_t Two_Digit_Value(const char *two_chars);

// Checks and decodes one frame. data holds the length bytes of one read; the parser works
// on them in place (it writes NULs over the frame's CR and after a time stamp, and decodes
// an encrypted block over its own hex text) and never reads or writes outside them, so no
// terminating NUL is needed after them. event's fields from Status to Ip_Text are cleared
// first (Signal_Level is left alone), sequence_nr is set, extended_data is appended to.
// The AES mode and key are read from settings for every encrypted message.
TDC9_Parse_Result DC9_Parse_Message(char *data, size_t length, TDC9_Event &event,
                                    uint32_t &sequence_nr, TDC9_Extended_Data &extended_data,
                                    const TReceiver_Settings &settings);
// The same with the run's Settings.
TDC9_Parse_Result DC9_Parse_Message(char *data, size_t length, TDC9_Event &event,
                                    uint32_t &sequence_nr, TDC9_Extended_Data &extended_data);

// A reply frame is at most 116 bytes; the buffer leaves room as the read handler's does.
constexpr size_t DC9_Reply_Buffer_Size = 512;

// Builds the reply frame for code (Reply_ACK .. Reply_DUH) from the parsed event and
// sequence number into reply, LF to CR, NUL-terminated; returns its length in bytes (0 for
// any other code). now is the receiver's clock for the time stamp, written in UTC; "*ACK"
// reads the AES mode and key from settings and draws its pad bytes from the system's random
// source.
size_t DC9_Build_Reply(TDC9_Reply code, const TDC9_Event &event, uint32_t sequence_nr,
                       char (&reply)[DC9_Reply_Buffer_Size],
                       const TReceiver_Settings &settings,
                       time_t now = time(nullptr));
// The same with the run's Settings and the receiver's clock.
size_t DC9_Build_Reply(TDC9_Reply code, const TDC9_Event &event, uint32_t sequence_nr,
                       char (&reply)[DC9_Reply_Buffer_Size]);
