// The socket components against real loopback peers.
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "platform/exception.h"
#include "platform/kept_file.h"
#include "platform/sockets.h"
#include "tests/common/free_port.h"
#include "common/wait_until.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using platform::TClientSocket;
using platform::TCustomWinSocket;
using platform::TError_Event;
using platform::TServerSocket;
using TSys_Result_Int = platform::TSys_Result<int>;

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

int Local_Port_Of(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Reads what the peer sent until `want` bytes are there or the deadline passes, keeping the
// event loop running so the component under test can act.
std::string Read_Peer(int fd, size_t want, int timeout_ms = Progress_Deadline_Ms) {
    std::string got;
    Wait_Until([&] {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got.size() >= want;
    }, timeout_ms);
    return got;
}

class Server_Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        server.Set_Port(0);
        server.OnClientError = [this](TCustomWinSocket *, TError_Event kind, int code) {
            errors.push_back({kind, code});
            return platform::Status_Ok();
        };
        server.Open();
        port = server.Local_Port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        for (int fd : peers) close(fd);
        server.Close();
    }

    // A blocking loopback peer; the handshake completes before the server accepts.
    int Connect_Peer() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = Loopback(port);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << strerror(errno);
        peers.push_back(fd);
        return fd;
    }
    int Connect_And_Wait() {
        int before = server.Socket().ActiveConnections();
        int fd = Connect_Peer();
        EXPECT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == before + 1; }));
        return fd;
    }
    void Drop_Peer(int fd, bool reset) {
        if (reset) {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(fd);
        std::erase(peers, fd);
    }

    struct Error { TError_Event kind; int code; };
    TServerSocket server;
    int port = 0;
    std::vector<int> peers;
    std::vector<Error> errors;
};

TEST_F(Server_Sockets, Lists_Connections_Oldest_First_With_Peer_Address_And_Port) {
    std::vector<int> connect_order;
    server.OnClientConnect = [&](TCustomWinSocket *s) { connect_order.push_back(s->RemotePort()); };
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(Connect_And_Wait());

    ASSERT_EQ(3, server.Socket().ActiveConnections());
    for (int i = 0; i < 3; ++i) {
        TCustomWinSocket *c = server.Socket().Connections(i);
        ASSERT_NE(nullptr, c);
        EXPECT_TRUE(c->Connected());
        EXPECT_EQ("127.0.0.1", c->RemoteAddress());
        EXPECT_EQ(Local_Port_Of(fds[i]), c->RemotePort());
        EXPECT_EQ(Local_Port_Of(fds[i]), connect_order[i]);
    }
    EXPECT_EQ(nullptr, server.Socket().Connections(3));
    EXPECT_EQ(nullptr, server.Socket().Connections(-1));
}

TEST_F(Server_Sockets, Read_Event_Delivers_The_Bytes_And_The_Reply_Reaches_The_Peer) {
    std::string received;
    int reads = 0;
    server.OnClientRead = [&](TCustomWinSocket *s) {
        ++reads;
        int n = s->ReceiveLength();
        std::string chunk(static_cast<size_t>(n), '\0');
        ASSERT_EQ(n, s->ReceiveBuf(chunk.data(), n));
        received += chunk;
        if (chunk == "ping") {
            EXPECT_EQ(5, s->SendText("pong\r"));
        }
    };
    int fd = Connect_And_Wait();
    ASSERT_EQ(4, send(fd, "ping", 4, 0));
    ASSERT_TRUE(Wait_Until([&] { return received == "ping"; }));
    EXPECT_EQ("pong\r", Read_Peer(fd, 5));

    // A large transfer arrives complete and in order over several read events.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    received.clear();
    std::thread writer([&] { EXPECT_EQ(ssize_t(big.size()), send(fd, big.data(), big.size(), 0)); });
    EXPECT_TRUE(Wait_Until([&] { return received.size() >= big.size(); }));
    writer.join();
    EXPECT_TRUE(received == big);
    EXPECT_TRUE(errors.empty());
}

