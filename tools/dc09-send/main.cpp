// dc09-send: a small DC-09 transmitter for tests, benchmarks and people.
#include "dc09_frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char Usage[] = R"(Usage: dc09-send [options]

Builds a SIA DC-09 ADM-CID (or NULL) frame, sends it to a receiver and checks the reply.

Target:
  --host HOST          receiver address or name (default 127.0.0.1)
  --port PORT          receiver port (default 7777)
  --timeout MS         how long to wait for each reply (default 5000)

Frame:
  --account ACCT       account (default 1234; empty leaves out the header's "#" field)
  --receiver R         receiver number (default 1; empty leaves out "R")
  --line L             line number (default 1; empty leaves out "L")
  --seq N              sequence number of the first frame, 0-9999 (default 1)
  --qualifier Q        Contact ID qualifier (default 1)
  --event EEE          Contact ID event code (default 401)
  --group GG           group (default 01)
  --zone CCC           zone (default 001)
  --null               send a "NULL" link test instead of "ADM-CID"
  --ext TEXT           extended data, e.g. "[Q45][B10.0.0.1]"
  --time now|STAMP     add a time stamp: the current UTC time, or HH:MM:SS,MM-DD-YYYY
  --aes BITS           encrypt with AES-128, -192 or -256 (CBC, zero IV)
  --key HEX            the key as hex; its first BITS/8 bytes are used (default all zero)
  --print              only print the frame, do not send it

Load:
  --count N            frames to send in all (default 1)
  --connections C      concurrent connections (default 1); each sends its next frame
                       when the reply to its last one has arrived
  --idle K             first open K more connections that each send one frame, wait
                       for its reply and then stay open and silent until the end, as
                       panels that keep their link do (the load's figures leave them out)
  --reconnect          each connection closes after every reply and connects again for its
                       next frame, as transmitters that reconnect for every frame do; a frame
                       without a reply in time, or whose connection failed, counts as such
                       and the next frame goes on a new connection
  --quiet              with one frame: print only the check line

One frame prints the frame, the reply and whether the reply's CRC and length check out
(for "*ACK" with a key also the deciphered text); the exit status is 0 when a complete
reply with a correct CRC and length came back. More frames print one summary line:
frames per second, latency percentiles in microseconds and the count of each reply.
Exit status 2 means bad options.
)";

// frame is the template every frame is built from; only the sequence number and a "now" time stamp
// change per frame, in Frame_For.
struct TOptions {
    std::string host = "127.0.0.1";
    int port = 7777;
    int timeout_ms = 5000;
    // Sequence number of the first frame; each later frame adds its index.
    unsigned seq = 1;
    long count = 1;
    int connections = 1;
    // Connections opened before the load that send one frame each and then stay silent; they do
    // not count toward count or the figures.
    int idle = 0;
    bool print_only = false;
    bool quiet = false;
    bool reconnect = false;
    dc09::TFrame_Options frame;
};

// Exits with status 2, the status the usage text gives for bad options.
[[noreturn]] void Bad_Usage(const std::string &what) {
    std::fprintf(stderr, "dc09-send: %s\n(see dc09-send --help)\n", what.c_str());
    std::exit(2);
}

// Only a whole decimal text within lo..hi passes; "5ms", an empty text or an overflow exits with
// status 2.
long To_Number(const char *text, long lo, long hi, const char *name) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        Bad_Usage(std::string("bad value for --") + name + ": " + text);
    return v;
}

