// The built program between a DC-09 transmitter (dc09-send) and the automation software
// (automation-peer): a frame goes in, its MLR2 line comes out and is acknowledged, in each of
// the three output modes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/records.h"
#include "common/free_port.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "automation/output_link.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Wait_For(const std::function<bool()> &cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A child process; its standard output is collected line by line.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        reader_ = std::thread([this] {
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = read(out_, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
        });
    }
    ~Child() {
        Stop(SIGKILL);
        if (reader_.joinable()) reader_.join();
        close(out_);
    }
    // Sends sig and waits; the exit status (-1 when it did not end in 10 s).
    int Stop(int sig) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        for (int i = 0; i < 500; ++i) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // Lines printed by automation-peer: "SECONDS.MICROS TEXT" -> TEXT.
    size_t Count_Text(const std::string &text) {
        size_t n = 0;
        for (const auto &l : Lines()) {
            size_t sp = l.find(' ');
            n += sp != std::string::npos && l.substr(sp + 1) == text;
        }
        return n;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class Automation_E2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "korvel_e2e_XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
        fs::create_directories(root_ + "/data/Ravex Korvel");
        fs::create_directories(root_ + "/run");
        fs::permissions(root_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
        settings_ = root_ + "/data/Ravex Korvel/";
        rx_port_ = Free_Tcp_Port();
    }
    void TearDown() override {
        korvel_.reset();
        peer_.reset();
        if (socat_) socat_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void Write_Settings(uint8_t mode, uint8_t role, uint32_t mon_port, const std::string &com = "") {
        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.DC9_Port_Enable = 1;
        s.DC9_Port = static_cast<uint32_t>(rx_port_);
        s.Mon_Port_Mode = mode;
        s.Mon_TCP_Role = role;
        s.Mon_Port = mon_port;
        s.Test_Heartbeat_Period = 1;
        Store_COM_Nr(s.COM_Nr, com);
        ASSERT_TRUE(Save_Settings_File(settings_ + "korvel.cfg", s));
    }

    std::vector<std::string> Env() const {
        return {"XDG_DATA_HOME=" + root_ + "/data", "XDG_RUNTIME_DIR=" + root_ + "/run", "QT_QPA_PLATFORM=offscreen"};
    }
    void Start_Korvel() { korvel_ = std::make_unique<Child>(std::vector<std::string>{KORVEL_EXE}, Env()); }
    void Start_Peer(const std::vector<std::string> &args) {
        std::vector<std::string> argv{std::string(KORVEL_TOOLS_DIR) + "/automation-peer/automation-peer"};
        argv.insert(argv.end(), args.begin(), args.end());
        peer_ = std::make_unique<Child>(argv, std::vector<std::string>{});
    }

    // Runs dc09-send; true when the receiver acknowledged the frame.
    bool Send_Frame(const std::vector<std::string> &args) {
        std::string cmd = std::string(KORVEL_TOOLS_DIR) + "/dc09-send/dc09-send --quiet --timeout 2000 --port " +
                          std::to_string(rx_port_);
        for (const auto &a : args) cmd += " " + a;
        cmd += " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    // The receiver answers: link tests only, which are stored but never forwarded.
    void Wait_For_Receiver() {
        ASSERT_TRUE(Wait_For([&] { return Send_Frame({"--null"}); }, 20000)) << "receiver port did not open";
    }

    // The status byte of the record of account in korvel.dat (0 when there is none).
    uint8_t Disk_Status_Of(const std::string &account) {
        std::ifstream f(settings_ + "korvel.dat", std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        if (image.size() != Event_Block_Image_Size) return 0;
        for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
            TDC9_Event e;
            std::memcpy(&e, image.data() + Event_Slot_File_Offset(i), sizeof e);
            if (Field_Text(e.Account) == account && Field_Text(e.Event_Code) != "NULL") return e.Status;
        }
        return 0;
    }

    std::vector<std::string> Log_Lines() {
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        std::ifstream f(Log_File_Name_For(settings_, t.tm_year + 1900, t.tm_mon + 1), std::ios::binary);
        std::vector<std::string> lines;
        std::string l;
        while (std::getline(f, l)) lines.push_back(l);
        return lines;
    }
    int Log_Count(const std::string &text) {
        int n = 0;
        for (const auto &l : Log_Lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    // A frame from the transmitter reaches the peer as its MLR2 line, and its ACK makes it 7 on
    // disk; heartbeats follow each second; the program ends cleanly.
    void Carry_An_Alarm(int link_wait_ms) {
        ASSERT_TRUE(Send_Frame({"--account", "4321", "--event", "401", "--group", "01", "--zone", "015"}));
        const std::string line = "501001 184321E40101015";
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(line) == 1; }, link_wait_ms)) << "no MLR2 line at the peer";
        EXPECT_TRUE(Wait_For([&] { return Disk_Status_Of("4321") == 7; }, 5000));
        const std::string heartbeat = "101000           @    ";
        EXPECT_TRUE(Wait_For([&] { return peer_->Count_Text(heartbeat) >= 2; }, 10000));
        EXPECT_EQ(1u, peer_->Count_Text(line)); // acknowledged once, sent once
        EXPECT_EQ(1, Log_Count("Connection with automation software established."));
        EXPECT_EQ(0, korvel_->Stop(SIGTERM));
        std::vector<std::string> log = Log_Lines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(std::string::npos, log.back().find("Program closed"));
    }

    std::string root_, settings_;
    int rx_port_ = 0;
    std::unique_ptr<Child> korvel_, peer_, socat_;
};

TEST_F(Automation_E2E, Tcp_Server) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port));
    Start_Korvel();
    Wait_For_Receiver();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    Carry_An_Alarm(10000);
}

