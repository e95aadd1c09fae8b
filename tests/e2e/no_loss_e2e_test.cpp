// No acknowledged alarm is lost: the program killed under load keeps in korvel.dat every frame
// it acknowledged and has not forwarded yet, and its restart forwards them; with few descriptors
// left it keeps storing and answering.
#include "e2e_support.h"

#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <sys/socket.h>

#include "automation/mlr2_format.h"
#include "dc09_frame.h"

namespace {

using namespace e2e;

// A transmitter's connection, blocking.
class Link {
public:
    explicit Link(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Close();
    }
    ~Link() { Close(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool Open() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Send(const std::string &bytes) {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Takes what has arrived; false once the receiver closed the connection.
    bool Take() {
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buf, static_cast<size_t>(n));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    // The next whole reply (up to its CR), if one is there.
    bool Next_Reply(std::string &reply) {
        size_t cr = received_.find('\r');
        if (cr == std::string::npos) return false;
        reply = received_.substr(0, cr + 1);
        received_.erase(0, cr + 1);
        return true;
    }
    // Waits for a reply: "closed" when the receiver closed the connection first, "" at the deadline.
    std::string Wait_Reply(int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string reply;
        while (!Next_Reply(reply)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && !Take()) return "closed";
            if (std::chrono::steady_clock::now() > end) return "";
        }
        return reply;
    }

private:
    int fd_ = -1;
    std::string received_;
};

// A frame whose account and zone say which one it is, and the MLR2 line it becomes.
dc09::TFrame_Options Keyed_Frame(unsigned key) {
    char account[8], zone[8];
    std::snprintf(account, sizeof account, "%04X", (key >> 12) & 0xFFFF);
    std::snprintf(zone, sizeof zone, "%03X", key & 0xFFF);
    dc09::TFrame_Options f;
    f.account = account;
    f.zone = zone;
    return f;
}
std::string Line_Of(const dc09::TFrame_Options &f) { return "501001 18" + f.account + "E40101" + f.zone; }

// Transmitters on their own thread: each connection sends its next frame (a key of its own)
// a millisecond after the last one was answered, until frame_limit frames are out or the
// receiver goes away. Collects the MLR2 lines of the frames answered "ACK".
class Load {
public:
    Load(int port, int connections, unsigned first_key, unsigned frame_limit) {
        thread_ = std::thread([=, this] { Run(port, connections, first_key, frame_limit); });
    }
    ~Load() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<std::string> &Acked() const { return acked_; } // after Stop

private:
    void Run(int port, int connections, unsigned key, unsigned frame_limit) {
        struct Conn {
            std::unique_ptr<Link> link;
            std::string waiting; // line of the frame sent, empty when idle
            std::chrono::steady_clock::time_point next;
        };
        std::vector<Conn> conns;
        for (int i = 0; i < connections; ++i) conns.push_back({std::make_unique<Link>(port), "", {}});
        const unsigned last_key = key + frame_limit;
        while (!stop_) {
            bool any = false;
            const auto now = std::chrono::steady_clock::now();
            for (Conn &c : conns) {
                if (!c.link->Open()) continue;
                any = true;
                if (c.waiting.empty() && key < last_key && now >= c.next) {
                    dc09::TFrame_Options f = Keyed_Frame(key);
                    if (c.link->Send(dc09::Build_Frame(f, key % 10000))) c.waiting = Line_Of(f);
                    ++key;
                }
                if (!c.link->Take()) c.link->Close();
                std::string reply;
                if (!c.waiting.empty() && c.link->Next_Reply(reply)) {
                    if (dc09::Check_Reply(reply, 0, {}).id == "ACK") acked_.push_back(c.waiting);
                    c.waiting.clear();
                    c.next = now + 1ms;
                }
            }
            if (!any) break;
            std::this_thread::sleep_for(100us);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::string> acked_;
    std::thread thread_;
};

class No_Loss_E2E : public Korvel_E2E {
protected:
    // The MLR2 lines of the event records in korvel.dat that are stored (status 1 or 7).
    std::set<std::string> Disk_Lines() {
        std::ifstream f(settings_ + "korvel.dat", std::ios::binary);
        std::vector<char> image((std::istreambuf_iterator<char>(f)), {});
        std::set<std::string> lines;
        if (image.size() != Event_Block_Image_Size) return lines;
        for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
            TDC9_Event e;
            std::memcpy(&e, image.data() + Event_Slot_File_Offset(i), sizeof e);
            if (!(e.Status & Evt_Stored) || Field_Text(e.Event_Code) == "NULL") continue;
            char line[MLR2_Line_Size];
            Format_MLR2_Line(line, e);
            std::string text(line);
            lines.insert(text.substr(0, text.size() - 1)); // without its DC4
        }
        return lines;
    }
    // The lines the automation peer received.
    std::set<std::string> Forwarded() {
        std::set<std::string> lines;
        for (const std::string &l : peer_->Lines()) {
            size_t sp = l.find(' ');
            if (sp != std::string::npos) lines.insert(l.substr(sp + 1));
        }
        return lines;
    }
    // Every acknowledged line was forwarded or is in korvel.dat; the lines only on disk.
    std::set<std::string> Check_Kept(const std::set<std::string> &acked, const char *when) {
        const std::set<std::string> disk = Disk_Lines();
        const std::set<std::string> forwarded = Forwarded();
        std::set<std::string> waiting;
        size_t lost = 0;
        for (const std::string &line : acked) {
            if (forwarded.count(line)) continue;
            if (disk.count(line)) waiting.insert(line);
            else if (++lost <= 5) ADD_FAILURE() << when << ": acknowledged, neither forwarded nor stored: " << line;
        }
        EXPECT_EQ(0u, lost) << when << ", of " << acked.size() << " acknowledged";
        return waiting;
    }

    // Rounds of load, each ended by SIGKILL at a random moment, each followed by a restart.
    void Kill_Under_Load(const std::vector<std::string> &peer_options, bool slow) {
        const int out_port = Free_Tcp_Port();
        Write_Settings(Mon_Port_TCP, TCP_Server, static_cast<uint32_t>(out_port), "", 0); // no heartbeat
        Start_Korvel();
        Wait_For_Receiver();
        std::vector<std::string> peer_args{"--connect", "127.0.0.1:" + std::to_string(out_port)};
        peer_args.insert(peer_args.end(), peer_options.begin(), peer_options.end());
        Start_Peer(peer_args);

        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::set<std::string> acked;
        // Three rounds of at most 1200 frames stay below the ring's 4096 slots, so no record is
        // overwritten before the slow peer could have it.
        constexpr unsigned Frames_Per_Round = 1200;
        for (unsigned round = 0; round < 3; ++round) {
            Load load(rx_port_, 4, round * Frames_Per_Round, Frames_Per_Round);
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 500));
            EXPECT_EQ(128 + SIGKILL, korvel_->Stop(SIGKILL));
            load.Stop();
            EXPECT_FALSE(load.Acked().empty());
            acked.insert(load.Acked().begin(), load.Acked().end());
            std::set<std::string> waiting = Check_Kept(acked, "killed");

            Start_Korvel();
            Wait_For_Receiver();
            waiting = Check_Kept(acked, "restarted");
            if (waiting.empty()) continue;
            // The restart forwards what was waiting: all of it to the fast peer, the first to the slow.
            EXPECT_TRUE(Wait_For([&] {
                const std::set<std::string> forwarded = Forwarded();
                size_t done = 0;
                for (const std::string &line : waiting) done += forwarded.count(line);
                return slow ? done > 0 : done == waiting.size();
            })) << waiting.size() << " waiting after the restart";
        }
    }
};

TEST_F(No_Loss_E2E, Killed_Under_Load_With_A_Fast_Automation_Peer) { Kill_Under_Load({}, false); }

TEST_F(No_Loss_E2E, Killed_Under_Load_With_A_Slow_Automation_Peer) { Kill_Under_Load({"--delay", "200"}, true); }

// With few descriptors the receiver closes a connection it cannot keep at once, and the ones it
// keeps are still answered: korvel.dat can be opened for every accepted frame.
TEST_F(No_Loss_E2E, Descriptor_Reserve_Keeps_The_Receiver_Storing_And_Answering) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 0);
    constexpr rlim_t Soft = 80, Hard = 200;
    Start_Korvel(rlimit{Soft, Hard}); // the program raises its soft limit to the hard one
    Wait_For_Receiver();