TOptions Parse_Options(int argc, char **argv) {
    enum { O_HOST = 1000, O_PORT, O_TIMEOUT, O_ACCOUNT, O_RECEIVER, O_LINE, O_SEQ, O_QUALIFIER, O_EVENT, O_GROUP,
           O_ZONE, O_NULL, O_EXT, O_TIME, O_AES, O_KEY, O_PRINT, O_COUNT, O_CONNECTIONS, O_IDLE, O_QUIET, O_RECONNECT, O_HELP };
    static const option longs[] = {
        {"host", required_argument, nullptr, O_HOST}, {"port", required_argument, nullptr, O_PORT},
        {"timeout", required_argument, nullptr, O_TIMEOUT}, {"account", required_argument, nullptr, O_ACCOUNT},
        {"receiver", required_argument, nullptr, O_RECEIVER}, {"line", required_argument, nullptr, O_LINE},
        {"seq", required_argument, nullptr, O_SEQ}, {"qualifier", required_argument, nullptr, O_QUALIFIER},
        {"event", required_argument, nullptr, O_EVENT}, {"group", required_argument, nullptr, O_GROUP},
        {"zone", required_argument, nullptr, O_ZONE}, {"null", no_argument, nullptr, O_NULL},
        {"ext", required_argument, nullptr, O_EXT}, {"time", required_argument, nullptr, O_TIME},
        {"aes", required_argument, nullptr, O_AES}, {"key", required_argument, nullptr, O_KEY},
        {"print", no_argument, nullptr, O_PRINT}, {"count", required_argument, nullptr, O_COUNT},
        {"connections", required_argument, nullptr, O_CONNECTIONS},
        {"idle", required_argument, nullptr, O_IDLE}, {"quiet", no_argument, nullptr, O_QUIET},
        {"reconnect", no_argument, nullptr, O_RECONNECT},
        {"help", no_argument, nullptr, O_HELP}, {nullptr, 0, nullptr, 0}};
    TOptions o;
    std::string key_hex;
    // With opterr cleared getopt_long prints nothing itself; an unknown option reaches the default
    // case and is reported in the tool's own format.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        switch (c) {
        case O_HOST: o.host = optarg; break;
        case O_PORT: o.port = static_cast<int>(To_Number(optarg, 1, 65535, "port")); break;
        case O_TIMEOUT: o.timeout_ms = static_cast<int>(To_Number(optarg, 1, 3600000, "timeout")); break;
        case O_ACCOUNT: o.frame.account = optarg; break;
        case O_RECEIVER: o.frame.receiver = optarg; break;
        case O_LINE: o.frame.line = optarg; break;
        case O_SEQ: o.seq = static_cast<unsigned>(To_Number(optarg, 0, 9999, "seq")); break;
        case O_QUALIFIER: o.frame.qualifier = optarg; break;
        case O_EVENT: o.frame.event = optarg; break;
        case O_GROUP: o.frame.group = optarg; break;
        case O_ZONE: o.frame.zone = optarg; break;
        case O_NULL: o.frame.null_message = true; break;
        case O_EXT: o.frame.extended = optarg; break;
        // --time now is kept as the marker "now" and replaced with the current UTC time for each
        // frame; any other value is the stamp without its leading underscore, which is added here.
        case O_TIME: o.frame.timestamp = std::strcmp(optarg, "now") == 0 ? std::string("now") : "_" + std::string(optarg); break;
        case O_AES: {
            // The range check only rejects values outside 128..256; the next line narrows them to
            // the three AES sizes.
            long bits = To_Number(optarg, 128, 256, "aes");
            if (bits != 128 && bits != 192 && bits != 256) Bad_Usage("--aes takes 128, 192 or 256");
            o.frame.aes_bits = static_cast<int>(bits);
            break;
        }
        case O_KEY: key_hex = optarg; break;
        case O_PRINT: o.print_only = true; break;
        case O_COUNT: o.count = To_Number(optarg, 1, 1000000000L, "count"); break;
        case O_CONNECTIONS: o.connections = static_cast<int>(To_Number(optarg, 1, 100000, "connections")); break;
        case O_IDLE: o.idle = static_cast<int>(To_Number(optarg, 0, 100000, "idle")); break;
        case O_QUIET: o.quiet = true; break;
        case O_RECONNECT: o.reconnect = true; break;
        case O_HELP:
        case 'h': std::fputs(Usage, stdout); std::exit(0);
        default: Bad_Usage(std::string("unknown option ") + (optind > 0 ? argv[optind - 1] : ""));
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) Bad_Usage(std::string("unexpected argument ") + argv[optind]);
    if (o.frame.aes_bits != 0) {
        if (key_hex.empty()) {
            // 32 zero bytes cover any of the three sizes, since at most 256 / 8 = 32 bytes are
            // used.
            o.frame.key.assign(32, 0); // the receiver's default key
        } else if (!dc09::Parse_Hex(key_hex, o.frame.key)) {
            Bad_Usage("--key must be hex digits, two per byte");
        }
        // A key given in hex must cover the chosen size: 16 bytes for --aes 128, 24 for 192, 32
        // for 256.
        if (o.frame.key.size() < size_t(o.frame.aes_bits / 8))
            Bad_Usage("--key is shorter than " + std::to_string(o.frame.aes_bits / 8) + " bytes");
    } else if (!key_hex.empty()) {
        Bad_Usage("--key needs --aes");
    }
    // No connection starts without a frame: --count 3 --connections 10 becomes three connections.
    if (o.count < o.connections) o.connections = static_cast<int>(o.count);
    return o;
}

