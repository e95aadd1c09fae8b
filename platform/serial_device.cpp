#include "platform/serial_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "platform/device_holders.h"

namespace platform {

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

bool Baud_To_Speed(uint32_t baud, speed_t &speed) {
    for (const auto &bs : Baud_Speeds)
        if (bs.baud == baud) {
            speed = bs.speed;
            return true;
        }
    return false;
}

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

} // namespace

bool Serial_Baud_Supported(uint32_t baud) {
    speed_t speed;
    return Baud_To_Speed(baud, speed);
}

TSys_Result<int> Serial_Open_Locked(const std::string &path, const std::string &lock_folder) {
    // A port is busy while any other program has it, as a port opened without sharing is on
    // Windows: a UUCP lock file (minicom, cu), flock or TIOCEXCL (another of these programs), or
    // merely an open descriptor (socat, screen, a shell on it), which the caller looks for.
    if (Uucp_Lock_Held(lock_folder, path)) return {-1, EBUSY};
    // Non-blocking, so that opening a line without carrier does not wait for it.
    const TSys_Result<int> opened = Sys_Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!opened.Ok()) return {-1, opened.Error};
    const int fd = opened.Value;
    // The lock keeps out a second open in this process and root, which TIOCEXCL does not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = Errno_Of_Failure();
        Sys_Close(fd);
        return {-1, error == EWOULDBLOCK ? EBUSY : error};
    }
    return {fd, 0};
}

TSys_Result<int> Serial_Open_Exclusive(const std::string &path, const std::string &lock_folder) {
    const TSys_Result<int> opened = Serial_Open_Locked(path, lock_folder);
    if (!opened.Ok()) return opened;
    if (Device_Open_Elsewhere(opened.Value)) {
        Sys_Close(opened.Value);
        return {-1, EBUSY};
    }
    return opened;
}

void Serial_Set_Exclusive(int fd, bool exclusive) { ::ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL); }

TSys_Result<TSerial_Line> Serial_Get_Line(int fd) {
    termios t;
    if (::tcgetattr(fd, &t) != 0) return {{}, Errno_Of_Failure()};
    TSerial_Line line;
    line.Baud = Speed_To_Baud(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: line.Byte_Size = 5; break;
    case CS6: line.Byte_Size = 6; break;
    case CS7: line.Byte_Size = 7; break;
    default: line.Byte_Size = 8; break;
    }
    if (!(t.c_cflag & PARENB)) line.Parity = TSerial_Parity::None;
    else if (t.c_cflag & CMSPAR) line.Parity = (t.c_cflag & PARODD) ? TSerial_Parity::Mark : TSerial_Parity::Space;
    else line.Parity = (t.c_cflag & PARODD) ? TSerial_Parity::Odd : TSerial_Parity::Even;
    line.Two_Stop_Bits = (t.c_cflag & CSTOPB) != 0;
    line.Check_Parity = (t.c_iflag & INPCK) != 0;
    line.Xon_Out = (t.c_iflag & IXON) != 0;
    line.Xon_In = (t.c_iflag & IXOFF) != 0;
    line.Cts_Flow = (t.c_cflag & CRTSCTS) != 0;
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) == 0) {
        line.Dtr = (lines & TIOCM_DTR) != 0;
        line.Rts = (lines & TIOCM_RTS) != 0;
    }
    return {line, 0};
}

int Serial_Set_Line(int fd, const TSerial_Line &line, TSerial_Modem_Line dtr, TSerial_Modem_Line rts) {
    speed_t speed;
    tcflag_t size_flag, parity_flags;
    switch (line.Byte_Size) {
    case 5: size_flag = CS5; break;
    case 6: size_flag = CS6; break;
    case 7: size_flag = CS7; break;
    case 8: size_flag = CS8; break;
    default: return EINVAL;
    }
    switch (line.Parity) {
    case TSerial_Parity::None: parity_flags = 0; break;
    case TSerial_Parity::Odd: parity_flags = PARENB | PARODD; break;
    case TSerial_Parity::Even: parity_flags = PARENB; break;
    case TSerial_Parity::Mark: parity_flags = PARENB | CMSPAR | PARODD; break;
    case TSerial_Parity::Space: parity_flags = PARENB | CMSPAR; break;
    default: return EINVAL;
    }
    if (!Baud_To_Speed(line.Baud, speed)) return EINVAL;

    termios old_state;
    if (::tcgetattr(fd, &old_state) != 0) return Errno_Of_Failure();
    termios t = old_state;
    // Raw: no line editing, echo, signals or CR/LF translation.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | IMAXBEL | INPCK);
    if (line.Check_Parity) t.c_iflag |= INPCK;
    if (line.Xon_Out) t.c_iflag |= IXON;
    if (line.Xon_In) t.c_iflag |= IXOFF;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~Line_Cflags;
    t.c_cflag |= size_flag | parity_flags | CREAD | CLOCAL;
    if (line.Two_Stop_Bits) t.c_cflag |= CSTOPB;
    if (line.Cts_Flow) t.c_cflag |= CRTSCTS;
    // Reads wait with poll, never inside read().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);

    auto refuse = [&](int error) {
        ::tcsetattr(fd, TCSANOW, &old_state);
        return error;
    };
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return refuse(Errno_Of_Failure());
    // tcsetattr succeeds when any part was taken, so check that the line settings all were.
    termios now;
    if (::tcgetattr(fd, &now) != 0) return refuse(Errno_Of_Failure());
    if (cfgetospeed(&now) != speed || cfgetispeed(&now) != speed || (now.c_cflag & Line_Cflags) != (t.c_cflag & Line_Cflags))
        return refuse(EINVAL);

    int clear = 0, set = 0;
    if (dtr == TSerial_Modem_Line::Drop) clear |= TIOCM_DTR;
    if (dtr == TSerial_Modem_Line::Raise) set |= TIOCM_DTR;
    if (rts == TSerial_Modem_Line::Drop) clear |= TIOCM_RTS;
    if (rts == TSerial_Modem_Line::Raise) set |= TIOCM_RTS;
    // 0, or the error of a change of the lines that the device has.
    auto change_lines = [fd](unsigned long request, int bits) {
        if (bits == 0 || ::ioctl(fd, request, &bits) == 0) return 0;
        const int error = Errno_Of_Failure();
        return Modem_Lines_Unsupported(error) ? 0 : error;
    };
    if (const int error = change_lines(TIOCMBIC, clear)) return refuse(error);
    if (const int error = change_lines(TIOCMBIS, set)) return refuse(error);
    return 0;
}

TSys_Result<uint32_t> Serial_Bytes_Waiting(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return {0, Errno_Of_Failure()};
    return {static_cast<uint32_t>(waiting), 0};
}

} // namespace platform
