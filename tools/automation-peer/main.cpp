// automation-peer: stands in for central-station automation software on the other end of the
// receiver's output link, for tests, benchmarks and people.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char Usage[] = R"(Usage: automation-peer (--listen PORT | --connect HOST:PORT | --serial DEVICE) [options]

Receives the lines a receiver sends to its automation software (each closed by DC4, 0x14),
prints each with a time stamp and answers it.

Link:
  --listen PORT     TCP server on 127.0.0.1 (0 = any free port); prints "listening PORT"
                    first; any number of connections, each answered on its own
  --connect H:P     TCP client; retries every 200 ms until the receiver listens
  --serial DEVICE   a serial device or pseudo-terminal, raw 8N1

Answers:
  --answer A        ack, nak or none (default ack)
  --script LIST     comma-separated answers for the first lines, e.g. "nak,none,ack";
                    the lines after them get --answer
  --delay MS        wait MS milliseconds before each answer (a slow automation software)
  --refuse TEXT     answer nak to every line that contains TEXT, whatever the other options
                    say (a line the automation software cannot take)

Output:
  --count N         exit after N lines
  --quiet           print nothing per line; with --count, print "lines N seconds S" at the
                    end, S the time from the first line's arrival to the last's

Each line is printed as "SECONDS.MICROS TEXT" (time since 1970, the line without its DC4;
bytes below 0x20 as \xNN), flushed at once.
)";

// None sends no byte back, but the line is still counted, timed and printed like any other.
enum class TAnswer { Ack, Nak, None };

// Filled once by Parse_Options and only read afterwards; when several link options are given the
// last one sets mode, and host is used only by --connect.
struct TOptions {
    enum { None, Listen, Connect, Serial } mode = None;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string device;
    TAnswer answer = TAnswer::Ack;
    std::vector<TAnswer> script;
    // Zero means no limit; otherwise Take_Bytes ends the process after this many lines.
    long count = 0;
    bool quiet = false;
    long delay_ms = 0;
    std::string refuse;
};

// Exits with status 2, the status for bad options, so no caller ever gets a half-parsed TOptions.
[[noreturn]] void Bad_Usage(const std::string &what) {
    std::fprintf(stderr, "automation-peer: %s\n(see automation-peer --help)\n", what.c_str());
    std::exit(2);
}

// Matches only the exact lower-case words; any other text, an empty one included, ends the process
// through Bad_Usage, which is why no return follows.
TAnswer Parse_Answer(const std::string &text) {
    if (text == "ack") return TAnswer::Ack;
    if (text == "nak") return TAnswer::Nak;
    if (text == "none") return TAnswer::None;
    Bad_Usage("answer must be ack, nak or none: " + text);
}

// Accepts only a whole decimal number within lo..hi: "12x" stops strtol at the x and is rejected,
// as is an empty text (end stays at text) or a value beyond long (errno set).
long To_Number(const char *text, long lo, long hi, const char *name) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        Bad_Usage(std::string("bad value for --") + name + ": " + text);
    return v;
}

TOptions Parse_Options(int argc, char **argv) {
    enum { O_LISTEN = 1000, O_CONNECT, O_SERIAL, O_ANSWER, O_SCRIPT, O_COUNT, O_QUIET, O_DELAY, O_REFUSE, O_HELP };
    static const option longs[] = {{"listen", required_argument, nullptr, O_LISTEN},
                                   {"connect", required_argument, nullptr, O_CONNECT},
                                   {"serial", required_argument, nullptr, O_SERIAL},
                                   {"answer", required_argument, nullptr, O_ANSWER},
                                   {"script", required_argument, nullptr, O_SCRIPT},
                                   {"count", required_argument, nullptr, O_COUNT},
                                   {"quiet", no_argument, nullptr, O_QUIET},
                                   {"delay", required_argument, nullptr, O_DELAY},
                                   {"refuse", required_argument, nullptr, O_REFUSE},
                                   {"help", no_argument, nullptr, O_HELP},
                                   {nullptr, 0, nullptr, 0}};
    TOptions o;
    // With opterr cleared getopt_long prints nothing itself; an unknown option comes back as '?'
    // and reaches the default case, which reports it in the tool's own format.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        switch (c) {
        case O_LISTEN:
            o.mode = TOptions::Listen;
            o.port = static_cast<int>(To_Number(optarg, 0, 65535, "listen"));
            break;
        case O_CONNECT: {
            o.mode = TOptions::Connect;
            std::string a = optarg;
            size_t colon = a.rfind(':');
            if (colon == std::string::npos) Bad_Usage("--connect takes HOST:PORT");
            o.host = a.substr(0, colon);
            o.port = static_cast<int>(To_Number(a.c_str() + colon + 1, 1, 65535, "connect"));
            break;
        }
        case O_SERIAL: o.mode = TOptions::Serial; o.device = optarg; break;
        case O_ANSWER: o.answer = Parse_Answer(optarg); break;
        case O_SCRIPT: {
            std::string list = optarg;
            size_t start = 0;
            // Each comma-separated piece goes through Parse_Answer, so "ack,,nak" or a trailing
            // comma yields an empty piece and stops the program; the <= lets the piece after the
            // last comma be read.
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                o.script.push_back(Parse_Answer(list.substr(start, comma - start)));
                start = comma + 1;
            }
            break;
        }
        case O_COUNT: o.count = To_Number(optarg, 1, 1000000000L, "count"); break;
        case O_QUIET: o.quiet = true; break;
        case O_DELAY: o.delay_ms = To_Number(optarg, 0, 600000, "delay"); break;
        case O_REFUSE:
            if (*optarg == '\0') Bad_Usage("--refuse needs a text");
            o.refuse = optarg;
            break;
        case O_HELP:
        case 'h': std::fputs(Usage, stdout); std::exit(0);
        // optind already points past the failing option, so argv[optind - 1] is normally the text
        // that was not understood.
        default: Bad_Usage(std::string("unknown option ") + (optind > 0 ? argv[optind - 1] : ""));
        }
    }
    if (o.mode == TOptions::None) Bad_Usage("one of --listen, --connect or --serial is needed");
    return o;
}

