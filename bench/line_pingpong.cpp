// The loopback request/response limit for the automation link: one MLR2 line out, one answer
// byte back, again and again, against automation-peer (or anything that answers each line).
// Usage: line_pingpong PORT COUNT           connects to the peer
//        line_pingpong --listen PORT COUNT  waits for the peer to connect (0: any free port;
//                                           prints "listening PORT" first), as the receiver's
//                                           output in TCP server role does
// Prints "lines/s N" at the end.
#include "listen_loopback.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const bool listen_mode = argc == 4 && std::strcmp(argv[1], "--listen") == 0;
    if (argc != 3 && !listen_mode) {
        std::fprintf(stderr, "usage: line_pingpong [--listen] PORT COUNT\n");
        return 2;
    }
    const int port = std::atoi(argv[listen_mode ? 2 : 1]);
    const long count = std::atol(argv[listen_mode ? 3 : 2]);
    int fd;
    if (listen_mode) {
        int listener = Listen_Loopback(port, 1);
        fd = accept(listener, nullptr, nullptr);
        close(listener);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            std::perror("connect");
            return 1;
        }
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
