#include "automation/comm_port.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/serial_device.h"
#include "platform/sys.h"

ECommError::ECommError(uint32_t kind, int error) : Error_Kind(kind), Last_Error(static_cast<uint32_t>(error)) {}

namespace {

// Waits for fd to become ready for events until deadline; false on time-out.
bool Wait_Ready(int fd, platform::TSys_Wait_For what, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    const platform::TSys_Result<bool> ready = platform::Sys_Wait_Ready(fd, what, static_cast<int>(left));
    return !ready.Ok() || ready.Value; // a failure: let the following call report it
}

// A DTR or RTS control value of the DCB: 0 drops the line, 1 raises it, any other leaves it to
// the driver (handshake, toggle).
platform::TSerial_Modem_Line Modem_Line_Of(unsigned control) {
    return control == 0 ? platform::TSerial_Modem_Line::Drop
           : control == 1 ? platform::TSerial_Modem_Line::Raise
                          : platform::TSerial_Modem_Line::Keep;
}

} // namespace

std::string Comm_Device_Path(const std::string &port_name) {
    std::string name = port_name;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    if (!name.empty() && name[0] == '/') return name;
    if (name.size() < 4 || name.size() > 7 || std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' || std::toupper(static_cast<unsigned char>(name[2])) != 'M') return {};
    unsigned number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return {};
        number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (number == 0) return {};
    return Comm_Device_Path(number);
}

std::string Comm_Device_Folder = "/dev/";

std::string Comm_Device_Path(unsigned number) {
    std::string link = Comm_Device_Folder + "COM" + std::to_string(number);
    if (platform::Sys_Stat(link.c_str()).Ok()) return link;
    return Comm_Device_Folder + "ttyS" + std::to_string(number - 1);
}

std::string Comm_Lock_Folder = "/var/lock/";

platform::TSys_Result<int> Comm_Open_Exclusive(const std::string &path) {
    return platform::Serial_Open_Exclusive(path, Comm_Lock_Folder);
}

TCommPort::TCommPort() : Port_Name_("COM1") {}

TCommPort::~TCommPort() {
    // Close reports a failure only after the descriptor is already gone, so swallowing it
    // leaks nothing.
    try {
        Close();
    } catch (...) {
    }
}

int TCommPort::Get_Comm_State() {
    const platform::TSys_Result<platform::TSerial_Line> got = platform::Serial_Get_Line(Port_Handle_);
    if (!got.Ok()) return got.Error;
    const platform::TSerial_Line &line = got.Value;
    TComm_DCB d;
    d.BaudRate = line.Baud;
    d.ByteSize = line.Byte_Size;
    switch (line.Parity) {
    case platform::TSerial_Parity::None: d.Parity = NOPARITY; break;
    case platform::TSerial_Parity::Odd: d.Parity = ODDPARITY; break;
    case platform::TSerial_Parity::Even: d.Parity = EVENPARITY; break;
    case platform::TSerial_Parity::Mark: d.Parity = MARKPARITY; break;
    case platform::TSerial_Parity::Space: d.Parity = SPACEPARITY; break;
    }
    d.StopBits = !line.Two_Stop_Bits ? ONESTOPBIT : (d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS);
    d.Flags = Dcb_fBinary;
    if (line.Check_Parity) d.Flags |= Dcb_fParity;
    if (line.Xon_Out) d.Flags |= Dcb_fOutX;
    if (line.Xon_In) d.Flags |= Dcb_fInX;
    if (line.Dtr) d.Flags |= 1u << Dcb_fDtrControl_Shift;
    if (line.Cts_Flow) d.Flags |= Dcb_fOutxCtsFlow | (2u << Dcb_fRtsControl_Shift);
    else if (line.Rts) d.Flags |= 1u << Dcb_fRtsControl_Shift;
    Dcb_ = d;
    return 0;
}

int TCommPort::Set_Comm_State() {
    platform::TSerial_Line line;
    if (Dcb_.ByteSize < 5 || Dcb_.ByteSize > 8) return EINVAL;
    line.Byte_Size = Dcb_.ByteSize;
    switch (Dcb_.Parity) {
    case NOPARITY: line.Parity = platform::TSerial_Parity::None; break;
    case ODDPARITY: line.Parity = platform::TSerial_Parity::Odd; break;
    case EVENPARITY: line.Parity = platform::TSerial_Parity::Even; break;
    case MARKPARITY: line.Parity = platform::TSerial_Parity::Mark; break;
    case SPACEPARITY: line.Parity = platform::TSerial_Parity::Space; break;
    default: return EINVAL;
    }
    // As the Windows driver has it: 1.5 stop bits only with 5 data bits, 2 only with more.
    bool stop_ok = Dcb_.StopBits == ONESTOPBIT || (Dcb_.StopBits == ONE5STOPBITS && Dcb_.ByteSize == 5) ||
                   (Dcb_.StopBits == TWOSTOPBITS && Dcb_.ByteSize != 5);
    if (!stop_ok || !platform::Serial_Baud_Supported(Dcb_.BaudRate)) return EINVAL;
    line.Baud = Dcb_.BaudRate;
    line.Two_Stop_Bits = Dcb_.StopBits != ONESTOPBIT;
    // The line is always raw, as a Windows port is binary; of the input flags only these count.
    line.Check_Parity = (Dcb_.Flags & Dcb_fParity) != 0;
    line.Xon_Out = (Dcb_.Flags & Dcb_fOutX) != 0;
    line.Xon_In = (Dcb_.Flags & Dcb_fInX) != 0;
    unsigned rts_control = (Dcb_.Flags & Dcb_fRtsControl_Mask) >> Dcb_fRtsControl_Shift;
    unsigned dtr_control = (Dcb_.Flags & Dcb_fDtrControl_Mask) >> Dcb_fDtrControl_Shift;
    line.Cts_Flow = (Dcb_.Flags & Dcb_fOutxCtsFlow) || rts_control == 2;
    return platform::Serial_Set_Line(Port_Handle_, line, Modem_Line_Of(dtr_control), Modem_Line_Of(rts_control));
}

void TCommPort::Release_Handle() {
    platform::Serial_Set_Exclusive(Port_Handle_, false);
    platform::Sys_Close(Port_Handle_);
    Port_Handle_ = -1;
}

void TCommPort::Fail_Open(uint32_t kind, int error) {
    Release_Handle();
    throw ECommError(kind, error);
}

void TCommPort::Fail_Io(uint32_t kind, int error) {
    int none = 0;
    Io_Failure_.compare_exchange_strong(none, error != 0 ? error : EIO, std::memory_order_acq_rel);
    throw ECommError(kind, error);
}

void TCommPort::Open() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    if (Is_Open) return;
    Drop_Pending_Open();
    std::string path = Comm_Device_Path(Port_Name_);
    if (path.empty()) throw ECommError(Comm_Err_Open, ENOENT);
    const platform::TSys_Result<int> opened = Comm_Open_Exclusive(path);
    if (!opened.Ok()) throw ECommError(Comm_Err_Open, opened.Error);
    Configure_Opened(opened.Value);
}

