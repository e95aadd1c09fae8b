/*
 * Exercises TCommPort against a pseudo-terminal pair. The fixture points the port at the slave
 * path, plays the peer on a nonblocking master, and reads the line settings back through its own
 * slave descriptor. The tests check several things: repeated Open and Close calls, the ECommError
 * kind and Last_Error for missing, busy and non-terminal devices and for refused settings, and the
 * raw termios state Open leaves. They also cover byte transfer both ways, the noted I/O failure
 * that lasts until Close, Close racing worker threads, and Windows-style names mapped through
 * Comm_Device_Path and Comm_Device_Folder. Last come the polled Try_Open and Cancel_Open path,
 * held back by a Scan_Gate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "automation/comm_port.h"
#include "common/scan_gate.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "automation/mlr2_format.h"

namespace {

using namespace std::chrono_literals;

// Reduces an operation to the Error_Kind of the ECommError it throws, or 0 when it returns
// normally, so tests can compare one number; any other exception passes through.
uint32_t Kind_Of(const std::function<void()> &operation) {
    try {
        operation();
    } catch (const ECommError &e) {
        return e.Error_Kind;
    }
    return 0;
}

// A pseudo-terminal pair: the port opens the slave by its path, the test plays the peer on
// the master and inspects the line settings through its own slave descriptor.
class Comm_Port_Pty : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        // openpty writes the slave's path into name; a failed ASSERT here ends the test before any
        // body runs.
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr)) << std::strerror(errno);
        slave_path = name;
        // With the master nonblocking, a read with nothing pending returns at once instead of
        // hanging, so the polling helpers and the peer thread can retry until their deadline.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // Only the name is set; each test decides when to Open.
        port.Set_Port_Name(slave_path);
    }
    void TearDown() override {
        // The hang-up test closes the master itself and sets it to -1, so both descriptors are
        // closed only if still held.
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }

    termios Line() {
        termios t{};
        // The test's own slave descriptor refers to the same terminal as the port's, so it sees
        // whatever settings the port applied.
        EXPECT_EQ(0, tcgetattr(slave, &t));
        return t;
    }

    // Everything the master receives until want bytes arrived or the deadline passed.
    std::string Read_Master(size_t want) {
        std::string got;
        // Wait_Until keeps calling the lambda until it returns true or its deadline passes; on
        // timeout got holds whatever arrived, so a failing comparison shows the partial text.
        Wait_Until([&] {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.size() >= want;
        });
        return got;
    }

    void Send_From_Master(const std::string &bytes) {
        // A short or failed write fails the assertion rather than leaving the peer's bytes half
        // sent.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(master, bytes.data(), bytes.size()));
    }

    int master = -1, slave = -1;
    std::string slave_path;
    TCommPort port;
};

TEST_F(Comm_Port_Pty, Open_And_Close_Are_Idempotent) {
    EXPECT_FALSE(port.Is_Open);
    EXPECT_NO_THROW(port.Close());
    EXPECT_NO_THROW(port.Open());
    EXPECT_TRUE(port.Is_Open);
    EXPECT_NO_THROW(port.Open());
    EXPECT_TRUE(port.Is_Open);
    EXPECT_NO_THROW(port.Close());
    EXPECT_FALSE(port.Is_Open);
    EXPECT_NO_THROW(port.Close());
    EXPECT_NO_THROW(port.Open()); // and again after a close
    EXPECT_TRUE(port.Is_Open);
}

TEST_F(Comm_Port_Pty, Open_Of_Missing_Device_Raises_Kind_8_And_Stays_Closed) {
    // Windows-style names without a matching device fail the same way as a missing path:
    // Comm_Err_Open with ENOENT, and the port stays closed.
    for (const char *name : {"/dev/korvel-no-such-port", "\\\\.\\LPT1", "\\\\.\\COM0", "COMX"}) {
        SCOPED_TRACE(name);
        port.Set_Port_Name(name);
        try {
            port.Open();
            ADD_FAILURE() << "Open succeeded";
        } catch (const ECommError &e) {
            EXPECT_EQ(e.Error_Kind, Comm_Err_Open);
            EXPECT_EQ(e.Last_Error, static_cast<uint32_t>(ENOENT));
        }
        EXPECT_FALSE(port.Is_Open);
    }
    // Opening the real slave afterwards shows the failed attempts left nothing that blocks a later
    // Open.
    port.Set_Port_Name(slave_path);
    EXPECT_NO_THROW(port.Open());
}

TEST_F(Comm_Port_Pty, Device_Held_By_Another_Port_Raises_Kind_8_Until_Freed) {
    TCommPort other;
    other.Set_Port_Name(slave_path);
    port.Open();
    try {
        // The port keeps the device to itself: a second TCommPort on the same path is refused with
        // EBUSY until the first one closes.
        other.Open();
        ADD_FAILURE() << "second open of a held device succeeded";
    } catch (const ECommError &e) {
        EXPECT_EQ(e.Error_Kind, Comm_Err_Open);
        EXPECT_EQ(e.Last_Error, static_cast<uint32_t>(EBUSY));
    }
    EXPECT_FALSE(other.Is_Open);
    EXPECT_TRUE(port.Is_Open);

    port.Close();
    EXPECT_NO_THROW(other.Open());
    EXPECT_TRUE(other.Is_Open);
}

TEST_F(Comm_Port_Pty, Open_Leaves_Set_Rate_8N1_Binary_Without_Flow_Control) {
    // What a terminal left behind: slow, two stop bits, XON/XOFF, line editing and echo.
    termios t = Line();
    // These leftovers are all flags Open must clear, so each checked bit below would stay set if
    // Open kept the old termios.
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    t.c_cflag |= CSTOPB;
    t.c_iflag |= IXON | IXOFF | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &t));

    // Set on the closed port, taken by the next Open.
    port.Set_Baud_Rate(19200);
    port.Set_Byte_Size(8);
    port.Set_Parity(NOPARITY);
    port.Set_Stop_Bits(ONESTOPBIT);
    EXPECT_FALSE(port.Is_Open);
    // Values set while closed take effect only here, on Open.
    port.Open();

    t = Line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // CLOCAL must be set so the line works without modem status lines.
    EXPECT_TRUE(t.c_cflag & CLOCAL);

    // Dcb() and Timeouts() report the same state in Windows-style structures; the timeouts checked
    // are what the port holds after Open.
    const TComm_DCB d = port.Dcb();
    EXPECT_EQ(d.BaudRate, 19200u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_EQ(d.Flags & (Dcb_fDtrControl_Mask | Dcb_fRtsControl_Mask | Dcb_fOutX | Dcb_fInX), 0u);
    const TComm_Timeouts to = port.Timeouts();
    EXPECT_EQ(to.ReadIntervalTimeout, 15u);
    EXPECT_EQ(to.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 250u);
    EXPECT_EQ(to.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(to.WriteTotalTimeoutConstant, 250u);
}

TEST_F(Comm_Port_Pty, Hardware_Handshake_Stays_As_The_Driver_Had_It) {
    termios t = Line();
    t.c_cflag |= CRTSCTS;
    ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &t));
    // Without a pseudo-terminal that keeps CRTSCTS there is no way to see whether Open preserved
    // it, so the test is skipped.
    if (!(Line().c_cflag & CRTSCTS)) GTEST_SKIP() << "this pseudo-terminal does not keep CRTSCTS";
    port.Open();
    EXPECT_TRUE(Line().c_cflag & CRTSCTS);
    // A kept hardware handshake shows up in the DCB as CTS output flow control.
    EXPECT_TRUE(port.Dcb().Flags & Dcb_fOutxCtsFlow);
}

TEST_F(Comm_Port_Pty, Every_Listed_Baud_Rate_Reaches_The_Line) {
    const struct {
        uint32_t baud;
        speed_t speed;
    } rates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    // The port is opened first, so each rate change is applied to the live line at once.
    port.Open();
    for (const auto &r : rates) {
        SCOPED_TRACE(r.baud);
        EXPECT_NO_THROW(port.Set_Baud_Rate(r.baud));
        EXPECT_EQ(cfgetospeed(&static_cast<const termios &>(Line())), r.speed);
        EXPECT_EQ(port.Dcb().BaudRate, r.baud);
    }
}

// One refused change: a label for the trace, the setter call to make, and the kind it must raise.
struct Refused_Setting {
    const char *name;
    std::function<void(TCommPort &)> apply;
    uint32_t kind;
};

TEST_F(Comm_Port_Pty, Refused_Setting_On_Open_Port_Rolls_Back_And_Keeps_Port_Open) {
    // The pseudo-terminal itself only carries 8 data bits without parity.
    const Refused_Setting cases[] = {
        {"unknown baud rate", [](TCommPort &p) { p.Set_Baud_Rate(12345); }, Comm_Err_Baud_Rate},
        {"baud rate 0", [](TCommPort &p) { p.Set_Baud_Rate(0); }, Comm_Err_Baud_Rate},
        {"7 data bits", [](TCommPort &p) { p.Set_Byte_Size(7); }, Comm_Err_Byte_Size},
        {"9 data bits", [](TCommPort &p) { p.Set_Byte_Size(9); }, Comm_Err_Byte_Size},
        {"even parity", [](TCommPort &p) { p.Set_Parity(EVENPARITY); }, Comm_Err_Parity},
        {"parity code 5", [](TCommPort &p) { p.Set_Parity(5); }, Comm_Err_Parity},
        {"1.5 stop bits with 8 data bits", [](TCommPort &p) { p.Set_Stop_Bits(ONE5STOPBITS); }, Comm_Err_Stop_Bits},
        {"stop bit code 3", [](TCommPort &p) { p.Set_Stop_Bits(3); }, Comm_Err_Stop_Bits},
    };
    port.Set_Baud_Rate(38400);
    port.Open();
    // Snapshots taken once; after every refusal both the DCB and the line must match them again,
    // since a refusal rolls back.
    const TComm_DCB before = port.Dcb();
    const termios line_before = Line();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.apply(port);
            ADD_FAILURE() << "setting was accepted";
        } catch (const ECommError &e) {
            EXPECT_EQ(e.Error_Kind, c.kind);
            // Every refusal carries EINVAL, whether the value is unknown to the port or the
            // pseudo-terminal cannot carry it.
            EXPECT_EQ(e.Last_Error, static_cast<uint32_t>(EINVAL));
        }
        EXPECT_TRUE(port.Is_Open);
        const TComm_DCB after = port.Dcb();
        EXPECT_EQ(after.BaudRate, before.BaudRate);
        EXPECT_EQ(after.ByteSize, before.ByteSize);
        EXPECT_EQ(after.Parity, before.Parity);
        EXPECT_EQ(after.StopBits, before.StopBits);
        const termios now = Line();
        EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&line_before));
        EXPECT_EQ(now.c_cflag & (CSIZE | PARENB | CSTOPB), line_before.c_cflag & (CSIZE | PARENB | CSTOPB));
    }
    // Still usable, and an accepted change applies at once.
    port.Set_Stop_Bits(TWOSTOPBITS);
    EXPECT_TRUE(Line().c_cflag & CSTOPB);
    // The write after the refusals shows the port still transfers data.
    port.Write_String("ok");
    EXPECT_EQ(Read_Master(2), "ok");
}

TEST_F(Comm_Port_Pty, Rename_While_Open_Raises_Kind_6_And_Keeps_Name) {
    port.Open();
    // Renaming an open port throws Comm_Err_Rename_Open and leaves both the name and the open
    // state as they were.
    EXPECT_EQ(Kind_Of([&] { port.Set_Port_Name("\\\\.\\COM7"); }), Comm_Err_Rename_Open);
    EXPECT_EQ(port.Port_Name(), slave_path);
    EXPECT_TRUE(port.Is_Open);
    port.Close();
    // Once closed, the same name is accepted and stored as given.
    port.Set_Port_Name("\\\\.\\COM7");
    EXPECT_EQ(port.Port_Name(), "\\\\.\\COM7");
}

// Kinds 6 and 7 come from no failed call: they carry no error, whatever an earlier call left.
TEST_F(Comm_Port_Pty, Errors_Without_A_Failed_Call_Carry_No_Error_Number) {
    const struct {
        const char *what;
        std::function<void()> operation;
        bool open;
        uint32_t kind;
    } cases[] = {
        {"rename while open", [&] { port.Set_Port_Name("COM7"); }, true, Comm_Err_Rename_Open},
        {"write while closed", [&] { port.Write_String("x"); }, false, Comm_Err_Not_Open},
        {"count while closed", [&] { port.Bytes_Available(); }, false, Comm_Err_Not_Open},
        {"read while closed", [&] { port.Read_Byte(); }, false, Comm_Err_Not_Open},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open) port.Open();
        // Setting errno just before the call means a Last_Error copied from errno would show EIO
        // instead of the expected 0.
        errno = EIO; // left over from an earlier call
        try {
            c.operation();
            ADD_FAILURE() << "no exception";
        } catch (const ECommError &e) {
            EXPECT_EQ(e.Error_Kind, c.kind);
            EXPECT_EQ(e.Last_Error, 0u);
        }
        // Closing after each case lets the next one start closed; closing an already closed port
        // does not throw.
        port.Close();
    }
}

// A device that opens but is no terminal: the settings cannot be read, and the port is left closed.
TEST_F(Comm_Port_Pty, A_Device_That_Is_No_Terminal_Raises_Kind_14_With_Its_Error) {
    // A regular file opens like a device but reading its terminal settings fails with ENOTTY,
    // which is reported as Comm_Err_Get_State.
    Temp_Dir dir;
    Write_File(dir.Path("plain"), {'x'});
    port.Set_Port_Name(dir.Path("plain"));
    try {
        port.Open();
        ADD_FAILURE() << "Open succeeded";
    } catch (const ECommError &e) {
        EXPECT_EQ(e.Error_Kind, Comm_Err_Get_State);
        EXPECT_EQ(e.Last_Error, static_cast<uint32_t>(ENOTTY));
    }
    EXPECT_FALSE(port.Is_Open);
    port.Set_Port_Name(slave_path);
    EXPECT_NO_THROW(port.Open()) << "the failed open left nothing behind";
}

TEST_F(Comm_Port_Pty, Transfers_On_A_Closed_Port_Raise_Kind_7) {
    // The same three checks run on a port never opened and on one opened and closed again, since
    // Close must leave the port as a fresh one is.
    auto check_all = [&] {
        EXPECT_EQ(Kind_Of([&] { port.Write_String("x"); }), Comm_Err_Not_Open);
        EXPECT_EQ(Kind_Of([&] { port.Bytes_Available(); }), Comm_Err_Not_Open);
        EXPECT_EQ(Kind_Of([&] { port.Read_Byte(); }), Comm_Err_Not_Open);
    };
    {
        SCOPED_TRACE("never opened");
        check_all();
    }
    port.Open();
    port.Close();
    {
        SCOPED_TRACE("closed after use");
        check_all();
    }
}

TEST_F(Comm_Port_Pty, Written_Line_Arrives_Unchanged_At_The_Other_End) {
    port.Open();
    // Zero-initialised so the fields not copied into are empty strings.
    TDC9_Event e{};
    std::strcpy(e.Receiver_Nr, "1");
    std::strcpy(e.Line_Nr, "2");
    std::strcpy(e.Account, "1234");
    std::strcpy(e.Event_Code, "1401");
    std::strcpy(e.Group, "01");
    std::strcpy(e.Zone, "015");
    char line[MLR2_Line_Size];
    Format_MLR2_Line(line, e);
    port.Write_String(line);
    // The formatted line must reach the peer byte for byte: 23 bytes including the trailing \x14.
    EXPECT_EQ(Read_Master(23), std::string("501002 181234E40101015\x14"));

    // No output translation: LF stays LF, CR stays CR, XOFF goes out as data.
    port.Write_String("A\nB\r\x13\x14");
    EXPECT_EQ(Read_Master(6), std::string("A\nB\r\x13\x14"));

    port.Write_String(""); // one write of nothing
    // The "Z" arriving alone shows the empty write neither failed nor put anything on the line.
    port.Write_String("Z");
    EXPECT_EQ(Read_Master(1), "Z");
}

TEST_F(Comm_Port_Pty, Bytes_From_The_Other_End_Are_Counted_And_Read_One_By_One) {
    port.Open();
    EXPECT_EQ(port.Bytes_Available(), 0u);
    // The explicit length keeps the embedded \x00 and the bytes after it in the string.
    const std::string sent("\x06\x15\r\n\x00\x13\x11\x03", 8);
    Send_From_Master(sent);
    // Delivery through the pseudo-terminal is not instant, so the count is polled until all eight
    // bytes are there.
    ASSERT_TRUE(Wait_Until([&] { return port.Bytes_Available() == sent.size(); }));
    std::string got;
    while (port.Bytes_Available() > 0) got += static_cast<char>(port.Read_Byte());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(port.Bytes_Available(), 0u);
}

// The failing call notes its error for the main thread, which closes the port: the first one
// counts, and neither a closed port nor a new opening carries it on.
TEST_F(Comm_Port_Pty, Write_After_The_Peer_Hung_Up_Raises_Kind_9_And_Is_Noted_Until_The_Port_Closes) {
    port.Open();
    EXPECT_EQ(0, port.Io_Failure());
    // A first write that succeeds shows no failure is noted before the hang-up.
    EXPECT_EQ(0u, Kind_Of([&] { port.Write_String("x"); }));
    // Closing the master hangs up the terminal; setting master to -1 keeps TearDown from closing
    // it again.
    close(master);
    master = -1;
    EXPECT_EQ(Kind_Of([&] { port.Write_String("lost"); }), Comm_Err_Write);
    // A failed write raises Comm_Err_Write but does not close the port; the error is kept in
    // Io_Failure until Close clears it.
    EXPECT_TRUE(port.Is_Open);
    EXPECT_EQ(EIO, port.Io_Failure());
    EXPECT_NO_THROW(port.Close());
    EXPECT_EQ(0, port.Io_Failure());
    EXPECT_EQ(Kind_Of([&] { port.Write_String("x"); }), Comm_Err_Not_Open);
    EXPECT_EQ(0, port.Io_Failure()) << "a closed port is no failure";
}

// The workers of the automation output use the port while the main thread closes it: they
// must see kind 7 afterwards, never a failure on a descriptor that is gone or reused.
TEST_F(Comm_Port_Pty, Close_While_Workers_Write_And_Read_Waits_For_Them) {
    port.Open();
    std::atomic<uint32_t> writer_kind{0}, reader_kind{0};
    std::atomic<size_t> written{0};
    // The writer and the reader loop until a call throws, and the kind that ended each loop is
    // recorded for the checks at the end.
    std::thread writer([&] {
        try {
            for (;;) {
                port.Write_String("501002 181234E40101015\x14");
                ++written;
            }
        } catch (const ECommError &e) {
            writer_kind = e.Error_Kind;
        }
    });
    std::thread reader([&] {
        try {
            for (;;) {
                while (port.Bytes_Available() > 0) port.Read_Byte();
                std::this_thread::sleep_for(1ms);
            }
        } catch (const ECommError &e) {
            reader_kind = e.Error_Kind;
        }
    });
    std::atomic<bool> drain{true};
    // The peer drains the master so the writer's output does not fill the terminal and block it,
    // and answers each pass with one byte so the reader has something to read.
    std::thread peer([&] {
        char buf[4096];
        while (drain) {
            if (read(master, buf, sizeof buf) <= 0) std::this_thread::sleep_for(1ms);
            ssize_t ignored = write(master, "\x06", 1);
            (void)ignored;
        }
    });
    // More than 50 writes means Close lands while both workers are busy.
    EXPECT_TRUE(Wait_Until([&] { return written > 50; }));
    port.Close();
    writer.join();
    reader.join();
    // The peer is stopped only after both workers have joined, so the writer never blocks on a
    // full buffer while Close waits for it.
    drain = false;
    peer.join();
    EXPECT_EQ(writer_kind, Comm_Err_Not_Open);
    EXPECT_EQ(reader_kind, Comm_Err_Not_Open);
}

TEST(Comm_Device_Path, Windows_Names_Map_To_Linux_Devices) {
    struct stat st;
    // A real /dev/COM3 link would take precedence over the ttyS mapping, so the mapped names are
    // checked only where no such link exists.
    if (stat("/dev/COM3", &st) != 0) {
        EXPECT_EQ(Comm_Device_Path("\\\\.\\COM3"), "/dev/ttyS2");
        EXPECT_EQ(Comm_Device_Path("com3"), "/dev/ttyS2");
    }
    if (stat("/dev/COM1", &st) != 0) {
        EXPECT_EQ(Comm_Device_Path("COM1"), "/dev/ttyS0");
    }
    // A path that already names a device passes through unchanged.
    EXPECT_EQ(Comm_Device_Path("/dev/pts/7"), "/dev/pts/7");
    // Each of these names maps to an empty path.
    for (const char *bad : {"", "\\\\.\\", "COM", "COM0", "COM1x", "LPT1", "../COM1", "\\\\.\\ttyS0"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Comm_Device_Path(bad), "");
    }
}

// "\\.\COMn" reaches a device linked as COMn in the link folder (/dev/ in a real run).
TEST_F(Comm_Port_Pty, Com_Name_Opens_The_Linked_Device) {
    Temp_Dir links;
    const std::string link = links.Path("COM42");
    ASSERT_EQ(0, symlink(slave_path.c_str(), link.c_str())) << std::strerror(errno);
    // Pointing the link folder at the temporary directory makes the COM42 link count as that
    // folder's device; the default is restored at the end for later tests.
    Comm_Device_Folder = links.Path("");
    EXPECT_EQ(Comm_Device_Path("\\\\.\\COM42"), link);
    port.Set_Port_Name("\\\\.\\COM42");
    EXPECT_NO_THROW(port.Open());
    // The write is attempted only if Open succeeded, so a failed Open is reported once and the
    // test does not stop on a second exception.
    if (port.Is_Open) {
        port.Write_String("1\x14");
        EXPECT_EQ(Read_Master(2), "1\x14");
    }
    port.Close();
    Comm_Device_Folder = "/dev/";
}

} // namespace

// The open that leaves the look at other programs' descriptors to a thread of its own: the
// caller asks again until it ends. Meanwhile the device is held, so that nothing takes it between
// the look and the open.
TEST_F(Comm_Port_Pty, Try_Open_Holds_The_Device_While_Its_Holders_Are_Looked_For) {
    // The gate lives for the whole test; Started counts looks begun, and Open lets them finish.
    Scan_Gate gate;
    port.Set_Baud_Rate(19200);
    // The first Try_Open only starts the look and reports not open yet.
    EXPECT_FALSE(port.Try_Open());
    ASSERT_TRUE(Wait_Until([&] { return gate.Started() == 1; }, 30000));
    EXPECT_FALSE(port.Try_Open()) << "the look still runs";
    EXPECT_FALSE(port.Is_Open);
    TCommPort other;
    other.Set_Port_Name(slave_path);
    // While the look runs, another port on the same device is refused.
    EXPECT_EQ(Comm_Err_Open, Kind_Of([&] { other.Open(); })) << "held meanwhile";
    gate.Open();
    // Try_Open is asked again until it reports the port open.
    ASSERT_TRUE(Wait_Until([&] { return port.Try_Open(); }, 30000));
    EXPECT_TRUE(port.Is_Open);
    const termios line = Line();
    // The rate set before the attempt is on the line once the polled open completes.
    EXPECT_EQ(B19200, cfgetospeed(&line));
    EXPECT_EQ(1, gate.Started()) << "one look per open";
}

TEST_F(Comm_Port_Pty, Try_Open_Fails_As_Open_Does_And_Lets_The_Device_Go) {
    // Another program on the device, without its master side (a terminal program, not its maker).
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    pid_t child = -1;
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    // posix_spawnp finds sleep on PATH; 60 seconds outlasts the attempt, and the child is killed
    // explicitly afterwards.
    ASSERT_EQ(0, posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);

    uint32_t kind = 0, error = 0;
    // The lambda also returns true when Try_Open throws, capturing kind and error, so polling
    // stops at the first outcome either way.
    ASSERT_TRUE(Wait_Until([&] {
        try {
            return port.Try_Open();
        } catch (const ECommError &e) {
            kind = e.Error_Kind;
            error = e.Last_Error;
            return true;
        }
    }, 30000));
    EXPECT_EQ(Comm_Err_Open, kind);
    EXPECT_EQ(static_cast<uint32_t>(EBUSY), error);
    EXPECT_FALSE(port.Is_Open);
    // Killing and reaping the child releases its hold on the slave before the port tries again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_NO_THROW(port.Open()) << "the failed attempt kept nothing";
    port.Close();

    // A name without a device fails at once; a new name drops the attempt on the old one, and so
    // does Cancel_Open.
    port.Set_Port_Name("/nonexistent/tty");
    // A path with no device fails on the first call, without waiting for a look.
    EXPECT_EQ(Comm_Err_Open, Kind_Of([&] { port.Try_Open(); }));
    port.Set_Port_Name(slave_path);
    TCommPort other;
    other.Set_Port_Name(slave_path);
    // This gate is never opened, so the looks started below stay pending and Try_Open keeps
    // reporting not open.
    const Scan_Gate gate;
    EXPECT_FALSE(port.Try_Open());
    port.Set_Port_Name("/nonexistent/tty");
    EXPECT_EQ(Comm_Err_Open, Kind_Of([&] { port.Try_Open(); }));
    // A kind of 0 means other opened the device, so the pending attempt on the old name no longer
    // holds it.
    EXPECT_EQ(0u, Kind_Of([&] { other.Open(); })) << "the device of the old name is let go";
    other.Close();
    port.Set_Port_Name(slave_path);
    EXPECT_FALSE(port.Try_Open());
    // Cancel_Open drops the pending attempt in the same way a new name does.
    port.Cancel_Open();
    EXPECT_EQ(0u, Kind_Of([&] { other.Open(); })) << "Cancel_Open lets it go";
}
