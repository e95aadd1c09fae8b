// A load driver that keeps a DC-09 server saturated: several threads, each with its own epoll set
// over its share of the connections, polling without sleeping (epoll_wait with a zero time-out),
// each connection sending its next frame the moment the answer to its last one is complete. A
// single-threaded driver that sleeps in epoll_wait spends as long per frame as a lean server does,
// so the server waits for it and a slower server looks as fast as a quicker one; here the server's
// core is the one that is full (server_cpu, read from the kernel's run time of the server's
// threads over the measured window, says how full).
//
// Every connection first sends one frame and waits for its answer (so all are accepted before
// the clock starts); then all send, a warm-up passes uncounted, and the answers completed within
// the following window are counted and their round trips kept. After the window no new frame
// goes out and the ones on their way are awaited. The frames are built before the start, from
// the same code as dc09-send's, and cycle over 100 sequence numbers.
//
// Usage: dc09_drive --port PORT [--connections C (16)] [--threads T (3)] [--cores LIST]
//                   [--seconds S (2)] [--warmup S (0.5)] [--aes BITS --key HEX] [--account A]
//                   [--server-pid PID]
//   -> one line "frames=N seconds=S frames_per_second=F p50_us=.. p99_us=.. max_us=..
//      connections=C threads=T server_cpu=X errors=E bad=B"
//   server_cpu: the server's run time over the window / the window (1.00 = one core full);
//   -1 without --server-pid. Exit status 1 when any answer was missing, wrong or not an ACK.
#include "dc09_frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
    int port = 0;
    int connections = 16;
    int threads = 3;
    std::vector<int> cores;
    double seconds = 2.0;
    double warmup = 0.5;
    long server_pid = 0;
    dc09::TFrame_Options frame;
};

[[noreturn]] void Bad_Usage(const std::string &what) {
    std::fprintf(stderr, "dc09_drive: %s\n", what.c_str());
    std::exit(2);
}

// "1-3,5" -> 1 2 3 5
std::vector<int> Parse_Cores(const char *text) {
    std::vector<int> cores;
    const char *p = text;
    while (*p) {
        char *end = nullptr;
        long a = std::strtol(p, &end, 10);
        if (end == p) Bad_Usage(std::string("bad --cores: ") + text);
        long b = a;
        p = end;
        if (*p == '-') {
            b = std::strtol(p + 1, &end, 10);
            if (end == p + 1) Bad_Usage(std::string("bad --cores: ") + text);
            p = end;
        }
        for (long c = a; c <= b; ++c) cores.push_back(static_cast<int>(c));
        if (*p == ',') ++p;
        else if (*p) Bad_Usage(std::string("bad --cores: ") + text);
    }
    return cores;
}

TOptions Parse_Options(int argc, char **argv) {
    enum { O_PORT = 1000, O_CONNECTIONS, O_THREADS, O_CORES, O_SECONDS, O_WARMUP, O_AES, O_KEY, O_ACCOUNT, O_PID };
    static const option longs[] = {{"port", required_argument, nullptr, O_PORT},
                                   {"connections", required_argument, nullptr, O_CONNECTIONS},
                                   {"threads", required_argument, nullptr, O_THREADS},
                                   {"cores", required_argument, nullptr, O_CORES},
                                   {"seconds", required_argument, nullptr, O_SECONDS},
                                   {"warmup", required_argument, nullptr, O_WARMUP},
                                   {"aes", required_argument, nullptr, O_AES},
                                   {"key", required_argument, nullptr, O_KEY},
                                   {"account", required_argument, nullptr, O_ACCOUNT},
                                   {"server-pid", required_argument, nullptr, O_PID},
                                   {nullptr, 0, nullptr, 0}};
    TOptions o;
    std::string key_hex;
    int c;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (c) {
        case O_PORT: o.port = std::atoi(optarg); break;
        case O_CONNECTIONS: o.connections = std::atoi(optarg); break;
        case O_THREADS: o.threads = std::atoi(optarg); break;
        case O_CORES: o.cores = Parse_Cores(optarg); break;
        case O_SECONDS: o.seconds = std::atof(optarg); break;
        case O_WARMUP: o.warmup = std::atof(optarg); break;
        case O_AES: o.frame.aes_bits = std::atoi(optarg); break;
        case O_KEY: key_hex = optarg; break;
        case O_ACCOUNT: o.frame.account = optarg; break;
        case O_PID: o.server_pid = std::atol(optarg); break;
        default: Bad_Usage("unknown option (see the head of bench/dc09_drive.cpp)");
        }
    }
    if (o.port <= 0 || o.port > 65535) Bad_Usage("--port is needed");
    if (o.connections < 1 || o.threads < 1 || o.seconds <= 0 || o.warmup < 0) Bad_Usage("bad counts or times");
    if (o.threads > o.connections) o.threads = o.connections;
    if (o.frame.aes_bits != 0) {
        if (o.frame.aes_bits != 128 && o.frame.aes_bits != 192 && o.frame.aes_bits != 256)
            Bad_Usage("--aes takes 128, 192 or 256");
        if (key_hex.empty()) o.frame.key.assign(32, 0);
        else if (!dc09::Parse_Hex(key_hex, o.frame.key) || o.frame.key.size() < size_t(o.frame.aes_bits / 8))
            Bad_Usage("bad --key");
    }
    return o;
}

