#include "automation/comm_port.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_holders.h"
#include "platform/sys.h"

ECommError::ECommError(uint32_t kind) : ECommError(kind, errno) {}
ECommError::ECommError(uint32_t kind, int error) : Error_Kind(kind), Last_Error(static_cast<uint32_t>(error)) {}

namespace {

struct TBaud_Speed {
    uint32_t baud;
    speed_t speed;
};

constexpr TBaud_Speed Baud_Speeds[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

uint32_t Speed_To_Baud(speed_t speed) {
    for (const auto &bs : Baud_Speeds)
        if (bs.speed == speed) return bs.baud;
    return 0;
}

// A pseudo-terminal (and some adapters) has no modem lines; that is no failure.
bool Modem_Lines_Unsupported(int error) {
    return error == ENOTTY || error == EINVAL || error == ENOTSUP || error == 515 /* ENOIOCTLCMD */;
}

constexpr tcflag_t Line_Cflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

// Waits for fd to become ready for events until deadline; false on time-out.
bool Wait_Ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    const platform::TSys_Result<int> ready = platform::Sys_Poll(&p, 1, static_cast<int>(left));
    return !ready.Ok() || ready.Value > 0; // a failure: let the following call report it
}

} // namespace

bool Comm_Baud_To_Speed(uint32_t baud, speed_t &speed) {
    for (const auto &bs : Baud_Speeds)
        if (bs.baud == baud) {
            speed = bs.speed;
            return true;
        }
    return false;
}

std::string Comm_Device_Path(const std::string &port_name) {
    std::string name = port_name;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    if (!name.empty() && name[0] == '/') return name;
    if (name.size() < 4 || name.size() > 7 || strncasecmp(name.c_str(), "COM", 3) != 0) return {};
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
    struct stat st;
    if (stat(link.c_str(), &st) == 0) return link;
    return Comm_Device_Folder + "ttyS" + std::to_string(number - 1);
}

std::string Comm_Lock_Folder = "/var/lock/";

int Comm_Open_Exclusive(const std::string &path) {
    // A port is busy while any other program has it, as a port opened without sharing is on
    // Windows: a UUCP lock file (minicom, cu), flock or TIOCEXCL (another of these programs), or
    // merely an open descriptor (socat, screen, a shell on it).
    if (platform::Uucp_Lock_Held(Comm_Lock_Folder, path)) {
        errno = EBUSY;
        return -1;
    }
    // Non-blocking, so that opening a line without carrier does not wait for it.
    const platform::TSys_Result<int> opened = platform::Sys_Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!opened.Ok()) {
        errno = opened.Error;
        return -1;
    }
    const int fd = opened.Value;
    // The lock keeps out a second open in this process and root, which TIOCEXCL does not.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno == EWOULDBLOCK ? EBUSY : errno;
        platform::Sys_Close(fd);
        errno = error;
        return -1;
    }
    if (platform::Device_Open_Elsewhere(fd)) {
        platform::Sys_Close(fd);
        errno = EBUSY;
        return -1;
    }
    return fd;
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

bool TCommPort::Get_Comm_State() {
    termios t;
    if (tcgetattr(Port_Handle_, &t) != 0) return false;
    TComm_DCB d;
    d.BaudRate = Speed_To_Baud(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) d.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR) d.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    d.StopBits = !(t.c_cflag & CSTOPB) ? ONESTOPBIT : (d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS);

    int lines = 0;
    bool have_lines = ioctl(Port_Handle_, TIOCMGET, &lines) == 0;
    d.Flags = Dcb_fBinary;
    if (t.c_iflag & INPCK) d.Flags |= Dcb_fParity;
    if (t.c_iflag & IXON) d.Flags |= Dcb_fOutX;
    if (t.c_iflag & IXOFF) d.Flags |= Dcb_fInX;
    if (have_lines && (lines & TIOCM_DTR)) d.Flags |= 1u << Dcb_fDtrControl_Shift;
    if (t.c_cflag & CRTSCTS) d.Flags |= Dcb_fOutxCtsFlow | (2u << Dcb_fRtsControl_Shift);
    else if (have_lines && (lines & TIOCM_RTS)) d.Flags |= 1u << Dcb_fRtsControl_Shift;
    Dcb_ = d;
    return true;
}