// One open connection or serial device; pending carries a partial line from one read to the next,
// so a line split over several reads is still answered once. An fd of -1 marks the link for
// removal at the end of the poll round.
struct TLink {
    int fd;
    bool is_socket;
    std::string pending; // bytes of a line not yet closed by DC4
};

// Counts lines over all links together, so --script entries are used up in arrival order across
// connections, not per connection.
long Lines_Seen = 0;
// Arrival time of the very first line, the start of the interval printed with --quiet and --count.
timeval First_Arrival{};

// The line with the time it arrived.
void Print_Line(const std::string &line, const timeval &tv) {
    // Bytes below 0x20 and the backslash itself are written as \xNN, so each printed entry stays
    // on one line and a literal backslash cannot be taken for an escape: a tab shows as \x09, a
    // backslash as \x5C.
    std::string shown;
    for (unsigned char ch : line) {
        if (ch < 0x20 || ch == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            shown += hex;
        } else {
            shown += static_cast<char>(ch);
        }
    }
    std::printf("%ld.%06ld %s\n", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec), shown.c_str());
    // Flushed at once so a reader sees each line even when stdout is a pipe.
    std::fflush(stdout);
}

// Takes what arrived; answers each complete line. False when the link should be dropped.
bool Take_Bytes(TLink &link, const TOptions &o, const char *data, size_t size) {
    // Appending first and then cutting at each DC4 lets one read close several lines: pending "AB"
    // plus "C\x14D\x14E" gives lines "ABC" and "D" and leaves "E" pending.
    link.pending.append(data, size);
    size_t end;
    while ((end = link.pending.find('\x14')) != std::string::npos) {
        std::string line = link.pending.substr(0, end);
        link.pending.erase(0, end + 1);
        // The n-th line overall, counting from 0, takes script entry n while the script lasts,
        // then --answer.
        TAnswer a = static_cast<size_t>(Lines_Seen) < o.script.size() ? o.script[static_cast<size_t>(Lines_Seen)] : o.answer;
        // The --refuse text overrides both the script and --answer; the script entry is still used
        // up for this line.
        if (!o.refuse.empty() && line.find(o.refuse) != std::string::npos) a = TAnswer::Nak;
        ++Lines_Seen;
        timeval arrived{};
        gettimeofday(&arrived, nullptr);
        if (Lines_Seen == 1) First_Arrival = arrived;
        // Answer first: printing is the peer's own business and must not slow the link down.
        if (a != TAnswer::None) {
            // The delay holds up every link, not just this one, because the whole program runs in
            // one thread.
            if (o.delay_ms > 0) usleep(static_cast<useconds_t>(o.delay_ms) * 1000);
            const char byte = a == TAnswer::Ack ? 0x06 : 0x15;
            // Sockets use send with MSG_NOSIGNAL so a peer that has gone returns an error rather
            // than raising SIGPIPE; a serial device gets a plain write. Anything but one byte
            // written drops the link.
            ssize_t w = link.is_socket ? send(link.fd, &byte, 1, MSG_NOSIGNAL) : write(link.fd, &byte, 1);
            if (w != 1) return false;
        }
        if (!o.quiet) Print_Line(line, arrived);
        // Reaching the count ends the process right here; lines still pending from this read are
        // neither answered nor printed.
        if (o.count > 0 && Lines_Seen >= o.count) {
            // The microsecond difference may be negative and is added as such: arrivals at
            // 10.900000 and 11.100000 give 1 + (-0.8) = 0.2 seconds.
            if (o.quiet)
                std::printf("lines %ld seconds %.6f\n", Lines_Seen,
                            double(arrived.tv_sec - First_Arrival.tv_sec) +
                                double(arrived.tv_usec - First_Arrival.tv_usec) / 1e6);
            std::fflush(stdout);
            std::exit(0);
        }
    }
    return true;
}