// Run time of all the process's threads in nanoseconds (the first field of each schedstat).
long long Run_Time_Ns(long pid) {
    long long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = open((dir + "/" + e->d_name + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[128] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) total += std::atoll(buf);
    }
    closedir(d);
    return total;
}

struct TConnection {
    int fd = -1;
    unsigned next_frame = 0;
    bool waiting = false;
    Clock::time_point sent_at;
    size_t have = 0;
    char buf[512];
};

struct TShared {
    const TOptions *options = nullptr;
    const std::vector<std::string> *frames = nullptr;
    sockaddr_in address{};
    std::atomic<int> connected{0};
    std::atomic<bool> go{false};
    Clock::time_point count_from, count_until;
};

struct TThread_Result {
    long counted = 0;
    long errors = 0;
    long bad = 0;
    std::vector<uint32_t> latencies_ns;
    std::string first_error;
};

// A reply is complete at the CR after its LF; it must be an ACK ("ACK" or "*ACK"). Every
// 256th reply of a connection (and its first) also has its CRC and length checked.
enum TReply { Reply_Partial, Reply_Ack, Reply_Wrong };
TReply Reply_State(const TConnection &c, bool full_check) {
    const char *lf = static_cast<const char *>(std::memchr(c.buf, '\n', c.have));
    if (!lf) return Reply_Partial;
    const char *end = c.buf + c.have;
    const char *cr = static_cast<const char *>(std::memchr(lf, '\r', static_cast<size_t>(end - lf)));
    if (!cr) return Reply_Partial;
    const size_t id_at = static_cast<size_t>(lf - c.buf) + 9;
    const bool ack = (c.have >= id_at + 5 && std::memcmp(c.buf + id_at, "\"ACK\"", 5) == 0) ||
                     (c.have >= id_at + 6 && std::memcmp(c.buf + id_at, "\"*ACK\"", 6) == 0);
    if (!ack) return Reply_Wrong;
    if (full_check) {
        const dc09::TReply_Check check = dc09::Check_Reply(std::string(lf, cr + 1), 0, {});
        if (!check.crc_ok || !check.length_ok) return Reply_Wrong;
    }
    return Reply_Ack;
}

