#include "automation/comm_port.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sys.h"

ECommError::ECommError(uint32_t kind, int error) : Error_Kind(kind), Last_Error(static_cast<uint32_t>(error)) {}

namespace {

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

TCommPort::TCommPort() : Port_Name_("COM1") {}

TCommPort::~TCommPort() {
    // Close reports a failure only after the descriptor is already gone, so swallowing it
    // leaks nothing.
    try {
        Close();
    } catch (...) {
    }
}

platform::TStatus TCommPort::Get_Comm_State() {
    const platform::TSys_Result<platform::TSerial_Line> got = Device_.Line();
    KORVEL_TRY(got);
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
    return platform::Status_Ok();
}

platform::TStatus TCommPort::Set_Comm_State() {
    platform::TSerial_Line line;
    if (Dcb_.ByteSize < 5 || Dcb_.ByteSize > 8) return platform::Status_Failed(EINVAL);
    line.Byte_Size = Dcb_.ByteSize;
    switch (Dcb_.Parity) {
    case NOPARITY: line.Parity = platform::TSerial_Parity::None; break;
    case ODDPARITY: line.Parity = platform::TSerial_Parity::Odd; break;
    case EVENPARITY: line.Parity = platform::TSerial_Parity::Even; break;
    case MARKPARITY: line.Parity = platform::TSerial_Parity::Mark; break;
    case SPACEPARITY: line.Parity = platform::TSerial_Parity::Space; break;
    default: return platform::Status_Failed(EINVAL);
    }
    // As the Windows driver has it: 1.5 stop bits only with 5 data bits, 2 only with more.
    bool stop_ok = Dcb_.StopBits == ONESTOPBIT || (Dcb_.StopBits == ONE5STOPBITS && Dcb_.ByteSize == 5) ||
                   (Dcb_.StopBits == TWOSTOPBITS && Dcb_.ByteSize != 5);
    if (!stop_ok || !platform::Serial_Baud_Supported(Dcb_.BaudRate)) return platform::Status_Failed(EINVAL);
    line.Baud = Dcb_.BaudRate;
    line.Two_Stop_Bits = Dcb_.StopBits != ONESTOPBIT;
    // The line is always raw, as a Windows port is binary; of the input flags only these count.
    line.Check_Parity = (Dcb_.Flags & Dcb_fParity) != 0;
    line.Xon_Out = (Dcb_.Flags & Dcb_fOutX) != 0;
    line.Xon_In = (Dcb_.Flags & Dcb_fInX) != 0;
    unsigned rts_control = (Dcb_.Flags & Dcb_fRtsControl_Mask) >> Dcb_fRtsControl_Shift;
    unsigned dtr_control = (Dcb_.Flags & Dcb_fDtrControl_Mask) >> Dcb_fDtrControl_Shift;
    line.Cts_Flow = (Dcb_.Flags & Dcb_fOutxCtsFlow) || rts_control == 2;
    return Device_.Set_Line(line, Modem_Line_Of(dtr_control), Modem_Line_Of(rts_control));
}

void TCommPort::Fail_Open(uint32_t kind, int error) {
    Device_.Close(); // a failed close() has let the descriptor go as well: nothing to report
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
    const platform::TStatus opened = Device_.Open(Comm_Device_Path(Port_Name_), Comm_Lock_Folder);
    if (!opened.Ok()) throw ECommError(Comm_Err_Open, opened.Error);
    Configure_Opened();
}

bool TCommPort::Try_Open() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    if (Is_Open) return true;
    const platform::TSys_Result<bool> opened = Device_.Try_Open(Comm_Device_Path(Port_Name_), Comm_Lock_Folder);
    if (!opened.Ok()) throw ECommError(Comm_Err_Open, opened.Error);
    if (!opened.Value) return false;
    Configure_Opened();
    return true;
}

void TCommPort::Cancel_Open() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    Device_.Cancel_Open();
}

void TCommPort::Configure_Opened() {
    const TComm_DCB kept = Dcb_;
    if (const platform::TStatus got = Get_Comm_State(); !got.Ok()) Fail_Open(Comm_Err_Get_State, got.Error);
    Dcb_.BaudRate = kept.BaudRate;
    Dcb_.ByteSize = kept.ByteSize;
    Dcb_.Parity = kept.Parity;
    Dcb_.StopBits = kept.StopBits;
    Dcb_.Flags &= ~(Dcb_fDtrControl_Mask | Dcb_fRtsControl_Mask);
    // A Linux terminal starts with XON/XOFF on as part of its line editing; kept, a stray 0x13
    // from the automation software would stop the output for good.
    Dcb_.Flags &= ~(Dcb_fOutX | Dcb_fInX);
    if (const platform::TStatus set = Set_Comm_State(); !set.Ok()) Fail_Open(Comm_Err_Set_State, set.Error);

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
    if (!Is_Open) {
        Device_.Cancel_Open();
        return;
    }
    // The device is closed even when close() reports an error (Linux has let the descriptor go).
    const platform::TStatus closed = Device_.Close();
    Is_Open = false;
    Io_Failure_.store(0, std::memory_order_release);
    Open_Or_Woken_.ResetEvent();
    if (!closed.Ok()) throw ECommError(Comm_Err_Close, closed.Error);
}

template <typename T>
void TCommPort::Apply_Setting(T TComm_DCB::*member, T value, uint32_t kind) {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    T old_value = Dcb_.*member;
    Dcb_.*member = value;
    if (!Is_Open) return;
    if (const platform::TStatus set = Set_Comm_State(); !set.Ok()) {
        Dcb_.*member = old_value;
        throw ECommError(kind, set.Error);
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
    const platform::TSys_Result<size_t> written =
        Device_.Write(text, length, int64_t{Timeouts_.WriteTotalTimeoutMultiplier} * static_cast<int64_t>(length) +
                                        Timeouts_.WriteTotalTimeoutConstant);
    if (!written.Ok()) Fail_Io(Comm_Err_Write, written.Error);
}

uint32_t TCommPort::Bytes_Available() {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) throw ECommError(Comm_Err_Not_Open);
    const platform::TSys_Result<uint32_t> waiting = Device_.Bytes_Available();
    if (!waiting.Ok()) Fail_Io(Comm_Err_Status, waiting.Error);
    return waiting.Value;
}

uint8_t TCommPort::Read_Byte() {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) throw ECommError(Comm_Err_Not_Open);
    uint8_t byte = 0; // nothing read within the time-out: 0, as the driver's empty read
    const platform::TSys_Result<size_t> read =
        Device_.Read(&byte, 1, int64_t{Timeouts_.ReadTotalTimeoutMultiplier} + Timeouts_.ReadTotalTimeoutConstant);
    if (!read.Ok()) Fail_Io(Comm_Err_Read, read.Error);
    return byte;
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
