// A serial device (a Linux tty): its exclusive open with the lock file, flock, TIOCEXCL and the
// look for other programs' descriptors; its line settings through termios and the modem lines
// through ioctl; its reads, writes and waits. Every call gives its result or the errno it failed
// with.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/device_holders.h"
#include "platform/result.h"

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
    // The modem lines as read (false where the device has none); ignored by Set_Line.
    bool Dtr = false;
    bool Rts = false;
};

// What Set_Line does with a modem line.
enum class TSerial_Modem_Line { Keep, Drop, Raise };

// Whether a termios speed exists for the rate.
bool Serial_Baud_Supported(uint32_t baud);

// The open that a list of free ports makes of each candidate: the device's open short of the look
// at other processes' descriptors, closed at once. The key for that look (an empty one for a device
// that is no terminal), or EBUSY for a lock file or flock of another program, or the open's error.
TSys_Result<TDevice_Key> Serial_Probe(const std::string &path, const std::string &lock_folder);

// One serial device, opened exclusively. A port is busy while any other program has it, as a port
// opened without sharing is on Windows: a live UUCP lock file in lock_folder (minicom, cu) for
// its name or the device it resolves to, an flock or TIOCEXCL (another of these programs), or
// merely an open descriptor (socat, screen, a shell on it). The program that made a
// pseudo-terminal pair and holds its master side does not make it busy.
// Not locked inside: its owner keeps Open, Try_Open, Cancel_Open, Close and Set_Line apart from
// the transfers. Write, Read and Bytes_Available touch only the descriptor and may run at the
// same time on different threads.
class TSerial_Device {
public:
    TSerial_Device() = default;
    ~TSerial_Device();
    TSerial_Device(const TSerial_Device &) = delete;
    TSerial_Device &operator=(const TSerial_Device &) = delete;

    // Opens path (read and write, no controlling terminal, non-blocking, locked, TIOCEXCL), with
    // the look at other processes' descriptors on the calling thread (a /proc scan): EBUSY when
    // another program has it, ENOENT for an empty path, else the error of the open. Drops an open
    // that Try_Open has begun; nothing when already open.
    TStatus Open(const std::string &path, const std::string &lock_folder);

    // The same open without holding the calling thread for that look: the first call opens and
    // locks the device and starts the look on a thread of its own (false); the first call after
    // the look has ended gives the open as Open does (true, or EBUSY). Every other failure comes
    // at once. The device stays held meanwhile, so that nothing found free is taken in between;
    // another path, Open, Close or Cancel_Open let it go. A device that is no terminal opens at
    // once: it has no other holder to look for.
    TSys_Result<bool> Try_Open(const std::string &path, const std::string &lock_folder);
    void Cancel_Open();

    // Lets the device go (and an open Try_Open has begun). The error of close() (not EINTR): the
    // descriptor is released either way, and the device closed.
    TStatus Close();
    bool Is_Open() const { return fd_ >= 0; }

    // The terminal's line settings and modem lines (ENOTTY for a device that is no terminal).
    TSys_Result<TSerial_Line> Line() const;
    // Puts the terminal into raw mode (no line editing, echo, signals or CR/LF translation; reads
    // return at once) with the given line settings, and drops or raises DTR and RTS. EINVAL for
    // settings the terminal has no form for or did not take all of, or the error of the call that
    // failed; the terminal keeps its former settings then. A device without modem lines (a
    // pseudo-terminal) is no failure.
    TStatus Set_Line(const TSerial_Line &line, TSerial_Modem_Line dtr, TSerial_Modem_Line rts);

    // Writes size bytes within timeout_ms: the number written, fewer when the time ran out first
    // (the rest stays unsent, as with the Windows driver).
    TSys_Result<size_t> Write(const void *data, size_t size, int64_t timeout_ms);
    // Reads up to size bytes, waiting up to timeout_ms for the first: the number read, 0 when none
    // came.
    TSys_Result<size_t> Read(void *data, size_t size, int64_t timeout_ms);
    // The number of received bytes waiting to be read (FIONREAD).
    TSys_Result<uint32_t> Bytes_Available() const;

private:
    void Take(int fd);

    int fd_ = -1;
    // An open that Try_Open has begun: the device held, the look at its other holders running.
    int pending_fd_ = -1;
    std::string pending_path_;
    std::unique_ptr<TDevice_Scan> pending_scan_;
};

} // namespace platform