// A listener whose read handlers write kept files takes the files' change reports ahead of each
// batch of reads: a file removed right before a frame is already gone for that frame's write,
// while reads that follow no change cost no look at the report queue.
std::atomic<int> Queue_Looks{0};
TSys_Result_Int (*Real_Queue_Look)(int) = nullptr;
TSys_Result_Int Counted_Queue_Look(int fd) {
    ++Queue_Looks;
    return Real_Queue_Look(fd);
}

// Names going, coming or renamed in the folders a path leads through, whoever changed them: the
// kept files' watch reports those too, and a shared folder on the path (the temporary folder, where
// compilers make and delete their files) changes all the time on a busy machine.
class Folder_Changes {
public:
    explicit Folder_Changes(const std::string &folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const std::filesystem::path &path : {std::filesystem::path(folder), std::filesystem::canonical(folder)}) {
            for (std::filesystem::path at = path;; at = at.parent_path()) {
                EXPECT_LE(0, inotify_add_watch(fd_, at.c_str(), mask)) << at << ": " << strerror(errno);
                if (at == at.root_path() || at.parent_path() == at) break;
            }
        }
    }
    ~Folder_Changes() { close(fd_); }
    Folder_Changes(const Folder_Changes &) = delete;
    Folder_Changes &operator=(const Folder_Changes &) = delete;
    // Whether any change came since the last call.
    bool Any() {
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (read(fd_, events, sizeof events) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

TEST_F(Server_Sockets, Kept_File_Reports_Come_Ahead_Of_The_Reads) {
    Temp_Dir dir;
    Folder_Changes others(dir.Root());
    const std::string path = dir.Path("store.dat");
    platform::TKept_File kept;
    std::vector<int> writes;
    server.Take_Kept_File_Reports_First();
    server.OnClientRead = [&](TCustomWinSocket *s) {
        s->ReceiveText();
        const char byte = 'x';
        writes.push_back(kept.Pwrite(path, {{&byte, 1, 0}}));
        s->SendText("k");
    };
    Real_Queue_Look = platform::Kept_Files_Queued;
    platform::Kept_Files_Queued = Counted_Queue_Look;
    const int fd = Connect_And_Wait();
    const auto frame = [&] {
        ASSERT_EQ(1, send(fd, "f", 1, 0));
        ASSERT_EQ("k", Read_Peer(fd, 1));
    };
    for (int round = 0; round < 10; ++round) {
        Write_File(path, std::vector<char>(4096, 0));
        frame(); // opens the file anew and watches it
        // Reads that follow no change look at no queue. A stretch of reads during which another
        // program changed a folder on the path proves nothing and is tried again.
        bool quiet = false;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Progress_Deadline_Ms);
             !quiet && std::chrono::steady_clock::now() < until;) {
            others.Any();
            ASSERT_TRUE(Wait_Until(platform::Kept_Files_Watch_Idle, 30000));
            frame(); // the reads after a report look at the queue until they find it empty
            Queue_Looks = 0;
            writes.clear();
            for (int k = 0; k < 20; ++k) frame();
            EXPECT_EQ(std::vector<int>(20, 0), writes);
            if (others.Any()) continue;
            EXPECT_EQ(0, Queue_Looks.load()) << "round " << round;
            quiet = true;
        }
        EXPECT_TRUE(quiet) << "round " << round << ": no stretch of reads without changes in the folders on the path";
        // At once: the watch's thread may not have taken the report yet.
        std::filesystem::remove(path);
        frame();
        EXPECT_EQ(ENOENT, writes.back()) << "round " << round;
    }
    platform::Kept_Files_Queued = Real_Queue_Look;
    EXPECT_TRUE(errors.empty());
}