    // Each transmitter whose frame was acknowledged holds its connection for the connection
    // time-out (30 s): more are opened until the receiver closes a new one at once.
    std::vector<std::unique_ptr<Link>> held;
    bool refused = false;
    for (unsigned i = 0; i < Hard && !refused; ++i) {
        auto link = std::make_unique<Link>(rx_port_);
        ASSERT_TRUE(link->Open());
        // Closed before the frame could go out: refused as well.
        const std::string reply =
            link->Send(dc09::Build_Frame(Keyed_Frame(i), 1)) ? link->Wait_Reply(Progress_Deadline_Ms) : std::string("closed");
        ASSERT_NE("", reply) << "connection " << i << ": neither answered nor closed";
        if (reply == "closed") refused = true;
        else held.push_back(std::move(link));
    }
    ASSERT_TRUE(refused);
    EXPECT_GT(held.size(), Soft);          // beyond what the soft limit at start would allow
    EXPECT_LE(held.size(), Hard - 64);     // the reserve stays free

    // The connections it holds are still answered, and what they bring is stored.
    for (size_t k : {size_t{0}, held.size() - 1}) {
        dc09::TFrame_Options f;
        f.account = k == 0 ? "FFF0" : "FFF1";
        ASSERT_TRUE(held[k]->Send(dc09::Build_Frame(f, 2)));
        EXPECT_EQ("ACK", dc09::Check_Reply(held[k]->Wait_Reply(Progress_Deadline_Ms), 0, {}).id);
        EXPECT_EQ(Evt_Stored, Disk_Status_Of(f.account));
    }
    held.clear();
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    std::vector<std::string> log = Log_Lines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(std::string::npos, log.back().find("Program closed"));
}

} // namespace