bool Send_Frame(TConnection &c, const std::vector<std::string> &frames) {
    const std::string &f = frames[c.next_frame++ % frames.size()];
    c.have = 0;
    c.waiting = true;
    c.sent_at = Clock::now();
    return send(c.fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
}

void Pin_To(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void Drive(TShared &shared, int index, int count, TThread_Result &result) {
    const TOptions &o = *shared.options;
    const std::vector<std::string> &frames = *shared.frames;
    if (!o.cores.empty()) Pin_To(o.cores[static_cast<size_t>(index) % o.cores.size()]);
    std::vector<TConnection> conns(static_cast<size_t>(count));
    auto fail = [&](TConnection &c, const char *what) {
        if (result.first_error.empty()) result.first_error = what;
        ++result.errors;
        c.waiting = false;
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    };

    // Each connection answered once, blocking, before the start: all are accepted and live.
    for (int i = 0; i < count; ++i) {
        TConnection &c = conns[static_cast<size_t>(i)];
        c.next_frame = static_cast<unsigned>(index * 7919 + i);
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(c.fd, reinterpret_cast<const sockaddr *>(&shared.address), sizeof shared.address) != 0 ||
            !Send_Frame(c, frames)) {
            fail(c, "connect or first send failed");
            continue;
        }
        TReply state = Reply_Partial;
        while (state == Reply_Partial && c.have < sizeof c.buf) {
            ssize_t r = recv(c.fd, c.buf + c.have, sizeof c.buf - c.have, 0);
            if (r <= 0) break;
            c.have += static_cast<size_t>(r);
            state = Reply_State(c, true);
        }
        if (state != Reply_Ack) {
            fail(c, "no ACK to the first frame");
            continue;
        }
        c.waiting = false;
        fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        if (conns[static_cast<size_t>(i)].fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[static_cast<size_t>(i)].fd, &ev);
    }
    shared.connected.fetch_add(1);
    while (!shared.go.load(std::memory_order_acquire)) {
    }

    for (auto &c : conns)
        if (c.fd >= 0 && !Send_Frame(c, frames)) fail(c, "send failed");
    result.latencies_ns.reserve(1 << 20);
    const auto from = shared.count_from, until = shared.count_until;
    const auto give_up = until + std::chrono::seconds(10);
    epoll_event events[256];
    long outstanding = 0;
    for (const auto &c : conns) outstanding += c.waiting ? 1 : 0;
    while (outstanding > 0) {
        const int n = epoll_wait(ep, events, 256, 0);
        const auto now = Clock::now();
        if (n <= 0) {
            if (now > give_up) {
                for (auto &c : conns)
                    if (c.waiting) fail(c, "answer missing");
                break;
            }
            continue;
        }
        for (int k = 0; k < n; ++k) {
            TConnection &c = conns[events[k].data.u32];
            if (c.fd < 0) continue;
            ssize_t r = recv(c.fd, c.buf + c.have, sizeof c.buf - c.have, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0 || !c.waiting) {
                if (c.waiting) --outstanding;
                fail(c, r == 0 ? "connection closed by the server"
                        : r < 0 ? (errno == ECONNRESET ? "connection reset" : "receive error")
                                : "data before any frame");
                continue;
            }
            c.have += static_cast<size_t>(r);
            const TReply state = Reply_State(c, (c.next_frame & 255) == 0);
            if (state == Reply_Partial && c.have < sizeof c.buf) continue;
            --outstanding;
            if (state != Reply_Ack) {
                ++result.bad;
                fail(c, "wrong answer");
                continue;
            }
            c.waiting = false;
            if (now >= from && now < until) {
                ++result.counted;
                result.latencies_ns.push_back(
                    static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent_at).count()));
            }
            if (now < until) {
                if (Send_Frame(c, frames)) ++outstanding;
                else fail(c, "send failed");
            }
        }
    }
    close(ep);
    for (auto &c : conns)
        if (c.fd >= 0) close(c.fd);
}

} // namespace

int main(int argc, char **argv) {
    const TOptions o = Parse_Options(argc, argv);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<std::string> frames;
    for (unsigned seq = 1; seq <= 100; ++seq) {
        frames.push_back(dc09::Build_Frame(o.frame, seq));
        if (frames.back().empty()) Bad_Usage("the frame could not be built (encryption failed)");
    }

    TShared shared;
    shared.options = &o;
    shared.frames = &frames;
    shared.address.sin_family = AF_INET;
    shared.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    shared.address.sin_port = htons(static_cast<uint16_t>(o.port));

    std::vector<TThread_Result> results(static_cast<size_t>(o.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        const int count = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        threads.emplace_back(Drive, std::ref(shared), t, count, std::ref(results[static_cast<size_t>(t)]));
    }
    while (shared.connected.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    shared.count_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    shared.count_until =
        shared.count_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    shared.go.store(true, std::memory_order_release);

    double server_cpu = -1;
    if (o.server_pid > 0) {
        std::this_thread::sleep_until(shared.count_from);
        const auto t0 = Clock::now();
        const long long r0 = Run_Time_Ns(o.server_pid);
        std::this_thread::sleep_until(shared.count_until);
        const long long r1 = Run_Time_Ns(o.server_pid);
        const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (r0 >= 0 && r1 >= 0) server_cpu = double(r1 - r0) / wall;
    }
    for (auto &t : threads) t.join();

    long counted = 0, errors = 0, bad = 0;
    std::vector<uint32_t> all;
    std::string first_error;
    for (auto &r : results) {
        counted += r.counted;
        errors += r.errors;
        bad += r.bad;
        all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
        if (first_error.empty()) first_error = r.first_error;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        if (all.empty()) return 0.0;
        size_t i = static_cast<size_t>(p * double(all.size() - 1) + 0.5);
        return all[std::min(i, all.size() - 1)] / 1000.0;
    };
    std::printf("frames=%ld seconds=%.3f frames_per_second=%.1f p50_us=%.0f p99_us=%.0f max_us=%.0f connections=%d "
                "threads=%d server_cpu=%.3f errors=%ld bad=%ld\n",
                counted, o.seconds, double(counted) / o.seconds, pct(0.50), pct(0.99), all.empty() ? 0.0 : all.back() / 1000.0,
                o.connections, o.threads, server_cpu, errors, bad);
    if (!first_error.empty()) std::fprintf(stderr, "dc09_drive: %ld errors, first: %s\n", errors, first_error.c_str());
    return errors == 0 && bad == 0 && counted > 0 ? 0 : 1;
}
