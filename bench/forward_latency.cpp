// Frame-to-line latency of the receiver on an idle automation link, measured inside one
// process: this program is both the transmitter and the automation software. It connects to
// the receiver's output port (TCP server role) and answers every line with ACK at once, and
// sends one DC-09 frame at a time on the receiver port; the latency runs from just before the
// frame's send to the arrival of its MLR2 line. Frames are spaced by a random pause, so that
// they meet the output thread at every point of its cycle.
// Usage: forward_latency RX_PORT OUT_PORT COUNT [SEED]
//   -> "frames N p50_ms X p99_ms Y max_ms Z"
#include "dc09_frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect_Within(int port, std::chrono::seconds limit) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "forward_latency: cannot connect to port %d\n", port);
    std::exit(1);
}

struct TLinks {
    int rx = -1;        // transmitter's connection to the receiver port
    int out = -1;       // the automation software's connection
    std::string lines;  // bytes of the output link not yet taken as lines
    std::string reply;  // bytes of the receiver's reply not yet taken
};

// Serves both links until a line containing `mark` has arrived or the deadline passes; every
// line is answered at once. False when the deadline passed; else the marked line's arrival.
bool Wait_For_Line(TLinks &l, const std::string &mark, Clock::time_point deadline, Clock::time_point &arrived) {
    char buf[4096];
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        pollfd fds[2] = {{l.out, POLLIN, 0}, {l.rx, POLLIN, 0}};
        int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        if (poll(fds, 2, wait_ms) <= 0) continue;
        if (fds[1].revents) {
            ssize_t n = recv(l.rx, buf, sizeof buf, 0);
            if (n <= 0) {
                std::fprintf(stderr, "forward_latency: the receiver closed the transmitter's connection\n");
                std::exit(1);
            }
            l.reply.append(buf, static_cast<size_t>(n));
            if (l.reply.find("\"ACK\"") == std::string::npos && l.reply.find('\r') != std::string::npos) {
                std::fprintf(stderr, "forward_latency: frame refused: %s\n", dc09::Printable(l.reply).c_str());
                std::exit(1);
            }
            if (l.reply.find('\r') != std::string::npos) l.reply.clear();
        }
        if (fds[0].revents) {
            ssize_t n = recv(l.out, buf, sizeof buf, 0);
            const auto at = Clock::now();
            if (n <= 0) {
                std::fprintf(stderr, "forward_latency: the output link closed\n");
                std::exit(1);
            }
            l.lines.append(buf, static_cast<size_t>(n));
            bool found = false;
            size_t end;
            while ((end = l.lines.find('\x14')) != std::string::npos) {
                const char ack = 0x06;
                send(l.out, &ack, 1, MSG_NOSIGNAL);
                const std::string line = l.lines.substr(0, end);
                if (line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0)
                    found = true;
                l.lines.erase(0, end + 1);
            }
            if (found) {
                arrived = at;
                return true;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: forward_latency RX_PORT OUT_PORT COUNT [SEED]\n");
        return 2;
    }
    const int rx_port = std::atoi(argv[1]), out_port = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    std::mt19937 rng(argc == 5 ? static_cast<unsigned>(std::atol(argv[4])) : 1u);
    std::uniform_int_distribution<int> pause_us(0, 100000);

    TLinks l;
    l.out = Connect_Within(out_port, std::chrono::seconds(10));
    l.rx = Connect_Within(rx_port, std::chrono::seconds(10));
    dc09::TFrame_Options f;
    f.account = "7E57";
    auto send_frame = [&](unsigned n) {
        char zone[8];
        std::snprintf(zone, sizeof zone, "%03X", n % 0x1000);
        f.zone = zone;
        const std::string frame = dc09::Build_Frame(f, n % 10000);
        const auto at = Clock::now();
        if (send(l.rx, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
            std::fprintf(stderr, "forward_latency: send failed\n");
            std::exit(1);
        }
        // The line ends with the account, the qualifier as a letter, the event, group and zone.
        return std::make_pair(at, f.account + "E" + f.event + f.group + zone);
    };

    // The first line shows that the link is up and confirmed (the output port is set up on a
    // one-second tick); it is not counted.
    Clock::time_point arrived;
    const std::string first = send_frame(0xFFF).second;
    if (!Wait_For_Line(l, first, Clock::now() + std::chrono::seconds(15), arrived)) {
        std::fprintf(stderr, "forward_latency: no line within 15 s\n");
        return 1;
    }
    std::vector<double> ms;
    for (long i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        auto [sent, m] = send_frame(static_cast<unsigned>(i));
        if (!Wait_For_Line(l, m, sent + std::chrono::seconds(5), arrived)) {
            std::fprintf(stderr, "forward_latency: frame %ld: no line within 5 s\n", i);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * double(ms.size() - 1) + 0.5))]; };
    std::printf("frames %zu p50_ms %.2f p99_ms %.2f max_ms %.2f\n", ms.size(), pct(0.5), pct(0.99), ms.back());
    return 0;
}
