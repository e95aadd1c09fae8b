// TServerSocket and TClientSocket: non-blocking TCP sockets whose accept, connect, read and
// error events arrive on the main thread (QSocketNotifier). Errors are reported through the
// error event with the errno value; the handler returns what it decided: success when it handled
// the error, else the failure the layer throws afterwards as platform::Exception (with no
// handler, the error itself), which the application's default handler shows.
//
// Threads: everything runs on the main thread except SendText / SendBuf (any thread, one
// non-blocking send) and TServerWinSocket::Send_Text_To_Newest (any thread). A send that
// fails on a worker thread runs the error event on that thread.
#pragma once
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.h"

class QSocketNotifier;

namespace platform {

enum class TError_Event { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept };

class TCustomWinSocket;
class TSocket_Poller;
using TSocket_Notify_Event = std::function<void(TCustomWinSocket *Socket)>;
using TSocket_Error_Event = std::function<TStatus(TCustomWinSocket *Socket, TError_Event Error_Event, int Error_Code)>;

// The component side of a connection: runs its events and is told when it has closed.
class TSocket_Owner {
public:
    virtual ~TSocket_Owner() = default;
    virtual QObject *Event_Context() = 0;
    virtual void Socket_Read(TCustomWinSocket *socket) = 0;
    // What the error event decided: success when handled, else the failure to raise.
    virtual TStatus Socket_Error(TCustomWinSocket *socket, TError_Event kind, int code) = 0;
    virtual void Socket_Connected(TCustomWinSocket *socket) = 0;
    virtual void Socket_Closed(TCustomWinSocket *socket) = 0;
    // Where the connections' read readiness is watched: one set for all of them, so that a turn
    // of the event loop costs what is ready, not what is connected. Null: a notifier each.
    virtual std::shared_ptr<TSocket_Poller> Poller() { return nullptr; }
};

// One TCP connection: accepted by a TServerSocket or made by a TClientSocket.
class TCustomWinSocket : public std::enable_shared_from_this<TCustomWinSocket> {
public:
    explicit TCustomWinSocket(TSocket_Owner *owner);
    ~TCustomWinSocket();
    TCustomWinSocket(const TCustomWinSocket &) = delete;
    TCustomWinSocket &operator=(const TCustomWinSocket &) = delete;

    bool Connected() const { return connected_.load(std::memory_order_acquire); }
    // Dotted IPv4 text of the peer; empty when not connected.
    std::string RemoteAddress() const;
    // The peer's port; 0 when not connected.
    int RemotePort() const;
    // The peer this connection had, also once it is closed (for the disconnect event).
    std::string Peer_Address() const;
    int Peer_Port() const;

    // Bytes waiting to be read. Within the read event: the bytes that the event took in its
    // one read of everything waiting; elsewhere FIONREAD.
    int ReceiveLength();
    // Reads up to count bytes, the event's bytes first: the number read, 0 when nothing is
    // there, -1 after an error (reported through the error event, and the connection is closed).
    int ReceiveBuf(void *buf, int count);
    std::string ReceiveText();
    // Main thread: runs the read event now when bytes wait, as their notification would; for a
    // wait that must take a peer's answer while the rest of the event loop stays queued. A
    // peer's close is left to the notification.
    void Read_Waiting();

    // One non-blocking send, from any thread. A failed or short send (including a peer that
    // does not read) runs the error event and closes the connection. The number of bytes
    // sent, 0 when not connected, -1 after an error.
    int SendBuf(const void *buf, int count);
    int SendText(const std::string &text) { return SendBuf(text.data(), static_cast<int>(text.size())); }

    // Closes the connection. On the main thread at once; from a worker thread the socket is
    // shut down at once and released on the main thread.
    void Close();

private:
    friend class TServerSocket;
    friend class TClientSocket;
    friend class TServerWinSocket;
    friend class TSocket_Poller;

    void Attach(int fd, const std::string &address, int port); // main thread
    void Watch_Read();
    void Watch_Connect();
    void On_Readable();
    void Deliver_Pending(uint64_t generation);
    void On_Connect_Ready();
    void Close_Now(uint64_t generation);
    void Fail(TError_Event kind, int code, const char *api);
    int Send_Locked(const void *buf, int count, int &error); // fd_lock_ held
    bool In_Owner_Thread() const;

