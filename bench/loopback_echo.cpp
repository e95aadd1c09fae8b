// The limit for one request and one answer per frame on this machine: a loopback server that
// answers every read with one fixed, valid DC-09 frame and does nothing else. An encrypted
// request ("*...") gets a "*ACK" of the receiver's shape (a 64-hex-digit block), any other an
// "ACK", so the limit carries the same bytes both ways as the receiver does.
// Usage: loopback_echo PORT   (0: any free port; prints "listening PORT" first)
#include "listen_loopback.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Frame_Of(const std::string &body) {
    uint16_t crc = 0;
    for (unsigned char b : body) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    char head[16];
    std::snprintf(head, sizeof head, "\n%04X%04X", crc, static_cast<unsigned>(body.size()));
    return head + body + "\r";
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: loopback_echo PORT\n");
        return 2;
    }
    const std::string plain = Frame_Of("\"ACK\"0001R1L1#1234[]");
    const std::string encrypted = Frame_Of("\"*ACK\"0001R1L1#1234[" + std::string(64, 'A'));
    int listener = Listen_Loopback(std::atoi(argv[1]), 4096);
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    epoll_event events[256];
    static char buf[65536];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int c = accept(listener, nullptr, nullptr);
                if (c < 0) continue;
                epoll_event cev{};
                cev.events = EPOLLIN;
                cev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                close(fd);
                continue;
            }
            const std::string &reply = memmem(buf, static_cast<size_t>(r), "\"*", 2) ? encrypted : plain;
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
}
