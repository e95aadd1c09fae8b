// A transmitter's side of a loopback TCP connection, driven without blocking the event loop.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/free_port.h"
#include "common/wait_until.h"

// Plays a transmitter on a loopback client socket it owns and closes on destruction, buffering
// everything read so tests can wait for replies while the event loop keeps serving the receiver.
class Transmitter_Peer {
public:
    Transmitter_Peer() = default;
    // Copying is deleted because two copies would close the same descriptor.
    Transmitter_Peer(const Transmitter_Peer &) = delete;
    Transmitter_Peer &operator=(const Transmitter_Peer &) = delete;
    ~Transmitter_Peer() { Close(); }

    // From local_address:local_port when given (any 127.x.y.z is this machine's loopback).
    bool Connect(int port, const char *local_address = nullptr, int local_port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding before connect fixes the source address and port the receiver sees; a local_port
        // of 0 lets the kernel choose the port.
        if (local_address) {
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_port = htons(static_cast<uint16_t>(local_port));
            if (inet_pton(AF_INET, local_address, &me.sin_addr) != 1 ||
                bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect runs while the socket still blocks, so true means the handshake finished;
        // only afterwards is the socket made non-blocking for Pump.
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        // Reads back the port actually bound, so a test can find its own connection in the
        // receiver's tables by port.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&me), &len);
        local_port_ = ntohs(me.sin_port);
        return true;
    }
    int Local_Port() const { return local_port_; }
    int Fd() const { return fd_; }

    bool Send(const std::string &bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
        // short write also counts as failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads what has arrived; false once the receiver closed the connection.
    bool Pump() {
        char buf[4096];
        for (;;) {
            // Reads until recv has nothing more: EAGAIN or EWOULDBLOCK means drained but open,
            // while 0 or any other error marks the connection closed for good.
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) closed_ = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
            return !closed_;
        }
    }

    // One whole reply frame (up to its CR), or empty when none came in time.
    std::string Wait_Reply(int timeout_ms = Progress_Deadline_Ms) {
        Wait_Until([&] {
            Pump();
            return received_.find('\r') != std::string::npos || closed_;
        }, timeout_ms);
        // Takes only the first CR-terminated frame and keeps later bytes for the next call: "A\rB"
        // returns "A\r" and leaves "B".
        size_t cr = received_.find('\r');
        if (cr == std::string::npos) return {};
        std::string reply = received_.substr(0, cr + 1);
        received_.erase(0, cr + 1);
        return reply;
    }

    bool Wait_Closed(int timeout_ms = Progress_Deadline_Ms) {
        return Wait_Until([&] {
            Pump();
            return closed_;
        }, timeout_ms);
    }

    const std::string &Received() const { return received_; }

    // An abortive close: the receiver sees a reset.
    void Reset() {
        // Linger on with a zero timeout makes close send a reset instead of a normal end.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Setting -1 makes a second Close, or the destructor after Reset, do nothing.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int local_port_ = 0;
    bool closed_ = false;
    std::string received_;
};