std::string Frame_For(const TOptions &o, long index) {
    // Works on a copy so the shared template keeps its "now" marker for the next frame.
    dc09::TFrame_Options f = o.frame;
    if (f.timestamp == "now") f.timestamp = dc09::Timestamp_Now();
    // The sequence wraps at 10000: --seq 9999 gives 9999, 0 and 1 for indexes 0, 1 and 2.
    return dc09::Build_Frame(f, static_cast<unsigned>((o.seq + index) % 10000));
}

sockaddr_in Resolve(const TOptions &o) {
    // Only IPv4 results are requested and the first is used; the port is set afterwards because
    // getaddrinfo was given no service.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int r = getaddrinfo(o.host.c_str(), nullptr, &hints, &res);
    if (r != 0 || !res) {
        std::fprintf(stderr, "dc09-send: cannot resolve %s: %s\n", o.host.c_str(), gai_strerror(r));
        std::exit(1);
    }
    sockaddr_in sa = *reinterpret_cast<sockaddr_in *>(res->ai_addr);
    freeaddrinfo(res);
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    return sa;
}

// A reply is complete at the CR that follows its LF.
bool Reply_Complete(const std::string &buf) {
    // Bytes before the LF are ignored, and a CR that comes before the LF does not count.
    size_t lf = buf.find('\n');
    return lf != std::string::npos && buf.find('\r', lf) != std::string::npos;
}

std::string Reply_Part(const std::string &buf) {
    // Meaningful only once Reply_Complete holds: returns from the LF up to and including the CR
    // after it, dropping what lies before and after, which is the form Check_Reply expects.
    size_t lf = buf.find('\n');
    size_t cr = buf.find('\r', lf);
    return buf.substr(lf, cr - lf + 1);
}

int Send_One(const TOptions &o) {
    std::string frame = Frame_For(o, 0);
    // Build_Frame returns an empty text only when encryption fails.
    if (frame.empty()) {
        std::fprintf(stderr, "dc09-send: encryption failed\n");
        return 1;
    }
    if (!o.quiet) std::printf("frame: %s\n", dc09::Printable(frame).c_str());
    if (o.print_only) return 0;

    sockaddr_in sa = Resolve(o);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The same limit covers sending and receiving; when it runs out recv returns -1 and the read
    // loop below ends without a complete reply.
    timeval tv{o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::printf("connect to %s:%d failed: %s\n", o.host.c_str(), o.port, std::strerror(errno));
        close(fd);
        return 1;
    }
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
        std::printf("send failed: %s\n", std::strerror(errno));
        close(fd);
        return 1;
    }
    std::string buf;
    char tmp[4096];
    // Reads until a CR follows an LF, the peer closes, or the timeout fires.
    while (!Reply_Complete(buf)) {
        ssize_t r = recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) break;
        buf.append(tmp, static_cast<size_t>(r));
    }
    close(fd);
    if (!Reply_Complete(buf)) {
        if (!o.quiet && !buf.empty()) std::printf("reply: %s\n", dc09::Printable(buf).c_str());
        std::printf("no complete reply\n");
        return 1;
    }
    std::string reply = Reply_Part(buf);
    dc09::TReply_Check check = dc09::Check_Reply(reply, o.frame.aes_bits, o.frame.key);
    if (!o.quiet) std::printf("reply: %s\n", dc09::Printable(reply).c_str());
    std::printf("reply id %s, CRC %s, length %s\n", check.id.c_str(), check.crc_ok ? "ok" : "WRONG",
                check.length_ok ? "ok" : "WRONG");
    if (check.id == "*ACK" && o.frame.aes_bits != 0) {
        if (check.decrypt_ok) std::printf("deciphered: %s\n", dc09::Printable(check.decrypted).c_str());
        else std::printf("deciphered: no separator bar (wrong key?)\n");
    }
    // Exit status 0 needs only a correct CRC and length, so a well-formed NAK still counts as
    // success.
    return check.crc_ok && check.length_ok ? 0 : 1;
}