// Everything waiting is one chunk; bytes a handler leaves unread come with the next read event,
// ahead of anything that arrived meanwhile.
TEST_F(Server_Sockets, One_Read_Event_Takes_Everything_Waiting_And_Unread_Bytes_Come_Again) {
    std::vector<std::string> chunks;
    size_t take = 0; // 0: all
    server.OnClientRead = [&](TCustomWinSocket *s) {
        int n = s->ReceiveLength();
        if (take != 0) n = std::min(n, static_cast<int>(take));
        std::string chunk(static_cast<size_t>(n), '\0');
        ASSERT_EQ(n, s->ReceiveBuf(chunk.data(), n));
        chunks.push_back(chunk);
    };
    int fd = Connect_And_Wait();
    // Loopback queues each send before it returns: all three wait when the loop looks.
    for (const char *part : {"ab", "cd", "ef"}) ASSERT_EQ(2, send(fd, part, 2, 0));
    ASSERT_TRUE(Wait_Until([&] { return !chunks.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"abcdef"}, chunks);

    chunks.clear();
    take = 2;
    ASSERT_EQ(5, send(fd, "12345", 5, 0));
    ASSERT_TRUE(Wait_Until([&] { return chunks.size() >= 3; }));
    EXPECT_EQ((std::vector<std::string>{"12", "34", "5"}), chunks);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Server_Sockets, Peer_That_Leaves_Is_Removed_From_The_List) {
    struct Case { const char *name; bool reset; bool error_expected; };
    for (Case c : {Case{"closed", false, false}, Case{"reset", true, true}}) {
        SCOPED_TRACE(c.name);
        errors.clear();
        int first = Connect_And_Wait();
        int second = Connect_And_Wait();
        Drop_Peer(first, c.reset);
        ASSERT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 1; }));
        EXPECT_EQ(Local_Port_Of(second), server.Socket().Connections(0)->RemotePort());
        if (c.error_expected) {
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(ECONNRESET, errors[0].code);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        Drop_Peer(second, false);
        ASSERT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 0; }));
    }
}

TEST_F(Server_Sockets, Close_From_The_Server_Ends_The_Connection) {
    int fd = Connect_And_Wait();
    TCustomWinSocket *c = server.Socket().Connections(0);
    c->Close();
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ("", c->RemoteAddress());
    EXPECT_EQ(0, c->RemotePort());
    EXPECT_EQ(0, c->SendText("late")); // not connected: nothing sent, no error
    EXPECT_EQ(0, server.Socket().ActiveConnections());
    char b;
    EXPECT_TRUE(Wait_Until([&] { return recv(fd, &b, 1, MSG_DONTWAIT) == 0; }));
    EXPECT_TRUE(errors.empty());
}

TEST_F(Server_Sockets, Deactivating_Closes_Every_Connection_And_The_Port_Reopens) {
    int a = Connect_And_Wait();
    int b = Connect_And_Wait();
    server.Set_Active(false);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(0, server.Socket().ActiveConnections());
    char c;
    EXPECT_TRUE(Wait_Until([&] { return recv(a, &c, 1, MSG_DONTWAIT) == 0 && recv(b, &c, 1, MSG_DONTWAIT) == 0; }));

    server.Set_Port(port); // the same port again at once (SO_REUSEADDR)
    server.Set_Active(true);
    EXPECT_TRUE(server.Active());
    Connect_And_Wait();
}

TEST_F(Server_Sockets, Port_In_Use_Cannot_Be_Opened) {
    TServerSocket second;
    second.Set_Port(port);
    try {
        second.Open();
        FAIL() << "no exception";
    } catch (const platform::Exception &e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Address already in use")) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("bind")) << e.what();
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(0, second.Local_Port());
}

// A peer that never reads: the send cannot go through at once, which is an error, not a wait.
TEST_F(Server_Sockets, Send_That_Does_Not_Go_Through_Raises_The_Error_Unless_Cleared) {
    const std::string flood(16 << 20, 'x');
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "cleared" : "not cleared");
        errors.clear();
        server.OnClientError = [&](TCustomWinSocket *, TError_Event kind, int code) {
            errors.push_back({kind, code});
            return clear ? platform::Status_Ok() : platform::Status_Failed(code);
        };
        Connect_And_Wait();
        TCustomWinSocket *c = server.Socket().Connections(0);
        if (clear) {
            EXPECT_EQ(-1, c->SendText(flood));
        } else {
            EXPECT_THROW(c->SendText(flood), platform::Exception);
        }
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(TError_Event::eeSend, errors[0].kind);
        EXPECT_EQ(EAGAIN, errors[0].code);
        EXPECT_EQ(0, server.Socket().ActiveConnections()); // the layer closed it
        Drop_Peer(peers.back(), false);
    }
}