bool TCommPort::Try_Open() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    if (Is_Open) return true;
    const std::string path = Comm_Device_Path(Port_Name_);
    if (Pending_Scan_ && Pending_Path_ != path) Drop_Pending_Open();
    if (!Pending_Scan_) {
        if (path.empty()) throw ECommError(Comm_Err_Open, ENOENT);
        // Opened and locked before the look, so that the look sees whoever had the device then,
        // and held meanwhile, so that nothing found free is taken in between by a lock's user.
        const platform::TSys_Result<int> opened = platform::Serial_Open_Locked(path, Comm_Lock_Folder);
        if (!opened.Ok()) throw ECommError(Comm_Err_Open, opened.Error);
        platform::TDevice_Key key;
        if (!platform::Device_Key_Of(opened.Value, key)) {
            // No character device: nobody else's to look for, and no terminal either.
            Configure_Opened(opened.Value);
            return true;
        }
        Pending_Handle_ = opened.Value;
        Pending_Path_ = path;
        Pending_Scan_ = std::make_unique<platform::TDevice_Scan>(std::vector<platform::TDevice_Key>{key});
        return false;
    }
    if (!Pending_Scan_->Done()) return false;
    const bool held = Pending_Scan_->Held()[0];
    const int fd = Pending_Handle_;
    Pending_Handle_ = -1;
    Pending_Scan_.reset();
    Pending_Path_.clear();
    if (held) {
        platform::Sys_Close(fd);
        throw ECommError(Comm_Err_Open, EBUSY);
    }
    Configure_Opened(fd);
    return true;
}

void TCommPort::Cancel_Open() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    Drop_Pending_Open();
}

void TCommPort::Drop_Pending_Open() {
    if (Pending_Handle_ >= 0) platform::Sys_Close(Pending_Handle_);
    Pending_Handle_ = -1;
    Pending_Scan_.reset();
    Pending_Path_.clear();
}

void TCommPort::Configure_Opened(int fd) {
    const TComm_DCB kept = Dcb_;
    Port_Handle_ = fd;
    // Keeps out other programs (not root); a device that is no terminal fails at the next step.
    platform::Serial_Set_Exclusive(Port_Handle_, true);

    if (const int error = Get_Comm_State()) Fail_Open(Comm_Err_Get_State, error);
    Dcb_.BaudRate = kept.BaudRate;
    Dcb_.ByteSize = kept.ByteSize;
    Dcb_.Parity = kept.Parity;
    Dcb_.StopBits = kept.StopBits;
    Dcb_.Flags &= ~(Dcb_fDtrControl_Mask | Dcb_fRtsControl_Mask);
    // A Linux terminal starts with XON/XOFF on as part of its line editing; kept, a stray 0x13
    // from the automation software would stop the output for good.
    Dcb_.Flags &= ~(Dcb_fOutX | Dcb_fInX);
    if (const int error = Set_Comm_State()) Fail_Open(Comm_Err_Set_State, error);

    // Queue sizes (32768 in, 9216 out) need no call: the tty's own buffers are taken as given.
    Timeouts_ = TComm_Timeouts{15, 10, 250, 10, 250};
    Io_Failure_.store(0, std::memory_order_release);
    Is_Open = true;
    Open_Or_Woken_.SetEvent();
}

