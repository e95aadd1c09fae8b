#include "platform/serial_device.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/sys.h"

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

// The line settings to the terminal: 0, or the error it was refused with (see Set_Line).
int Apply_Line(int fd, const TSerial_Line &line, TSerial_Modem_Line dtr, TSerial_Modem_Line rts) {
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

bool Process_Alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return Errno_Of_Failure() == EPERM; // there, but another user's
}

// The process that a lock file names, 0 when it names none.
long Lock_Owner(const std::string &path) {
    const TSys_Result<int> f = Sys_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!f.Ok()) return 0;
    char text[64] = {};
    const TSys_Result<size_t> got = Sys_Read_Up_To(f.Value, text, sizeof text - 1);
    Sys_Close(f.Value);
    if (!got.Ok()) return 0;
    // The old form is the number as a binary int; the usual one is text ("%10d\n").
    bool is_text = true;
    for (size_t i = 0; i < got.Value; ++i)
        if (!(text[i] == ' ' || text[i] == '\n' || (text[i] >= '0' && text[i] <= '9'))) is_text = false;
    if (!is_text && got.Value == sizeof(int)) {
        int binary;
        std::memcpy(&binary, text, sizeof binary);
        return binary;
    }
    return is_text ? std::strtol(text, nullptr, 10) : 0;
}

std::string Base_Name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a UUCP lock file in folder, for the device's own name or the name of the device it
// resolves to (LCK..COM5 and LCK..ttyUSB0), names a live process other than this one. The file
// holds the process number as text, or as a binary int in the old form. A lock whose process is
// gone is stale and does not count; neither does one that cannot be read.
bool Uucp_Lock_Held(const std::string &folder, const std::string &device_path) {
    std::string names[2] = {Base_Name(device_path), {}};
    if (char *target = realpath(device_path.c_str(), nullptr)) {
        names[1] = Base_Name(target);
        std::free(target);
    }
    for (const std::string &name : names) {
        if (name.empty()) continue;
        const long pid = Lock_Owner(folder + "LCK.." + name);
        if (pid != static_cast<long>(getpid()) && Process_Alive(pid)) return true;
    }
    return false;
}

// The open short of the look at other processes' descriptors: EBUSY only for a lock file or an
// flock of another program.
TSys_Result<int> Open_Locked(const std::string &path, const std::string &lock_folder) {
    if (path.empty()) return {-1, ENOENT};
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

// Waits for fd to become ready for events until deadline; false on time-out.
bool Wait_Ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    const TSys_Result<int> ready = Sys_Poll(&p, 1, static_cast<int>(left));
    return !ready.Ok() || ready.Value > 0; // a failure: let the following call report it
}

std::chrono::steady_clock::time_point Deadline_After(int64_t timeout_ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

} // namespace

bool Serial_Baud_Supported(uint32_t baud) {
    speed_t speed;
    return Baud_To_Speed(baud, speed);
}

TSys_Result<TDevice_Key> Serial_Probe(const std::string &path, const std::string &lock_folder) {
    const TSys_Result<int> fd = Open_Locked(path, lock_folder);
    if (!fd.Ok()) return {{}, fd.Error};
    TDevice_Key key;
    Device_Key_Of(fd.Value, key);
    Sys_Close(fd.Value);
    return {key, 0};
}

TSerial_Device::~TSerial_Device() {
    // A failed close() has released the descriptor all the same: nothing is left to keep.
    Close();
}

void TSerial_Device::Take(int fd) {
    fd_ = fd;
    // Keeps out other programs (not root); a device that is no terminal ignores it.
    ::ioctl(fd_, TIOCEXCL);
}

TStatus TSerial_Device::Open(const std::string &path, const std::string &lock_folder) {
    if (fd_ >= 0) return Status_Ok();
    Cancel_Open();
    const TSys_Result<int> opened = Open_Locked(path, lock_folder);
    if (!opened.Ok()) return Status_Of(opened);
    TDevice_Key key;
    if (Device_Key_Of(opened.Value, key) && Devices_Open_Elsewhere({key})[0]) {
        Sys_Close(opened.Value);
        return Status_Failed(EBUSY);
    }
    Take(opened.Value);
    return Status_Ok();
}

