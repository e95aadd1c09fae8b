// A stand-in for the automation software inside a test: one link (socket or pty master) read
// on its own thread; each DC4-closed line is kept and answered as the test says.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class Automation_Peer {
public:
    enum Answer { Ack, Nak, None };
    // Decides the answer to a line (0-based count of lines on this link, the line with its DC4).
    using Answer_Rule = std::function<Answer(size_t index, const std::string &line)>;

    Automation_Peer() = default;
    ~Automation_Peer() { Close(); }

    // Connects to 127.0.0.1:port (the receiver's output server).
    bool Connect(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return false;
        }
        Attach(fd);
        return true;
    }

    // Takes an open descriptor (an accepted socket or a pty master).
    void Attach(int fd) {
        fd_ = fd;
        stop_ = false;
        reader_ = std::thread([this] { Read_Loop(); });
    }

    void Set_Rule(Answer_Rule rule) {
        std::lock_guard<std::mutex> g(lock_);
        rule_ = std::move(rule);
    }

    // Sends raw bytes (an answer out of turn).
    void Send(const std::string &bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    size_t Count(const std::string &line) {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (auto &l : lines_) n += l == line;
        return n;
    }
    bool Peer_Closed() const { return closed_.load(); }

    void Close() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    void Read_Loop() {
        std::string pending;
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n == 0) {
                closed_ = true;
                return;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                closed_ = true;
                return;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\x14')) != std::string::npos) {
                std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                Answer a;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.push_back(line);
                    a = rule_ ? rule_(lines_.size() - 1, line) : Ack;
                }
                if (a == Ack) Send("\x06");
                if (a == Nak) Send("\x15");
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::thread reader_;
    std::mutex lock_;
    Answer_Rule rule_;
    std::vector<std::string> lines_;
};