    TSocket_Owner *owner_;
    mutable std::mutex fd_lock_;   // the descriptor is never closed during a send
    int fd_ = -1;
    uint64_t generation_ = 0;      // which attachment a queued close belongs to
    std::string remote_address_;
    int remote_port_ = 0;
    std::atomic<bool> connected_{false};
    bool accepted_ = false;        // by a listener: counts against the descriptor reserve
    // What the read event took from the kernel and the handler has not read yet (main thread).
    std::string pending_;
    std::shared_ptr<TSocket_Poller> poller_; // while the read readiness is watched there
    uint64_t poll_id_ = 0;
    QSocketNotifier *read_notifier_ = nullptr;
    QSocketNotifier *write_notifier_ = nullptr;
};

// The listener's socket: its accepted connections, oldest first.
class TServerWinSocket {
public:
    int ActiveConnections() const;
    // The connection at index (0 = oldest); nullptr outside the list. Main thread only.
    TCustomWinSocket *Connections(int index) const;
    // Takes the newest connection and sends on it as one step that the main thread cannot
    // split (it cannot close or free that connection meanwhile). False when there is none.
    bool Send_Text_To_Newest(const std::string &text);

private:
    friend class TServerSocket;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<TCustomWinSocket>> connections_;
};

class TServerSocket : public QObject, private TSocket_Owner {
public:
    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override;

    bool Active() const { return listen_fd_ >= 0; }
    void Set_Active(bool on);
    // Listens on all IPv4 addresses on Port(); usable when it returns. Throws
    // platform::Exception when the port cannot be opened.
    void Open();
    // Closes the listener and every connection.
    void Close();

    int Port() const { return port_; }
    void Set_Port(int port) { port_ = port; }
    // The port actually bound (Port() 0 binds a free one); 0 when not active.
    int Local_Port() const;

    TServerWinSocket &Socket() { return socket_; }

    // The read handlers write kept files (platform/kept_file.h): each batch of ready connections
    // takes the files' change reports first, so that a change reported before the batch is seen
    // by its writes without a look at the report queue per write.
    void Take_Kept_File_Reports_First();

    TSocket_Notify_Event OnClientConnect;
    TSocket_Notify_Event OnClientRead;
    TSocket_Error_Event OnClientError;
    // A connection has closed, from either side: it is no longer connected and leaves the list.
    TSocket_Notify_Event OnClientDisconnect;

private:
    QObject *Event_Context() override { return this; }
    void Socket_Read(TCustomWinSocket *socket) override;
    TStatus Socket_Error(TCustomWinSocket *socket, TError_Event kind, int code) override;
    void Socket_Connected(TCustomWinSocket *) override {}
    void Socket_Closed(TCustomWinSocket *socket) override;
    std::shared_ptr<TSocket_Poller> Poller() override;
    void On_Acceptable();
    void Release_Closed();

    int port_ = 0;
    int listen_fd_ = -1;
    QSocketNotifier *accept_notifier_ = nullptr;
    std::shared_ptr<TSocket_Poller> poller_;
    bool kept_file_reports_ = false;
    TServerWinSocket socket_;
    // Closed connections stay allocated until the next turn of the event loop, so a handler
    // that closed its own connection can still use it.
    std::vector<std::shared_ptr<TCustomWinSocket>> closed_;
    bool release_queued_ = false;
};

class TClientSocket : public QObject, private TSocket_Owner {
public:
    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override;

    // True only from the connect event until the connection closes. Any thread.
    bool Active() const { return socket_->Connected(); }
    void Set_Active(bool on);
    // Starts connecting to Address():Port() and returns at once; the connect event or the
    // error event follows. Throws platform::Exception when the attempt cannot start.
    void Open();
    void Close();

    const std::string &Address() const { return address_; }
    void Set_Address(const std::string &address) { address_ = address; }
    int Port() const { return port_; }
    void Set_Port(int port) { port_ = port; }

    // The one socket of this component; it lives as long as the component.
    TCustomWinSocket *Socket() { return socket_.get(); }

    TSocket_Notify_Event OnConnect;
    TSocket_Notify_Event OnRead;
    TSocket_Error_Event OnError;

private:
    QObject *Event_Context() override { return this; }
    void Socket_Read(TCustomWinSocket *socket) override;
    TStatus Socket_Error(TCustomWinSocket *socket, TError_Event kind, int code) override;
    void Socket_Connected(TCustomWinSocket *socket) override;
    void Socket_Closed(TCustomWinSocket *) override {}

    std::string address_;
    int port_ = 0;
    std::shared_ptr<TCustomWinSocket> socket_;
};

// Raises the soft limit of open descriptors to the hard limit. The listeners keep a reserve of
// descriptors below the soft limit: connections beyond it are closed as soon as accepted.
void Raise_File_Limit();

} // namespace platform
