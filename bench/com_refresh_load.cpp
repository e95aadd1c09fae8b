// The receiver's answers while the COM port list is refreshed on a machine with thousands of
// processes: the program's windows in this process (offscreen unless a display is given), its
// receiver port driven by dc09-send on one connection (each frame sent when the answer to the
// one before has come), the list refreshed every 200 ms meanwhile as showing the tab does. The
// refresh looks through /proc for other programs on each port; with the look on the main thread
// every refresh held the answers for its whole length. Target: the worst ACK round trip during
// the refreshes under 50 ms with 3,000 processes.
// Usage: com_refresh_load [processes, default 3000] [seconds, default 20] [ports, default 4]
#include <QApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/version.h"
#include "program/program.h"
#include "app/stores.h"
#include "automation/com_ports.h"
#include "automation/comm_port.h"
#include "common/free_port.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "windows/forms.h"

namespace {

// Runs a command and returns its output.
std::string Run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

double Value_Of(const std::string &out, const std::string &name) {
    const size_t at = out.find(name + "=");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + name.size() + 1);
}

void On_Main_Thread(const std::function<void()> &fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

// Sleeping processes, each holding files of its own besides its standard descriptors, as the
// processes of a busy server do.
std::vector<pid_t> Start_Sleepers(int count, const std::string &folder) {
    std::vector<pid_t> pids;
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(folder + "/held" + std::to_string(i));
        std::fclose(std::fopen(files.back().c_str(), "w"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < 5; ++i) posix_spawn_file_actions_addopen(&actions, 3 + i, files[static_cast<size_t>(i)].c_str(), O_RDONLY, 0);
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("3600"), nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0) break;
        pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pids;
}

} // namespace

int main(int argc, char **argv) {
    const int processes = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int ports = argc > 3 ? std::atoi(argv[3]) : 4;
    setenv("TZ", ":/etc/localtime", 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "korvel_com_XXXXXX").string();
    const std::string root = mkdtemp(tmpl.data());
    fs::create_directories(root + "/data/Ravex Korvel");
    fs::create_directories(root + "/run");
    fs::create_directories(root + "/dev");
    fs::create_directories(root + "/lock");
    fs::permissions(root + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);

    // Free ports for the list to probe: pseudo-terminals linked as COM1, COM2, ...
    Comm_Device_Folder = root + "/dev/";
    Comm_Lock_Folder = root + "/lock/";
    std::vector<int> pty_fds;
    for (int i = 1; i <= ports; ++i) {
        int master = -1, slave = -1;
        char path[256];
        if (openpty(&master, &slave, path, nullptr, nullptr) != 0) break;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        symlink(path, (Comm_Device_Folder + "COM" + std::to_string(i)).c_str());
        pty_fds.push_back(master);
        pty_fds.push_back(slave);
    }

    std::printf("starting %d sleeping processes...\n", processes);
    std::fflush(stdout);
    const std::vector<pid_t> sleepers = Start_Sleepers(processes, root);
    int in_proc = 0;
    for (const auto &e : fs::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++in_proc;

    // One list made on this thread, as the main thread made it before: the length of the look.
    std::vector<double> list_ms;
    for (int i = 0; i < 5; ++i) {
        char com_nr[6] = "COM1";
        const auto t0 = std::chrono::steady_clock::now();
        const TCom_Port_List list = Com_Free_Port_List(com_nr);
        list_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (i == 0) std::printf("ports listed: %zu\n", list.Names.size());
    }
    std::sort(list_ms.begin(), list_ms.end());

    const int port = Free_Tcp_Port();
    TReceiver_Settings s;
    Set_Default_Settings(s);
    s.DC9_Port_Enable = 1;
    s.DC9_Port = static_cast<uint32_t>(port);
    std::memcpy(s.COM_Nr, "COM1", 5); // the list then changes no setting
    Save_Settings_File(root + "/data/Ravex Korvel/korvel.cfg", s);

    platform::TApplication app(argc, argv);
    platform::Set_Application_Title(Application_Title);
    QApplication::setQuitOnLastWindowClosed(false);
    // Nobody is there to answer a question; the settings are not to be saved.
    platform::Set_Message_Responder([](const platform::TMsg_Request &) { return platform::IDNO; });
    Create_Program_Windows();

    const std::string send = std::string(KORVEL_TOOLS_DIR) + "/dc09-send/dc09-send --port " + std::to_string(port);
    double worst_us = 0, worst_p99 = 0;
    long frames = 0, answered = 0;
    std::atomic<int> refreshes{0};
    std::thread driver([&] {
        for (int i = 0; i < 100 && system((send + " --quiet >/dev/null 2>&1").c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<bool> stop{false};
        std::thread refresher([&] {
            while (!stop) {
                On_Main_Thread([] { Main_Form->Automation_Page->Com_Ports_Available->trigger(); });
                ++refreshes;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            const std::string out = Run(send + " --count 500 --connections 1 2>&1");
            worst_us = std::max(worst_us, Value_Of(out, "max_us"));
            worst_p99 = std::max(worst_p99, Value_Of(out, "p99_us"));
            frames += static_cast<long>(Value_Of(out, "frames"));
            answered += static_cast<long>(Value_Of(out, "answered"));
        }
        stop = true;
        refresher.join();
        On_Main_Thread([] { Main_Form->Pop_ExitClick(); });
    });
    app.exec();
    driver.join();
    Destroy_Program_Windows();

    for (pid_t pid : sleepers) kill(pid, SIGKILL);
    for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
    for (int fd : pty_fds) close(fd);
    fs::remove_all(root);

    std::printf("processes: %zu started, %d in /proc\n", sleepers.size(), in_proc);
    std::printf("one list of %d ports made on one thread: median %.1f ms, worst %.1f ms\n", ports,
                list_ms[list_ms.size() / 2], list_ms.back());
    std::printf("%d refreshes in %d s; frames %ld, answered %ld\n", refreshes.load(), seconds, frames, answered);
    std::printf("ACK round trip: worst p99 of a run %.2f ms, worst %.2f ms (target: under 50 ms)\n", worst_p99 / 1000,
                worst_us / 1000);
    return 0;
}
