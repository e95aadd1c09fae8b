// The receiver's rate with the Event List shown against its rate with the list hidden: the
// program's windows in this process (offscreen unless a display is given), its receiver port
// driven by dc09-send, rounds alternating hidden and shown. With the list shown the output thread
// has it refreshed on the main thread after every pass that wrote records, so the receiver shares
// the main thread with those refreshes. Target: shown at 80 % or more of hidden.
// Usage: event_list_load [frames per round, default 20000] [connections, default 16] [rounds, default 6]
#include <QApplication>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/version.h"
#include "platform/dialogs.h"
#include "program/program.h"
#include "app/stores.h"
#include "common/free_port.h"
#include "platform/application.h"
#include "windows/forms.h"

namespace {

// Runs a command and returns the value of name=... in its output (empty when missing).
std::string Run_For(const std::string &command, const std::string &name) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    const size_t at = out.find(name + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 1;
    return out.substr(from, out.find_first_of(" \n", from) - from);
}

void On_Main_Thread(const std::function<void()> &fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

} // namespace

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 6;
    setenv("TZ", ":/etc/localtime", 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "korvel_load_XXXXXX").string();
    const std::string root = mkdtemp(tmpl.data());
    fs::create_directories(root + "/data/Ravex Korvel");
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    const int port = Free_Tcp_Port();
    TReceiver_Settings s;
    Set_Default_Settings(s);
    s.DC9_Port_Enable = 1;
    s.DC9_Port = static_cast<uint32_t>(port);
    Save_Settings_File(root + "/data/Ravex Korvel/korvel.cfg", s);

    platform::TApplication app(argc, argv);
    platform::Set_Application_Title(Application_Title);
    QApplication::setQuitOnLastWindowClosed(false);
    Create_Program_Windows();

    const std::string send = std::string(KORVEL_TOOLS_DIR) + "/dc09-send/dc09-send --port " + std::to_string(port);
    std::vector<double> hidden, shown;
    std::thread driver([&] {
        for (int i = 0; i < 100 && system((send + " --quiet >/dev/null 2>&1").c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int round = 0; round < rounds; ++round) {
            const bool show = round % 2 == 1;
            On_Main_Thread([show] { show ? Main_Form->Meniu_Events->trigger() : Form_Events->hide(); });
            const std::string fps = Run_For(send + " --count " + std::to_string(frames) + " --connections " +
                                                std::to_string(connections) + " 2>&1",
                                            "frames_per_second");
            (show ? shown : hidden).push_back(fps.empty() ? 0 : std::atof(fps.c_str()));
        }
        On_Main_Thread([] {
            std::printf("rows shown at the end: %u\n", Form_Events->Model->Row_Count() - 1);
            Main_Form->Pop_ExitClick();
        });
    });
    app.exec();
    driver.join();
    Destroy_Program_Windows();
    fs::remove_all(root);

    auto mean = [](const std::vector<double> &v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    std::printf("%d frames per round, %d connections\n", frames, connections);
    for (size_t i = 0; i < hidden.size() || i < shown.size(); ++i)
        std::printf("round pair %zu: hidden %.0f frames/s, shown %.0f frames/s\n", i + 1,
                    i < hidden.size() ? hidden[i] : 0.0, i < shown.size() ? shown[i] : 0.0);
    const double h = mean(hidden), w = mean(shown);
    std::printf("mean: hidden %.0f, shown %.0f frames/s, shown/hidden %.0f %%\n", h, w, h > 0 ? 100.0 * w / h : 0.0);
    return 0;
}