// Opens the idle connections: each sends one frame and reads its whole reply, then stays open.
// Their descriptors, or an empty list after a failure (reported).
std::vector<int> Open_Idle(const TOptions &o, const sockaddr_in &sa) {
    // All idle connections send the same frame, the run's first, on blocking sockets one after
    // another, before the load starts.
    std::vector<int> fds;
    const std::string frame = Frame_For(o, 0);
    for (int i = 0; i < o.idle; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string buf;
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 &&
            send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) {
            char tmp[4096];
            while (!Reply_Complete(buf)) {
                ssize_t r = recv(fd, tmp, sizeof tmp, 0);
                if (r <= 0) break;
                buf.append(tmp, static_cast<size_t>(r));
            }
        }
        // A socket whose connect failed is still kept so it is closed with the rest if this
        // connection fails.
        if (fd >= 0) fds.push_back(fd);
        // One idle connection without a complete reply closes all before it and returns an empty
        // list, which Send_Many turns into exit status 1.
        if (!Reply_Complete(buf)) {
            std::fprintf(stderr, "dc09-send: idle connection %d got no reply\n", i + 1);
            for (int f : fds) close(f);
            return {};
        }
    }
    return fds;
}

// One load connection, found again by its index in conns, which epoll carries in data.u64; conns
// is never resized, so index and reference stay valid. connected turns true once the non-blocking
// connect succeeds, waiting holds while a sent frame lacks a complete reply, and sent_at serves
// both latency and timeout.
struct TConnection {
    int fd = -1;
    bool connected = false;
    bool waiting = false;
    Clock::time_point sent_at;
    std::string buf;
};

