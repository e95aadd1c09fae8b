// The built program as a child process in a temporary settings folder, with the tools that
// stand in for transmitters (dc09-send) and the automation software (automation-peer).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/records.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "automation/output_link.h"
#include "common/free_port.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Conditions here look at other processes and files: a look every 20 ms is often enough.
inline bool Wait_For(const std::function<bool()> &cond, int timeout_ms = Progress_Deadline_Ms) { return Wait_Until(cond, timeout_ms, 20); }

// A child process; its standard output is collected line by line.
class Child {
public:
    // nofile: the child's descriptor limits {soft, hard}, set before it starts (0: inherited).
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, rlimit nofile = {0, 0}) {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
            if (nofile.rlim_max != 0) setrlimit(RLIMIT_NOFILE, &nofile);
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
    // Sends sig and waits; the exit status (-1 when it did not end by the progress deadline).
    int Stop(int sig) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Progress_Deadline_Ms);
        while (std::chrono::steady_clock::now() < deadline) {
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
    // Waits for the child to end by itself: its exit status, -1 when it is still running after
    // timeout_ms (it is left running).
    int Wait_Exit(int timeout_ms) {
        Wait_For([&] {
            int st;
            if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return pid_ <= 0;
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }, timeout_ms);
        return pid_ <= 0 ? status_ : -1;
    }
    // The process id while it runs (-1 once it ended).
    pid_t Pid() const { return pid_; }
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

class Korvel_E2E : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.Root();
        fs::create_directories(root_ + "/data/Ravex Korvel");
        fs::create_directories(root_ + "/run");
        fs::permissions(root_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
        settings_ = root_ + "/data/Ravex Korvel/";
        rx_port_ = Free_Tcp_Port();
    }
    // The program's command line as an ordinary user (for whom file modes count) when the test
    // runs as root: the test's files become that user's, and the program is copied beside them,
    // since the build folder may lie where that user cannot go. Else the program as built.
    std::vector<std::string> Korvel_As_User() {
        if (geteuid() != 0) return {KORVEL_EXE};
        constexpr uid_t Nobody = 65534;
        for (const auto &entry : fs::recursive_directory_iterator(root_)) lchown(entry.path().c_str(), Nobody, Nobody);
        lchown(root_.c_str(), Nobody, Nobody);
        const std::string exe = root_ + "/korvel";
        fs::copy_file(KORVEL_EXE, exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe};
    }
    void TearDown() override {
        korvel_.reset();
        peer_.reset();
        if (socat_) socat_.reset();
    }

    void Write_Settings(uint8_t mode, uint8_t role, uint32_t mon_port, const std::string &com = "",
                        uint32_t heartbeat_period = 1) {
        TReceiver_Settings s;
        Set_Default_Settings(s);
        s.DC9_Port_Enable = 1;
        s.DC9_Port = static_cast<uint32_t>(rx_port_);
        s.Mon_Port_Mode = mode;
        s.Mon_TCP_Role = role;
        s.Mon_Port = mon_port;
        s.Test_Heartbeat_Period = heartbeat_period;
        Store_COM_Nr(s.COM_Nr, com);
        ASSERT_TRUE(Save_Settings_File(settings_ + "korvel.cfg", s).Ok());
    }

    std::vector<std::string> Env() const {
        return {"XDG_DATA_HOME=" + root_ + "/data", "XDG_RUNTIME_DIR=" + root_ + "/run", "QT_QPA_PLATFORM=offscreen"};
    }
    void Start_Korvel(rlimit nofile = {0, 0}) {
        korvel_ = std::make_unique<Child>(std::vector<std::string>{KORVEL_EXE}, Env(), nofile);
    }
    void Start_Peer(const std::vector<std::string> &args) {
        std::vector<std::string> argv{std::string(KORVEL_TOOLS_DIR) + "/automation-peer/automation-peer"};
        argv.insert(argv.end(), args.begin(), args.end());
        peer_ = std::make_unique<Child>(argv, std::vector<std::string>{});
    }

    // Runs dc09-send; true when the receiver acknowledged the frame within answer_ms. A look that
    // is repeated until it holds, or that expects no answer, passes a short time.
    static constexpr int Short_Answer_Ms = 2000;
    bool Send_Frame(const std::vector<std::string> &args, int answer_ms = Progress_Deadline_Ms) {
        std::string cmd = std::string(KORVEL_TOOLS_DIR) + "/dc09-send/dc09-send --quiet --timeout " +
                          std::to_string(answer_ms) + " --port " + std::to_string(rx_port_);
        for (const auto &a : args) cmd += " " + a;
        cmd += " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    // Frames of one account, each acknowledged (and so in korvel.dat); the test stops on a frame
    // left unanswered.
    void Send_Frames(const std::string &account, int count) {
        const std::string cmd = std::string(KORVEL_TOOLS_DIR) + "/dc09-send/dc09-send --port " + std::to_string(rx_port_) +
                                " --account " + account + " --count " + std::to_string(count) + " >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }

    // The receiver answers: link tests only, which are stored but never forwarded.
    void Wait_For_Receiver() {
        ASSERT_TRUE(Wait_For([&] { return Send_Frame({"--null"}, Short_Answer_Ms); })) << "receiver port did not open";
    }

    std::string Dat() const { return settings_ + "korvel.dat"; }
    // The events in korvel.dat at the path that wait to be forwarded (link tests never do); -1
    // when no whole file is there.
    int Waiting() {
        std::ifstream f(Dat(), std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        if (image.size() != Event_Block_Image_Size) return -1;
        int waiting = 0;
        for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
            TDC9_Event e;
            std::memcpy(&e, image.data() + Event_Slot_File_Offset(i), sizeof e);
            waiting += e.Status == Evt_Stored && Field_Text(e.Event_Code) != "NULL";
        }
        return waiting;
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

    Temp_Dir dir_{"korvel_e2e"};
    std::string root_, settings_;
    int rx_port_ = 0;
    std::unique_ptr<Child> korvel_, peer_, socat_;
};

} // namespace e2e