TEST_F(Server_Sockets, Worker_Thread_Sends_On_The_Newest_Connection) {
    EXPECT_FALSE(server.Socket().Send_Text_To_Newest("nobody"));
    int older = Connect_And_Wait();
    int newest = Connect_And_Wait();
    bool sent = false;
    std::thread worker([&] { sent = server.Socket().Send_Text_To_Newest("line\x14"); });
    worker.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ("line\x14", Read_Peer(newest, 5));
    char b;
    EXPECT_EQ(-1, recv(older, &b, 1, MSG_DONTWAIT));
}

TEST_F(Server_Sockets, Failed_Send_On_A_Worker_Runs_The_Error_Event_There_And_Closes_On_The_Main_Thread) {
    std::thread::id error_thread;
    server.OnClientError = [&](TCustomWinSocket *, TError_Event, int) {
        error_thread = std::this_thread::get_id();
        return platform::Status_Ok();
    };
    Connect_And_Wait();
    std::thread::id worker_id;
    std::thread worker([&] {
        worker_id = std::this_thread::get_id();
        server.Socket().Send_Text_To_Newest(std::string(16 << 20, 'x'));
    });
    worker.join();
    EXPECT_EQ(worker_id, error_thread);
    EXPECT_FALSE(server.Socket().Connections(0) && server.Socket().Connections(0)->Connected());
    EXPECT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 0; }));
}

// The main thread accepts and closes connections while a worker keeps sending to the newest:
// a send must never land on a freed connection or a reused descriptor.
TEST_F(Server_Sockets, Sending_To_The_Newest_Is_Not_Split_By_Closing_Connections) {
    std::atomic<bool> stop{false};
    std::atomic<int> sends{0};
    std::thread worker([&] {
        while (!stop.load()) {
            if (server.Socket().Send_Text_To_Newest("x")) ++sends;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (int i = 0; i < 150; ++i) {
        Connect_And_Wait();
        int n = server.Socket().ActiveConnections();
        // Alternately the connection the worker is sending to and the oldest one.
        if (n >= 2) server.Socket().Connections(i % 2 ? n - 1 : 0)->Close();
    }
    // On a busy machine the worker may not have run yet: a connection is left for it.
    EXPECT_TRUE(Wait_Until([&] { return sends.load() > 0; }));
    stop = true;
    worker.join();
    EXPECT_GT(sends.load(), 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Server_Sockets, Holds_2048_Concurrent_Connections) {
    const int count = 2048;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rlim_t(2 * count + 64)) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        sockaddr_in sa = Loopback(port);
        int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
        peers.push_back(fd);
    }
    ASSERT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == count; }, 60000))
        << server.Socket().ActiveConnections();
    // Every one of them is live: the last one still gets its read event.
    std::string got;
    server.OnClientRead = [&](TCustomWinSocket *s) { got += s->ReceiveText(); };
    ASSERT_EQ(3, send(peers.back(), "end", 3, 0));
    EXPECT_TRUE(Wait_Until([&] { return got == "end"; }));
    for (int fd : peers) close(fd);
    peers.clear();
    EXPECT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 0; }, 60000));
    EXPECT_TRUE(errors.empty());
}

// ---------------------------------------------------------------------------------------------

class Client_Socket : public ::testing::Test {
protected:
    void SetUp() override {
        client.Set_Address("127.0.0.1");
        client.OnConnect = [this](TCustomWinSocket *) { ++connects; active_in_connect = client.Active(); };
        client.OnError = [this](TCustomWinSocket *, TError_Event kind, int code) {
            errors.push_back({kind, code});
            return platform::Status_Ok();
        };
        client.OnRead = [this](TCustomWinSocket *s) { received += s->ReceiveText(); };
    }
    struct Error { TError_Event kind; int code; };
    TClientSocket client;
    int connects = 0;
    bool active_in_connect = false;
    std::string received;
    std::vector<Error> errors;
};