void TCommPort::Wait_While_Closed(int64_t timeout_ms) {
    if (!Is_Open) Open_Or_Woken_.WaitFor(timeout_ms);
}

void TCommPort::Close() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    Drop_Pending_Open();
    if (!Is_Open) return;
    platform::Serial_Set_Exclusive(Port_Handle_, false);
    const int error = platform::Sys_Close(Port_Handle_);
    // Linux releases the descriptor even when close() reports an error; keeping the port
    // "open" would let a later Close hit a number reused by someone else.
    Port_Handle_ = -1;
    Is_Open = false;
    Io_Failure_.store(0, std::memory_order_release);
    Open_Or_Woken_.ResetEvent();
    if (error != 0 && error != EINTR) throw ECommError(Comm_Err_Close, error);
}

template <typename T>
void TCommPort::Apply_Setting(T TComm_DCB::*member, T value, uint32_t kind) {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    T old_value = Dcb_.*member;
    Dcb_.*member = value;
    if (!Is_Open) return;
    if (const int error = Set_Comm_State()) {
        Dcb_.*member = old_value;
        throw ECommError(kind, error);
    }
}

void TCommPort::Set_Baud_Rate(uint32_t baud_rate) { Apply_Setting(&TComm_DCB::BaudRate, baud_rate, Comm_Err_Baud_Rate); }
void TCommPort::Set_Byte_Size(uint8_t byte_size) { Apply_Setting(&TComm_DCB::ByteSize, byte_size, Comm_Err_Byte_Size); }
void TCommPort::Set_Parity(uint8_t parity) { Apply_Setting(&TComm_DCB::Parity, parity, Comm_Err_Parity); }
void TCommPort::Set_Stop_Bits(uint8_t stop_bits) { Apply_Setting(&TComm_DCB::StopBits, stop_bits, Comm_Err_Stop_Bits); }

void TCommPort::Set_Port_Name(const std::string &name) {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    if (Is_Open) throw ECommError(Comm_Err_Rename_Open);
    Port_Name_ = name;
}

void TCommPort::Write_String(const char *text) {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) throw ECommError(Comm_Err_Not_Open);
    const size_t length = std::strlen(text);
    // The write time-out bounds the whole call; what is not out by then stays unsent, as with
    // the Windows driver, and the missing answer tells the caller.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(uint64_t{Timeouts_.WriteTotalTimeoutMultiplier} * length +
                                                    Timeouts_.WriteTotalTimeoutConstant);
    size_t done = 0;
    do {
        const platform::TSys_Result<size_t> n = platform::Sys_Write(Port_Handle_, text + done, length - done);
        if (n.Ok() && n.Value > 0) {
            done += n.Value;
        } else if (n.Ok() || n.Error == EAGAIN) {
            if (length > 0 && !Wait_Ready(Port_Handle_, platform::TSys_Wait_For::Write, deadline)) return;
        } else {
            Fail_Io(Comm_Err_Write, n.Error);
        }
    } while (done < length);
}

uint32_t TCommPort::Bytes_Available() {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) throw ECommError(Comm_Err_Not_Open);
    const platform::TSys_Result<uint32_t> waiting = platform::Serial_Bytes_Waiting(Port_Handle_);
    if (!waiting.Ok()) Fail_Io(Comm_Err_Status, waiting.Error);
    return waiting.Value;
}

uint8_t TCommPort::Read_Byte() {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) throw ECommError(Comm_Err_Not_Open);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(uint64_t{Timeouts_.ReadTotalTimeoutMultiplier} + Timeouts_.ReadTotalTimeoutConstant);
    for (;;) {
        uint8_t byte = 0;
        const platform::TSys_Result<size_t> n = platform::Sys_Read(Port_Handle_, &byte, 1);
        if (n.Ok()) return byte; // nothing read within the time-out: 0, as the driver's empty read
        if (n.Error != EAGAIN) Fail_Io(Comm_Err_Read, n.Error);
        if (!Wait_Ready(Port_Handle_, platform::TSys_Wait_For::Read, deadline)) return 0;
    }
}

TComm_DCB TCommPort::Dcb() const {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    return Dcb_;
}

std::string TCommPort::Port_Name() const {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    return Port_Name_;
}

TComm_Timeouts TCommPort::Timeouts() const {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    return Timeouts_;
}