int Open_Listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while connections from an earlier run are still
    // lingering.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // A bind or listen failure ends the process with status 1, apart from the 2 of bad usage.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        std::fprintf(stderr, "automation-peer: cannot listen on %d: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    std::printf("listening %d\n", ntohs(sa.sin_port));
    std::fflush(stdout);
    return fd;
}

// Only IPv4 literals are accepted, no names. It retries without end every 200 ms, with a new
// socket for each attempt, since a socket whose connect failed is not reused.
int Connect_Until_Done(const std::string &host, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) Bad_Usage("not an IPv4 address: " + host);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            int one = 1;
            // TCP_NODELAY sends each one-byte answer at once instead of holding it back for more
            // data.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        usleep(200 * 1000);
    }
}

int Open_Serial(const std::string &device) {
    // O_NOCTTY keeps the device, such as a pseudo-terminal, from becoming the process's
    // controlling terminal.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "automation-peer: cannot open %s: %s\n", device.c_str(), std::strerror(errno));
        std::exit(1);
    }
    termios t{};
    // cfmakeraw turns off line editing, echo and translation so bytes such as DC4 arrive
    // untouched; CLOCAL ignores modem control lines and CREAD enables reception. If the device is
    // no terminal, tcgetattr fails and it is used as it is.
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    const TOptions o = Parse_Options(argc, argv);
    int listener = -1;
    std::vector<TLink> links;
    if (o.mode == TOptions::Listen) listener = Open_Listener(o.port);
    else if (o.mode == TOptions::Connect) links.push_back({Connect_Until_Done(o.host, o.port), true, {}});
    else links.push_back({Open_Serial(o.device), false, {}});

    // One buffer serves every link; Take_Bytes copies what it needs into the link's pending text.
    char buf[65536];
    for (;;) {
        // The poll set is rebuilt each round: the listener, when present, at index 0, then one
        // entry per link in the order of links, so fds[k + i] belongs to links[i].
        std::vector<pollfd> fds;
        if (listener >= 0) fds.push_back({listener, POLLIN, 0});
        for (const TLink &l : links) fds.push_back({l.fd, POLLIN, 0});
        // A timeout of -1 waits without limit; an interrupted poll is retried and any other
        // failure ends the program with status 1.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        size_t k = 0;
        if (listener >= 0) {
            if (fds[k].revents & POLLIN) {
                // A link accepted here has no entry in fds yet, so the loop below stops before it
                // and it is first read in the next round.
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    links.push_back({fd, true, {}});
                }
            }
            ++k;
        }
        for (size_t i = 0; i < fds.size() - k; ++i) {
            // POLLHUP and POLLERR are read too, so a closed or failed peer yields a read of 0 or
            // -1 and is dropped instead of being polled again and again.
            if (!(fds[k + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            TLink &l = links[i];
            ssize_t n = read(l.fd, buf, sizeof buf);
            bool keep = n > 0 && Take_Bytes(l, o, buf, static_cast<size_t>(n));
            // An interrupted read, or one with nothing to give, is no reason to drop the link.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) keep = true;
            if (!keep) {
                // A pseudo-terminal without its other side reads EIO until it is opened again.
                if (!l.is_socket) {
                    // A serial link is never closed; the short sleep keeps a pseudo-terminal that
                    // keeps failing from spinning the loop.
                    usleep(50 * 1000);
                    continue;
                }
                close(l.fd);
                // Only marked here; removal waits until after the loop so the indices pairing fds
                // and links stay valid.
                l.fd = -1;
            }
        }
        std::erase_if(links, [](const TLink &l) { return l.fd < 0; });
        // In --connect mode a dropped link is replaced by a new connection, waiting as long as it
        // takes for the receiver to listen again.
        if (o.mode == TOptions::Connect && links.empty()) links.push_back({Connect_Until_Done(o.host, o.port), true, {}});
    }
}
