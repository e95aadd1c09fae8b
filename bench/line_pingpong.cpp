// The loopback request/response limit for the automation link: one MLR2 line out, one answer
// byte back, again and again, against automation-peer (or anything that answers each line).
// Usage: line_pingpong PORT COUNT   -> prints "lines/s N"
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: line_pingpong PORT COUNT\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("connect");
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const char line[] = "501001 181234E40101015\x14";
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (send(fd, line, sizeof line - 1, 0) != static_cast<ssize_t>(sizeof line - 1)) return 1;
        char answer;
        if (recv(fd, &answer, 1, 0) != 1) return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("lines/s %.0f\n", count / s);
    return 0;
}