TSys_Result<bool> TSerial_Device::Try_Open(const std::string &path, const std::string &lock_folder) {
    if (fd_ >= 0) return {true};
    if (pending_scan_ && pending_path_ != path) Cancel_Open();
    if (!pending_scan_) {
        // Opened and locked before the look, so that the look sees whoever had the device then,
        // and held meanwhile, so that nothing found free is taken in between by a lock's user.
        const TSys_Result<int> opened = Open_Locked(path, lock_folder);
        if (!opened.Ok()) return {false, opened.Error};
        TDevice_Key key;
        if (!Device_Key_Of(opened.Value, key)) {
            Take(opened.Value);
            return {true};
        }
        pending_fd_ = opened.Value;
        pending_path_ = path;
        pending_scan_ = std::make_unique<TDevice_Scan>(std::vector<TDevice_Key>{key});
        return {false};
    }
    if (!pending_scan_->Done()) return {false};
    const bool held = pending_scan_->Held()[0];
    const int fd = pending_fd_;
    pending_fd_ = -1;
    pending_scan_.reset();
    pending_path_.clear();
    if (held) {
        Sys_Close(fd);
        return {false, EBUSY};
    }
    Take(fd);
    return {true};
}

void TSerial_Device::Cancel_Open() {
    if (pending_fd_ >= 0) Sys_Close(pending_fd_);
    pending_fd_ = -1;
    pending_scan_.reset();
    pending_path_.clear();
}

TStatus TSerial_Device::Close() {
    Cancel_Open();
    if (fd_ < 0) return Status_Ok();
    ::ioctl(fd_, TIOCNXCL);
    const int error = Sys_Close(fd_);
    // Linux releases the descriptor even when close() reports an error; keeping it would let a
    // later Close hit a number reused by someone else. EINTR says nothing was lost.
    fd_ = -1;
    if (error != 0 && error != EINTR) return Status_Failed(error);
    return Status_Ok();
}

TSys_Result<TSerial_Line> TSerial_Device::Line() const {
    termios t;
    if (::tcgetattr(fd_, &t) != 0) return {{}, Errno_Of_Failure()};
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
    if (::ioctl(fd_, TIOCMGET, &lines) == 0) {
        line.Dtr = (lines & TIOCM_DTR) != 0;
        line.Rts = (lines & TIOCM_RTS) != 0;
    }
    return {line, 0};
}

TStatus TSerial_Device::Set_Line(const TSerial_Line &line, TSerial_Modem_Line dtr, TSerial_Modem_Line rts) {
    if (const int error = Apply_Line(fd_, line, dtr, rts)) return Status_Failed(error);
    return Status_Ok();
}

TSys_Result<size_t> TSerial_Device::Write(const void *data, size_t size, int64_t timeout_ms) {
    const char *bytes = static_cast<const char *>(data);
    const auto deadline = Deadline_After(timeout_ms);
    size_t done = 0;
    do {
        const TSys_Result<size_t> n = Sys_Write(fd_, bytes + done, size - done);
        if (n.Ok() && n.Value > 0) {
            done += n.Value;
        } else if (n.Ok() || n.Error == EAGAIN) {
            if (size > 0 && !Wait_Ready(fd_, POLLOUT, deadline)) break;
        } else {
            return {done, n.Error};
        }
    } while (done < size);
    return {done};
}

TSys_Result<size_t> TSerial_Device::Read(void *data, size_t size, int64_t timeout_ms) {
    const auto deadline = Deadline_After(timeout_ms);
    for (;;) {
        const TSys_Result<size_t> n = Sys_Read(fd_, data, size);
        if (n.Ok()) return n; // 0: nothing, as the driver's empty read
        if (n.Error != EAGAIN) return n;
        if (!Wait_Ready(fd_, POLLIN, deadline)) return {0};
    }
}

TSys_Result<uint32_t> TSerial_Device::Bytes_Available() const {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return {0, Errno_Of_Failure()};
    return {static_cast<uint32_t>(waiting)};
}

} // namespace platform