// The client takes the link up 30 output ticks after its connection attempt.
TEST_F(Automation_E2E, Tcp_Client) {
    Start_Peer({"--listen", "0"});
    ASSERT_TRUE(Wait_For([&] { return !peer_->Lines().empty(); }, 5000));
    const std::string first = peer_->Lines()[0];
    ASSERT_EQ(0u, first.rfind("listening ", 0));
    Write_Settings(Mon_Port_TCP, TCP_Client, static_cast<uint32_t>(std::stoi(first.substr(10))));
    Start_Korvel();
    Wait_For_Receiver();
    Carry_An_Alarm(45000);
}

// A virtual pair made by socat: /dev/COMnn for the program, a plain path for the peer. Needs a
// writable /dev (as in CI); skipped elsewhere.
TEST_F(Automation_E2E, Serial) {
    std::string com, link;
    for (int n = 10; n < 100 && com.empty(); ++n) {
        std::string candidate = "/dev/COM" + std::to_string(n);
        // Claimed with a placeholder link, replaced by socat's.
        if (symlink("/nonexistent", candidate.c_str()) == 0) {
            com = "COM" + std::to_string(n);
            link = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (com.empty()) GTEST_SKIP() << "cannot make a /dev/COMnn link";
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } remove_link{link};
    const std::string korvel_side = root_ + "/korvel_tty";
    const std::string peer_side = root_ + "/peer_tty";
    socat_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/socat", "pty,link=" + korvel_side + ",raw,echo=0",
                                 "pty,link=" + peer_side + ",raw,echo=0"},
        std::vector<std::string>{});
    ASSERT_TRUE(Wait_For([&] { struct stat st; return stat(korvel_side.c_str(), &st) == 0 && stat(peer_side.c_str(), &st) == 0; }, 5000));
    // The claimed name is pointed at socat's side in one step, so no other test can take it.
    const std::string staged = link + ".new";
    ASSERT_EQ(0, symlink(korvel_side.c_str(), staged.c_str()));
    ASSERT_EQ(0, rename(staged.c_str(), link.c_str()));
    Start_Peer({"--serial", peer_side});
    Write_Settings(Mon_Port_Serial, TCP_Server, 0, com);
    Start_Korvel();
    Wait_For_Receiver();
    Carry_An_Alarm(10000);
    korvel_.reset();
    socat_->Stop(SIGTERM);
}

// An account silent past its ping time-out is reported to the automation software ("1350"), its
// time-out is on disk with the pending report, and its next message sends the restore ("3350").
TEST_F(Automation_E2E, Silent_Account_Time_Out_And_Restore_Reports) {
    const int out_port = Free_Tcp_Port();
    Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port));
    std::vector<char> objects(Object_Table_Image_Size, 0);
    TDC9_Object o{};
    o.Rx_Time = time(nullptr);
    std::strcpy(o.Account, "4321");
    std::strcpy(o.Receiver_Nr, "1");
    std::strcpy(o.Line_Nr, "1");
    std::strcpy(o.Event_Code, "1401");
    o.Signal_Level = 255;
    o.Ping_Timeout_Min = 1; // the shortest time-out: 60 s from the start
    std::memcpy(objects.data(), &o, sizeof o);
    {
        std::ofstream f(settings_ + "latevn.dat", std::ios::binary);
        f.write(objects.data(), static_cast<std::streamsize>(objects.size()));
    }
    Start_Korvel();
    Wait_For_Receiver();
    Start_Peer({"--connect", "127.0.0.1:" + std::to_string(out_port)});
    auto lines_with = [&](const std::string &text) {
        size_t n = 0;
        for (const auto &l : peer_->Lines()) n += l.find(text) != std::string::npos;
        return n;
    };
    const std::string time_out = " 184321E35001000", restore = " 184321R35001000";
    ASSERT_TRUE(Wait_For([&] { return lines_with(time_out) >= 1; }, 120000)) << "no time-out report";
    auto disk_flags = [&] {
        std::ifstream f(settings_ + "latevn.dat", std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        return image.size() == Object_Table_Image_Size ? static_cast<uint8_t>(image[offsetof(TDC9_Object, Flags)]) : 0;
    };
    EXPECT_EQ(Obj_Ping_Lost | Obj_Report_Pending, disk_flags());
    EXPECT_EQ(0u, lines_with(restore));

    ASSERT_TRUE(Send_Frame({"--account", "4321", "--event", "602", "--zone", "000"}));
    EXPECT_TRUE(Wait_For([&] { return lines_with(restore) >= 1; }, 10000)) << "no restore report";
    EXPECT_EQ(1u, lines_with(time_out));
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
}

} // namespace