bool TCommPort::Set_Comm_State() {
    speed_t speed;
    tcflag_t size_flag, parity_flags;
    switch (Dcb_.ByteSize) {
    case 5: size_flag = CS5; break;
    case 6: size_flag = CS6; break;
    case 7: size_flag = CS7; break;
    case 8: size_flag = CS8; break;
    default: errno = EINVAL; return false;
    }
    switch (Dcb_.Parity) {
    case NOPARITY: parity_flags = 0; break;
    case ODDPARITY: parity_flags = PARENB | PARODD; break;
    case EVENPARITY: parity_flags = PARENB; break;
    case MARKPARITY: parity_flags = PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: parity_flags = PARENB | CMSPAR; break;
    default: errno = EINVAL; return false;
    }
    // As the Windows driver has it: 1.5 stop bits only with 5 data bits, 2 only with more.
    bool stop_ok = Dcb_.StopBits == ONESTOPBIT || (Dcb_.StopBits == ONE5STOPBITS && Dcb_.ByteSize == 5) ||
                   (Dcb_.StopBits == TWOSTOPBITS && Dcb_.ByteSize != 5);
    if (!stop_ok || !Comm_Baud_To_Speed(Dcb_.BaudRate, speed)) {
        errno = EINVAL;
        return false;
    }

    termios old_state;
    if (tcgetattr(Port_Handle_, &old_state) != 0) return false;
    termios t = old_state;
    // A Windows port is always binary: no line editing, echo, signals or CR/LF translation.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | IMAXBEL | INPCK);
    if (Dcb_.Flags & Dcb_fParity) t.c_iflag |= INPCK;
    if (Dcb_.Flags & Dcb_fOutX) t.c_iflag |= IXON;
    if (Dcb_.Flags & Dcb_fInX) t.c_iflag |= IXOFF;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~Line_Cflags;
    t.c_cflag |= size_flag | parity_flags | CREAD | CLOCAL;
    if (Dcb_.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    unsigned rts_control = (Dcb_.Flags & Dcb_fRtsControl_Mask) >> Dcb_fRtsControl_Shift;
    unsigned dtr_control = (Dcb_.Flags & Dcb_fDtrControl_Mask) >> Dcb_fDtrControl_Shift;
    bool cts_flow = (Dcb_.Flags & Dcb_fOutxCtsFlow) || rts_control == 2;
    if (cts_flow) t.c_cflag |= CRTSCTS;
    // Reads wait with poll, never inside read().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);

    auto refuse = [&](int error) {
        tcsetattr(Port_Handle_, TCSANOW, &old_state);
        errno = error;
        return false;
    };
    if (tcsetattr(Port_Handle_, TCSANOW, &t) != 0) return refuse(errno);
    // tcsetattr succeeds when any part was taken, so check that the line settings all were.
    termios now;
    if (tcgetattr(Port_Handle_, &now) != 0) return refuse(errno);
    if (cfgetospeed(&now) != speed || cfgetispeed(&now) != speed || (now.c_cflag & Line_Cflags) != (t.c_cflag & Line_Cflags))
        return refuse(EINVAL);

    int clear = 0, set = 0;
    if (dtr_control == 0) clear |= TIOCM_DTR;
    if (dtr_control == 1) set |= TIOCM_DTR;
    if (rts_control == 0) clear |= TIOCM_RTS;
    if (rts_control == 1) set |= TIOCM_RTS;
    if (clear && ioctl(Port_Handle_, TIOCMBIC, &clear) != 0 && !Modem_Lines_Unsupported(errno)) return refuse(errno);
    if (set && ioctl(Port_Handle_, TIOCMBIS, &set) != 0 && !Modem_Lines_Unsupported(errno)) return refuse(errno);
    return true;
}

void TCommPort::Release_Handle() {
    // Keeps the errno of the failure that made Open give up, for the exception.
    int error = errno;
    ioctl(Port_Handle_, TIOCNXCL);
    platform::Sys_Close(Port_Handle_);
    Port_Handle_ = -1;
    errno = error;
}

void TCommPort::Fail_Open(uint32_t kind) {
    Release_Handle();
    throw ECommError(kind);
}

void TCommPort::Open() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    if (Is_Open) return;
    const TComm_DCB kept = Dcb_;

    std::string path = Comm_Device_Path(Port_Name_);
    if (path.empty()) {
        errno = ENOENT;
        throw ECommError(Comm_Err_Open);
    }
    int fd = Comm_Open_Exclusive(path);
    if (fd < 0) throw ECommError(Comm_Err_Open);
    Port_Handle_ = fd;
    // Keeps out other programs (not root); a device that is no terminal fails at the next step.
    ioctl(fd, TIOCEXCL);

    if (!Get_Comm_State()) Fail_Open(Comm_Err_Get_State);
    Dcb_.BaudRate = kept.BaudRate;
    Dcb_.ByteSize = kept.ByteSize;
    Dcb_.Parity = kept.Parity;
    Dcb_.StopBits = kept.StopBits;
    Dcb_.Flags &= ~(Dcb_fDtrControl_Mask | Dcb_fRtsControl_Mask);
    // A Linux terminal starts with XON/XOFF on as part of its line editing; kept, a stray 0x13
    // from the automation software would stop the output for good.
    Dcb_.Flags &= ~(Dcb_fOutX | Dcb_fInX);
    if (!Set_Comm_State()) Fail_Open(Comm_Err_Set_State);

    // Queue sizes (32768 in, 9216 out) need no call: the tty's own buffers are taken as given.
    Timeouts_ = TComm_Timeouts{15, 10, 250, 10, 250};
    Is_Open = true;
    Open_Or_Woken_.SetEvent();
}