int Send_Many(const TOptions &o) {
    sockaddr_in sa = Resolve(o);
    rlimit rl{};
    // Raises the soft limit on open descriptors to the hard one so many connections and idle links
    // fit; a failure is ignored.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const std::vector<int> idle = Open_Idle(o, sa);
    if (o.idle > 0 && idle.empty()) return 1;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<TConnection> conns(static_cast<size_t>(o.connections));
    // next is the index of the next frame to hand out; done counts frames finished in any way,
    // whether answered, timed out or lost to an error.
    long next = 0, done = 0;
    long ack = 0, ack_enc = 0, nak = 0, duh = 0, other = 0, bad = 0, timeouts = 0, errors = 0;
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(o.count));
    int open_count = 0;
    // Connections opened that have not yet taken their frame: with --reconnect a new one is opened
    // only for a frame no other connection will take.
    long unassigned = 0;

    // The connect is non-blocking, so EINPROGRESS is the normal answer; the socket is watched for
    // writability, which signals the connect has finished, and counted both as open and as not yet
    // given a frame.
    auto open_conn = [&](size_t i) {
        TConnection &c = conns[i];
        c.connected = false;
        c.waiting = false;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::fprintf(stderr, "dc09-send: socket: %s\n", std::strerror(errno));
            return false;
        }
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int r = connect(c.fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
        if (r != 0 && errno != EINPROGRESS) {
            std::fprintf(stderr, "dc09-send: connect: %s\n", std::strerror(errno));
            close(c.fd);
            c.fd = -1;
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++open_count;
        ++unassigned;
        return true;
    };
    // Removes the socket from epoll before closing it; the slot stays in conns with fd -1, so
    // later events and the timeout sweep skip it.
    auto drop = [&](TConnection &c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        --open_count;
    };
    // With --reconnect a connection that is done with its frame, whatever came of it, makes way
    // for a new one while frames are left; a new connection that cannot be made costs its frame.
    auto again = [&](TConnection &c) {
        // Without --reconnect the connection simply ends. With it, a new one opens in the same
        // slot only while frames outnumber connections waiting for one: with count 10, next 8 and
        // one unassigned, 9 < 10 opens one; with two unassigned none opens. Each failed open uses
        // up a frame as an error.
        drop(c);
        if (!o.reconnect) return;
        // The slot index comes from the connection's position in conns.
        const size_t i = static_cast<size_t>(&c - conns.data());
        while (next + unassigned < o.count && !open_conn(i)) {
            ++next;
            ++errors;
            ++done;
        }
    };
    auto send_next = [&](TConnection &c) {
        // With no frames left the connection is closed, lowering open_count until the main loop
        // ends.
        if (next >= o.count) {
            drop(c);
            return;
        }
        std::string frame = Frame_For(o, next++);
        c.buf.clear();
        // The clock starts before send, so latency includes handing the frame over.
        c.sent_at = Clock::now();
        c.waiting = true;
        // A short or failed send finishes the frame as an error; again drops the socket, so the
        // timeout sweep never sees this waiting flag.
        if (send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
            ++errors;
            ++done;
            again(c);
        }
    };

    // Timing starts before the connections open, so connect time is part of the frames-per-second
    // figure.
    const auto start = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i)
        if (!open_conn(i)) return 1;

    std::vector<epoll_event> events(256);
    // The loop lasts while any connection is open; every path that ends a connection goes through
    // drop.
    while (open_count > 0) {
        // The 50 ms limit bounds how late the timeout sweep below can notice an expired reply.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
            TConnection &c = conns[events[k].data.u64];
            // An event for a slot dropped earlier in this batch is ignored.
            if (c.fd < 0) continue;
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                // The first event on a connecting socket reports the connect's outcome through
                // SO_ERROR.
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                // Either way this connection no longer waits to be given a frame.
                --unassigned;
                if (err != 0) {
                    if (!o.reconnect) std::fprintf(stderr, "dc09-send: connect: %s\n", std::strerror(err));
                    ++errors;
                    // Without --reconnect a failed connect counts as an error but takes no frame,
                    // and the connection just ends.
                    if (o.reconnect && next < o.count) { // that attempt's frame is lost
                        ++next;
                        ++done;
                    }
                    again(c);
                    continue;
                }
                c.connected = true;
                epoll_event ev{};
                // Once connected only input is watched, since a writable socket would otherwise
                // report an event on every wait.
                ev.events = EPOLLIN;
                ev.data.u64 = events[k].data.u64;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                send_next(c);
                continue;
            }
            char tmp[4096];
            ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
            if (r <= 0) {
                // EAGAIN means the event had nothing to read after all.
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // A close or error while a reply is awaited costs that frame; a close between
                // frames costs none.
                if (c.waiting) {
                    ++errors;
                    ++done;
                }
                again(c);
                continue;
            }
            c.buf.append(tmp, static_cast<size_t>(r));
            // Bytes arriving while no reply is awaited stay in buf until send_next clears it, and
            // a partial reply waits for more.
            if (!c.waiting || !Reply_Complete(c.buf)) continue;
            c.waiting = false;
            ++done;
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent_at).count());
            // Checked without a key: only CRC, length and id are looked at, never the encrypted
            // content.
            dc09::TReply_Check check = dc09::Check_Reply(Reply_Part(c.buf), 0, {});
            // A CRC or length error counts as bad whatever the id; only well-formed replies are
            // sorted by id.
            if (!check.crc_ok || !check.length_ok) ++bad;
            else if (check.id == "ACK") ++ack;
            else if (check.id == "*ACK") ++ack_enc;
            else if (check.id == "NAK") ++nak;
            else if (check.id == "DUH") ++duh;
            else ++other;
            if (o.reconnect) again(c);
            else send_next(c);
        }
        // Replies that do not come in time end their connection.
        const auto now = Clock::now();
        for (auto &c : conns) {
            // Expired replies are swept after each wait, so a timeout can be counted up to about
            // 50 ms past the limit, plus the time spent handling events.
            if (c.fd >= 0 && c.waiting && now - c.sent_at > std::chrono::milliseconds(o.timeout_ms)) {
                ++timeouts;
                ++done;
                again(c);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(ep);
    // The idle connections close only now, so they stay open for the whole load.
    for (int f : idle) close(f);

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty()) return 0.0;
        // Nearest rank with rounding: of 101 latencies p50 takes index 50 and p99 index 99; of 4,
        // p50 takes index 2, since 1.5 + 0.5 = 2.0.
        size_t i = static_cast<size_t>(p * double(latencies.size() - 1) + 0.5);
        return latencies[std::min(i, latencies.size() - 1)];
    };
    const long answered = static_cast<long>(latencies.size());
    std::printf("frames=%ld answered=%ld connections=%d seconds=%.3f frames_per_second=%.1f p50_us=%.0f p99_us=%.0f "
                "max_us=%.0f ack=%ld ack_encrypted=%ld nak=%ld duh=%ld other=%ld bad=%ld timeouts=%ld errors=%ld\n",
                done, answered, o.connections, seconds, seconds > 0 ? answered / seconds : 0.0, pct(0.50), pct(0.99),
                latencies.empty() ? 0.0 : latencies.back(), ack, ack_enc, nak, duh, other, bad, timeouts, errors);
    // Success needs every frame answered and none bad; NAK, DUH and other ids still count as
    // answered.
    return (answered == o.count && bad == 0) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    TOptions o = Parse_Options(argc, argv);
    // One plain frame, or --print, takes the blocking path with the full report; anything else,
    // even one frame with --reconnect or idle connections, takes the load path and prints the
    // summary line.
    if (o.print_only || (o.count == 1 && o.connections == 1 && o.idle == 0 && !o.reconnect)) return Send_One(o);
    return Send_Many(o);
}