TEST_F(Client_Socket, Becomes_Active_Only_With_Its_Connect_Event) {
    TServerSocket server;
    server.Set_Port(0);
    server.Open();
    std::string at_server;
    server.OnClientRead = [&](TCustomWinSocket *s) { at_server += s->ReceiveText(); };
    client.Set_Port(server.Local_Port());

    client.Open();
    EXPECT_FALSE(client.Active()); // the connect event comes from the loop, never from Open
    EXPECT_EQ(0, connects);
    ASSERT_TRUE(Wait_Until([&] { return connects == 1; }));
    EXPECT_TRUE(active_in_connect);
    EXPECT_TRUE(client.Active());
    EXPECT_EQ("127.0.0.1", client.Socket()->RemoteAddress());
    EXPECT_EQ(server.Local_Port(), client.Socket()->RemotePort());
    client.Open(); // already active: nothing happens
    EXPECT_EQ(1, connects);

    ASSERT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 1; }));
    EXPECT_EQ(3, client.Socket()->SendText("abc"));
    EXPECT_TRUE(Wait_Until([&] { return at_server == "abc"; }));
    EXPECT_EQ(1, server.Socket().Connections(0)->SendText("\x06"));
    EXPECT_TRUE(Wait_Until([&] { return received == "\x06"; }));

    // The server side closes: the client is no longer active, without an error.
    server.Close();
    EXPECT_TRUE(Wait_Until([&] { return !client.Active(); }));
    EXPECT_TRUE(errors.empty());
}

TEST_F(Client_Socket, Refused_Connection_Is_An_Error_Event_With_Econnrefused) {
    client.Set_Port(Free_Tcp_Port()); // nothing listens there
    client.Open();
    ASSERT_TRUE(Wait_Until([&] { return !errors.empty(); }));
    EXPECT_EQ(TError_Event::eeConnect, errors[0].kind);
    EXPECT_EQ(ECONNREFUSED, errors[0].code);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(0, connects);
    // Cleared: no exception came out of the loop, and the next attempt can be made.
    errors.clear();
    client.Open();
    ASSERT_TRUE(Wait_Until([&] { return !errors.empty(); }));
    EXPECT_EQ(1u, errors.size());
}

TEST_F(Client_Socket, Deactivating_Ends_An_Attempt_And_A_Connection) {
    TServerSocket server;
    server.Set_Port(0);
    server.Open();
    client.Set_Port(server.Local_Port());
    int accepted = 0;
    server.OnClientConnect = [&](TCustomWinSocket *) { ++accepted; };
    client.Open();
    client.Set_Active(false); // still connecting: the attempt is dropped
    // The server sees the dropped attempt come and go; the client never reports it.
    ASSERT_TRUE(Wait_Until([&] { return accepted == 1 && server.Socket().ActiveConnections() == 0; }));
    EXPECT_EQ(0, connects);
    EXPECT_FALSE(client.Active());
    EXPECT_TRUE(errors.empty());

    client.Set_Active(true);
    ASSERT_TRUE(Wait_Until([&] { return client.Active(); }));
    ASSERT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 1; }));
    client.Set_Active(false);
    EXPECT_FALSE(client.Active());
    EXPECT_TRUE(Wait_Until([&] { return server.Socket().ActiveConnections() == 0; }));
}

TEST_F(Client_Socket, Open_Refuses_A_Missing_Or_Bad_Address) {
    struct Case { const char *address; const char *message; };
    for (Case c : {Case{"", "No address specified"}, Case{"localhost", "Invalid IP address: localhost"},
                   Case{"300.1.1.1", "Invalid IP address: 300.1.1.1"}}) {
        SCOPED_TRACE(c.address);
        client.Set_Address(c.address);
        client.Set_Port(9);
        try {
            client.Open();
            FAIL() << "no exception";
        } catch (const platform::Exception &e) {
            EXPECT_STREQ(c.message, e.what());
        }
        EXPECT_FALSE(client.Active());
    }
}

} // namespace
