// A serial device (a Linux tty) by its descriptor: the exclusive open, the line settings through
// termios and the modem lines through ioctl. Each call returns its result or the errno it failed
// with, as the wrappers of platform/sys.h do.
#pragma once
#include <cstdint>
#include <string>

#include "platform/sys.h"

namespace platform {

enum class TSerial_Parity : uint8_t { None, Odd, Even, Mark, Space };

// The line settings of a terminal, and the state of its DTR and RTS lines.
struct TSerial_Line {
    uint32_t Baud = 0; // 0: a speed that has no rate of its own here
    uint8_t Byte_Size = 8; // 5 to 8
    TSerial_Parity Parity = TSerial_Parity::None;
    bool Two_Stop_Bits = false; // 1.5 with 5 data bits
    bool Check_Parity = false;  // INPCK
    bool Xon_Out = false;       // IXON
    bool Xon_In = false;        // IXOFF
    bool Cts_Flow = false;      // CRTSCTS (RTS then follows the input queue)
    // The modem lines as read (false where the device has none); ignored by Serial_Set_Line.
    bool Dtr = false;
    bool Rts = false;
};

// What Serial_Set_Line does with a modem line.
enum class TSerial_Modem_Line { Keep, Drop, Raise };

// Whether a termios speed exists for the rate.
bool Serial_Baud_Supported(uint32_t baud);

// The exclusive open of a port (read and write, no controlling terminal, non-blocking, locked
// against a second open): the descriptor, or EBUSY when another program holds it (its UUCP lock
// file in lock_folder, its flock or TIOCEXCL, or just its open descriptor of the device), or the
// error of the open.
// Scans /proc on the calling thread (see Device_Open_Elsewhere).
TSys_Result<int> Serial_Open_Exclusive(const std::string &path, const std::string &lock_folder);

// The same open without the look at other processes' descriptors, for a caller that makes that
// look on another thread (TDevice_Scan) before it uses the port: EBUSY only for the lock file and
// flock.
TSys_Result<int> Serial_Open_Locked(const std::string &path, const std::string &lock_folder);

// TIOCEXCL on or off: keeps other programs (not root) from opening the terminal. A device that is
// no terminal ignores it.
void Serial_Set_Exclusive(int fd, bool exclusive);

// The terminal's line settings and modem lines.
TSys_Result<TSerial_Line> Serial_Get_Line(int fd);

// Puts the terminal into raw mode (no line editing, echo, signals or CR/LF translation; reads
// return at once) with the given line settings, and drops or raises DTR and RTS. 0, or EINVAL for
// settings the terminal has no form for or did not take all of, or the error of the call that
// failed; the terminal keeps its former settings then. A device without modem lines (a
// pseudo-terminal) is no failure.
int Serial_Set_Line(int fd, const TSerial_Line &line, TSerial_Modem_Line dtr, TSerial_Modem_Line rts);

// The number of received bytes waiting to be read (FIONREAD).
TSys_Result<uint32_t> Serial_Bytes_Waiting(int fd);

} // namespace platform
