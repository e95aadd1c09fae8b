// The load drivers' listener on 127.0.0.1: port 0 takes any free port. Prints "listening PORT"
// (the port bound) for the scripts; exits the program when the port cannot be had.
#pragma once
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

inline int Listen_Loopback(int port, int backlog) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listener, backlog) != 0) {
        std::perror("bind/listen");
        std::exit(1);
    }
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    std::printf("listening %d\n", ntohs(sa.sin_port));
    std::fflush(stdout);
    return listener;
}