void TCommPort::Wait_While_Closed(int64_t timeout_ms) {
    if (!Is_Open) Open_Or_Woken_.WaitFor(timeout_ms);
}

void TCommPort::Close() {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) return;
    ioctl(Port_Handle_, TIOCNXCL);
    const int error = platform::Sys_Close(Port_Handle_);
    // Linux releases the descriptor even when close() reports an error; keeping the port
    // "open" would let a later Close hit a number reused by someone else.
    Port_Handle_ = -1;
    Is_Open = false;
    Open_Or_Woken_.ResetEvent();
    if (error != 0 && error != EINTR) throw ECommError(Comm_Err_Close, error);
}

template <typename T>
void TCommPort::Apply_Setting(T TComm_DCB::*member, T value, uint32_t kind) {
    std::unique_lock<std::shared_mutex> lock(Lock_);
    T old_value = Dcb_.*member;
    Dcb_.*member = value;
    if (Is_Open && !Set_Comm_State()) {
        Dcb_.*member = old_value;
        throw ECommError(kind);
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
            if (length > 0 && !Wait_Ready(Port_Handle_, POLLOUT, deadline)) return;
        } else {
            throw ECommError(Comm_Err_Write, n.Error);
        }
    } while (done < length);
}

uint32_t TCommPort::Bytes_Available() {
    std::shared_lock<std::shared_mutex> lock(Lock_);
    if (!Is_Open) throw ECommError(Comm_Err_Not_Open);
    int waiting = 0;
    if (ioctl(Port_Handle_, FIONREAD, &waiting) != 0) throw ECommError(Comm_Err_Status);
    return static_cast<uint32_t>(waiting);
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
        if (n.Error != EAGAIN) throw ECommError(Comm_Err_Read, n.Error);
        if (!Wait_Ready(Port_Handle_, POLLIN, deadline)) return 0;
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
