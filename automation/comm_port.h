// The serial port of the automation output as its callers know it: a Windows port name, the line
// settings kept in a DCB laid out like the Windows one, the transfers' time-outs, and failures
// raised as ECommError with their kind. The device itself (open, locks, termios, reads, writes,
// waits) is platform::TSerial_Device.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <shared_mutex>
#include <string>

#include "platform/result.h"
#include "platform/serial_device.h"
#include "platform/sync.h"

enum TComm_Error_Kind : uint32_t {
    Comm_Err_Baud_Rate = 1,
    Comm_Err_Stop_Bits = 3,
    Comm_Err_Parity = 4,
    Comm_Err_Byte_Size = 5,
    Comm_Err_Rename_Open = 6,
    Comm_Err_Not_Open = 7,
    Comm_Err_Open = 8,
    Comm_Err_Write = 9,
    Comm_Err_Read = 10,
    Comm_Err_Close = 11,
    Comm_Err_Purge = 12,
    Comm_Err_Flush = 13,
    Comm_Err_Get_State = 14,
    Comm_Err_Set_State = 15,
    Comm_Err_Setup = 16,
    Comm_Err_Timeouts = 17,
    Comm_Err_Status = 18,
};

// The serial port layer's exception, thrown by value. Callers catch it by its own type, around
// the port calls only; what() is for a handler of the program's general exceptions.
class ECommError : public std::exception {
public:
    // Last_Error is the errno of the call that failed; 0 where no call failed (a port renamed
    // while open, or used while closed).
    explicit ECommError(uint32_t kind, int error = 0);
    const char *what() const noexcept override { return "COM port error"; }
    uint32_t Error_Kind;
    uint32_t Last_Error;
};

// Bits of TComm_DCB::Flags, at their Windows positions.
constexpr uint32_t Dcb_fBinary = 0x0001;
constexpr uint32_t Dcb_fParity = 0x0002;
constexpr uint32_t Dcb_fOutxCtsFlow = 0x0004;
constexpr uint32_t Dcb_fDtrControl_Mask = 0x0030; // 0 disable, 1 enable, 2 handshake
constexpr uint32_t Dcb_fOutX = 0x0100;
constexpr uint32_t Dcb_fInX = 0x0200;
constexpr uint32_t Dcb_fRtsControl_Mask = 0x3000; // 0 disable, 1 enable, 2 handshake, 3 toggle
constexpr int Dcb_fDtrControl_Shift = 4;
constexpr int Dcb_fRtsControl_Shift = 12;

// Parity and stop-bit codes as the callers give them.
constexpr uint8_t NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr uint8_t ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

// The members of the Windows DCB that this class uses.
struct TComm_DCB {
    uint32_t DCBlength = 28;
    uint32_t BaudRate = 9600;
    uint32_t Flags = 0;
    uint8_t ByteSize = 8;
    uint8_t Parity = NOPARITY;
    uint8_t StopBits = ONESTOPBIT;
};

// Milliseconds, in the order of the Windows COMMTIMEOUTS.
struct TComm_Timeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

// The device for a port name: "\\.\COMn" or "COMn" is /dev/COMn when that exists (a link to a
// real or virtual port), else /dev/ttyS<n-1>; an absolute path is taken as it is. Empty for
// any other name.
std::string Comm_Device_Path(const std::string &port_name);
std::string Comm_Device_Path(unsigned number);

// The folder of those devices, "/dev/"; tests put it in a temporary folder.
extern std::string Comm_Device_Folder;

// The folder of the UUCP lock files, "/var/lock/"; tests put it in a temporary folder.
extern std::string Comm_Lock_Folder;

// Threads: Write_String (Monitoring_Thread) and Bytes_Available / Read_Byte (AT_Rec_Thread) may
// run at the same time; each holds a shared lock for its call. Open, Close, the setters,
// Set_Port_Name and the destructor take the lock exclusively, so they wait until no worker is
// inside an operation. Is_Open may be read from any thread at any time.
// A Close whose close() reports an error raises Comm_Err_Close but leaves the port closed:
// Linux has released the descriptor either way.
class TCommPort {
public:
    TCommPort();
    ~TCommPort();
    TCommPort(const TCommPort &) = delete;
    TCommPort &operator=(const TCommPort &) = delete;

    // The device's exclusive open (see platform::TSerial_Device, with Comm_Lock_Folder) and the
    // line settings kept meanwhile. Looks at other processes' descriptors of the device on the
    // calling thread (a /proc scan).
    void Open();
    // Open without holding the calling thread for that look: the first call opens and locks the
    // device and starts the look on a thread of its own (false); the first call after the look
    // has ended opens the port as Open does (true), or raises Comm_Err_Open with EBUSY when
    // another program had the device, as Open would have. Every other failure raises as Open
    // does, at once. The device stays held meanwhile; another name, Close or Cancel_Open drop it.
    bool Try_Open();
    // Drops an open that Try_Open has begun, releasing the device.
    void Cancel_Open();
    void Close();
    void Set_Baud_Rate(uint32_t baud_rate);
    void Set_Byte_Size(uint8_t byte_size);
    void Set_Parity(uint8_t parity);
    void Set_Stop_Bits(uint8_t stop_bits);
    void Set_Port_Name(const std::string &name);
    void Write_String(const char *text);
    uint32_t Bytes_Available();
    uint8_t Read_Byte();

    // Copies of the state, for the settings windows and for tests.
    TComm_DCB Dcb() const;
    std::string Port_Name() const;
    TComm_Timeouts Timeouts() const;

    std::atomic<bool> Is_Open{false};

    // The serial reply reader waits here while the port is closed, instead of polling it: back
    // once the port is open, Wake_Reader was called, or timeout_ms passed. Any thread.
    void Wait_While_Closed(int64_t timeout_ms);
    void Wake_Reader() { Open_Or_Woken_.SetEvent(); }

    // The errno of the first I/O failure (a write, a read or the count of waiting bytes) since
    // the port was opened; 0 while there was none. A worker that meets one leaves the port
    // alone: it is noted here, inside the failing call, so it always belongs to the present
    // opening, and the main thread, which alone may close the port, closes and reopens it.
    // Any thread; Open and Close clear it.
    int Io_Failure() const { return Io_Failure_.load(std::memory_order_acquire); }

private:
    platform::TStatus Get_Comm_State(); // the driver's settings into Dcb_
    platform::TStatus Set_Comm_State(); // Dcb_ to the driver
    template <typename T> void Apply_Setting(T TComm_DCB::*member, T value, uint32_t kind);
    void Configure_Opened(); // the rest of Open, on the device just opened
    // Lets the device go and raises the failure.
    [[noreturn]] void Fail_Open(uint32_t kind, int error);
    // Notes an I/O failure (the first one counts) and raises it. Under the shared lock.
    [[noreturn]] void Fail_Io(uint32_t kind, int error);

    mutable std::shared_mutex Lock_;
    platform::TEvent Open_Or_Woken_{true, false};
    std::atomic<int> Io_Failure_{0};
    TComm_Timeouts Timeouts_;
    std::string Port_Name_;
    TComm_DCB Dcb_;
    platform::TSerial_Device Device_;
};
