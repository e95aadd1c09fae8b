#include "platform/sockets.h"

#include "platform/exception.h"
#include "platform/kept_file.h"
#include "platform/sys.h"
#include "platform/system.h"

#include <QEvent>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <unordered_map>
#include <arpa/inet.h>
#include <cstring>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Calls back from event() itself rather than through a signal, so that an exception thrown by
// a handler reaches the application's notify() like any other event handler's.
class TSocket_Notifier : public QSocketNotifier {
public:
    TSocket_Notifier(int fd, Type type, QObject *parent, std::function<void()> on_ready)
        : QSocketNotifier(fd, type, parent), on_ready_(std::move(on_ready)) {}

protected:
    bool event(QEvent *e) override {
        if (e->type() == QEvent::SockAct || e->type() == QEvent::SockClose) {
            if (isEnabled() && on_ready_) on_ready_();
            return true;
        }
        return QSocketNotifier::event(e);
    }

private:
    std::function<void()> on_ready_;
};

void Drop_Notifier(QSocketNotifier *&n) {
    if (!n) return;
    n->setEnabled(false);
    n->deleteLater(); // it may be the notifier whose event is running now
    n = nullptr;
}

// Descriptors that the listeners leave to the rest of the program: the store and log files, the
// toolkit's pipes and notifiers, the output link. Without them an accepted frame could not be
// stored and the event loop itself fails.
constexpr long Descriptor_Reserve = 64;

// Accepted connections whose descriptor is open, over all listeners.
std::atomic<long> Accepted_Descriptors{0};

// Whether a newly accepted descriptor may be kept: the lowest free number was fd, so at or
// above the line fewer than the reserve are left; the count guards against the gaps below it.
bool Leaves_Reserve(int fd) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
    const long usable = static_cast<long>(rl.rlim_cur) - Descriptor_Reserve;
    return fd < usable && Accepted_Descriptors.load(std::memory_order_relaxed) < usable;
}

std::string Peer_Address(const sockaddr_in &sa) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

} // namespace

// The read readiness of many connections through one epoll set, behind one notifier of the
// main loop: the loop then polls one descriptor however many transmitters stay connected, and
// a turn hands out only the connections that are ready. Level-triggered, as the notifiers were:
// what one turn leaves (more than a batch, or an exception from a handler) comes back next turn.
class TSocket_Poller : public std::enable_shared_from_this<TSocket_Poller> {
public:
    explicit TSocket_Poller(QObject *context) {
        const TSys_Result<int> ep = Sys_Epoll_Create();
        if (!ep.Ok()) return; // the connections then get notifiers of their own
        ep_ = ep.Value;
        notifier_ = new TSocket_Notifier(ep_, QSocketNotifier::Read, context, [this] { On_Ready(); });
    }
    ~TSocket_Poller() {
        Drop_Notifier(notifier_);
        if (ep_ >= 0) Sys_Close(ep_);
    }
    TSocket_Poller(const TSocket_Poller &) = delete;
    TSocket_Poller &operator=(const TSocket_Poller &) = delete;

    bool Usable() const { return ep_ >= 0; }

    // Each batch takes the kept files' change reports ahead of its connections (see
    // TKept_Paths_Batch): edge-triggered, the descriptor is ready in the first batch after each
    // report and costs nothing in the others.
    void Watch_Kept_File_Reports() {
        if (ep_ < 0 || reports_) return;
        const TSys_Result<int> fd = Kept_Files_Report_Descriptor();
        reports_ = fd.Ok() && Sys_Epoll_Add(ep_, fd.Value, EPOLLIN | EPOLLET, Reports_Id) == 0;
    }

    // The id the connection is watched under; 0 when the set refused it.
    uint64_t Add(int fd, std::weak_ptr<TCustomWinSocket> socket) {
        const uint64_t id = ++last_id_;
        if (Sys_Epoll_Add(ep_, fd, EPOLLIN, id) != 0) return 0;
        watched_.emplace(id, std::move(socket));
        return id;
    }
    // Before the descriptor is closed: an entry already reported in this turn finds nothing.
    void Remove(int fd, uint64_t id) {
        Sys_Epoll_Remove(ep_, fd);
        watched_.erase(id);
    }

private:
    static constexpr uint64_t Reports_Id = UINT64_MAX;
    static constexpr int Batch = 256;
    // Under load the set is ready again by the time a batch is answered: the next batch is taken
    // at once, which spares the event loop's poll and dispatch per batch. Bounded (about 10 ms of
    // frames), so that timers, queued calls and the window still get their turn.
    static constexpr int Turn_Limit = 1024;

    void On_Ready() {
        // A handler may drop the last other owner (a modal box's loop closing the port): the set
        // outlives this turn, which takes batch after batch from it.
        const std::shared_ptr<TSocket_Poller> keep = shared_from_this();
        for (int handed = 0; handed < Turn_Limit;) {
            TSys_Ready ready[Batch];
            const TSys_Result<int> n = Sys_Epoll_Ready(ep_, ready, Batch);
            if (!n.Ok() || n.Value == 0) return;
            handed += n.Value;
            if (!reports_) {
                Hand_Out(ready, n.Value);
                continue;
            }
            // A full batch may have left the report behind in the set: its writes look at the queue.
            bool reported = n.Value == Batch;
            for (int i = 0; i < n.Value; ++i) reported = reported || ready[i].Data == Reports_Id;
            const TKept_Paths_Batch batch(reported);
            Hand_Out(ready, n.Value);
        }
    }

    void Hand_Out(const TSys_Ready *ready, int n) {
        for (int i = 0; i < n; ++i) {
            const auto it = watched_.find(ready[i].Data);
            if (it == watched_.end()) continue; // closed by a handler earlier in this turn, or the reports
            if (auto socket = it->second.lock()) socket->On_Readable();
        }
    }

    int ep_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    bool reports_ = false;
    uint64_t last_id_ = 0;
    std::unordered_map<uint64_t, std::weak_ptr<TCustomWinSocket>> watched_;
};

void Raise_File_Limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// ---------------------------------------------------------------------------------------------
// TCustomWinSocket

TCustomWinSocket::TCustomWinSocket(TSocket_Owner *owner) : owner_(owner) {}

TCustomWinSocket::~TCustomWinSocket() {
    // Notifiers are children of the component and go with it; only the descriptor is ours.
    if (fd_ >= 0) {
        Sys_Close(fd_);
        if (accepted_) Accepted_Descriptors.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool TCustomWinSocket::In_Owner_Thread() const {
    return QThread::currentThread() == owner_->Event_Context()->thread();
}

std::string TCustomWinSocket::RemoteAddress() const {
    std::lock_guard<std::mutex> g(fd_lock_);
    return connected_.load() ? remote_address_ : std::string();
}

int TCustomWinSocket::RemotePort() const {
    std::lock_guard<std::mutex> g(fd_lock_);
    return connected_.load() ? remote_port_ : 0;
}

std::string TCustomWinSocket::Peer_Address() const {
    std::lock_guard<std::mutex> g(fd_lock_);
    return remote_address_;
}

int TCustomWinSocket::Peer_Port() const {
    std::lock_guard<std::mutex> g(fd_lock_);
    return remote_port_;
}

void TCustomWinSocket::Attach(int fd, const std::string &address, int port) {
    std::lock_guard<std::mutex> g(fd_lock_);
    fd_ = fd;
    ++generation_;
    pending_.clear();
    remote_address_ = address;
    remote_port_ = port;
}

void TCustomWinSocket::Watch_Read() {
    std::weak_ptr<TCustomWinSocket> weak = weak_from_this();
    if (auto poller = owner_->Poller()) {
        poll_id_ = poller->Add(fd_, weak);
        if (poll_id_ != 0) {
            poller_ = std::move(poller);
            return;
        }
    }
    read_notifier_ = new TSocket_Notifier(fd_, QSocketNotifier::Read, owner_->Event_Context(), [weak] {
        if (auto self = weak.lock()) self->On_Readable();
    });
}

void TCustomWinSocket::Watch_Connect() {
    std::weak_ptr<TCustomWinSocket> weak = weak_from_this();
    write_notifier_ = new TSocket_Notifier(fd_, QSocketNotifier::Write, owner_->Event_Context(), [weak] {
        if (auto self = weak.lock()) self->On_Connect_Ready();
    });
}

int TCustomWinSocket::ReceiveLength() {
    if (!pending_.empty()) return static_cast<int>(pending_.size());
    std::lock_guard<std::mutex> g(fd_lock_);
    int n = 0;
    if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return n;
}

int TCustomWinSocket::ReceiveBuf(void *buf, int count) {
    if (!pending_.empty()) {
        const size_t n = std::min(pending_.size(), count > 0 ? static_cast<size_t>(count) : size_t{0});
        std::memcpy(buf, pending_.data(), n);
        pending_.erase(0, n);
        return static_cast<int>(n);
    }
    TSys_Result<size_t> r;
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        if (fd_ < 0) return 0;
        r = Sys_Recv(fd_, buf, count > 0 ? static_cast<size_t>(count) : 0, MSG_DONTWAIT);
    }
    if (r.Ok()) return static_cast<int>(r.Value);
    if (r.Error == EAGAIN || r.Error == EWOULDBLOCK) return 0;
    Fail(TError_Event::eeReceive, r.Error, "recv");
    return -1;
}

void TCustomWinSocket::Read_Waiting() {
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        int n = 0;
        if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0 || n <= 0) return;
    }
    On_Readable();
}

std::string TCustomWinSocket::ReceiveText() {
    std::string text(static_cast<size_t>(ReceiveLength()), '\0');
    int r = ReceiveBuf(text.data(), static_cast<int>(text.size()));
    text.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return text;
}

int TCustomWinSocket::Send_Locked(const void *buf, int count, int &error) {
    if (count <= 0) return 0;
    const TSys_Result<size_t> r = Sys_Send(fd_, buf, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (!r.Ok()) {
        error = r.Error;
        return -1;
    }
    // The rest would have to wait for a peer that may never read: the frame is broken anyway.
    if (r.Value < static_cast<size_t>(count)) error = EAGAIN;
    return static_cast<int>(r.Value);
}

int TCustomWinSocket::SendBuf(const void *buf, int count) {
    int error = 0;
    int sent;
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        if (fd_ < 0 || !connected_.load()) return 0;
        sent = Send_Locked(buf, count, error);
    }
    if (error == 0) return sent;
    Fail(TError_Event::eeSend, error, "send");
    return -1;
}

void TCustomWinSocket::Fail(TError_Event kind, int code, const char *api) {
    const TStatus left = owner_->Socket_Error(this, kind, code);
    Close();
    if (!left.Ok()) throw Exception(Socket_Error_Message(left.Error, api));
}

void TCustomWinSocket::Close() {
    uint64_t generation;
    if (In_Owner_Thread()) {
        {
            std::lock_guard<std::mutex> g(fd_lock_);
            generation = generation_;
        }
        Close_Now(generation);
        return;
    }
    // Notifiers belong to the main thread: stop the traffic now, release it there.
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        connected_.store(false, std::memory_order_release);
        generation = generation_;
    }
    std::weak_ptr<TCustomWinSocket> weak = weak_from_this();
    QMetaObject::invokeMethod(owner_->Event_Context(), [weak, generation] {
        if (auto self = weak.lock()) self->Close_Now(generation);
    }, Qt::QueuedConnection);
}

void TCustomWinSocket::Close_Now(uint64_t generation) {
    auto keep = shared_from_this();
    int fd;
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        if (generation != generation_ || fd_ < 0) return;
        fd = fd_;
        fd_ = -1;
        connected_.store(false, std::memory_order_release);
    }
    pending_.clear();
    if (poller_) {
        poller_->Remove(fd, poll_id_);
        poller_.reset();
        poll_id_ = 0;
    }
    Drop_Notifier(read_notifier_);
    Drop_Notifier(write_notifier_);
    Sys_Close(fd);
    if (accepted_) Accepted_Descriptors.fetch_sub(1, std::memory_order_relaxed);
    owner_->Socket_Closed(this);
}

void TCustomWinSocket::On_Readable() {
    auto keep = shared_from_this();
    int fd;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        fd = fd_;
        generation = generation_;
    }
    if (fd < 0) return;
    // One recv takes everything waiting (frames are far smaller than the buffer), so a read
    // costs one system call; only a full buffer asks the kernel for the rest.
    thread_local char buffer[65536];
    const TSys_Result<size_t> r = Sys_Recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (!r.Ok()) {
        if (r.Error == EAGAIN || r.Error == EWOULDBLOCK) return;
        Fail(TError_Event::eeReceive, r.Error, "recv");
        return;
    }
    if (r.Value == 0) { // the peer closed: the connection leaves the list
        Close_Now(generation);
        return;
    }
    pending_.append(buffer, r.Value);
    if (r.Value == sizeof buffer) {
        int more = 0;
        if (ioctl(fd, FIONREAD, &more) == 0 && more > 0) {
            const size_t had = pending_.size();
            pending_.resize(had + static_cast<size_t>(more));
            const TSys_Result<size_t> m = Sys_Recv(fd, pending_.data() + had, static_cast<size_t>(more), MSG_DONTWAIT);
            pending_.resize(had + m.Value); // nothing on failure
        }
    }
    Deliver_Pending(generation);
}

void TCustomWinSocket::Deliver_Pending(uint64_t generation) {
    auto keep = shared_from_this();
    owner_->Socket_Read(this);
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        if (generation != generation_ || fd_ < 0) return;
    }
    if (pending_.empty()) return;
    // Bytes the handler left unread raise the read event again, as unread bytes in the kernel
    // would; new bytes arriving meanwhile join them in the same chunk.
    std::weak_ptr<TCustomWinSocket> weak = weak_from_this();
    QMetaObject::invokeMethod(owner_->Event_Context(), [weak, generation] {
        auto self = weak.lock();
        if (!self || self->pending_.empty()) return;
        {
            std::lock_guard<std::mutex> g(self->fd_lock_);
            if (generation != self->generation_ || self->fd_ < 0) return;
        }
        self->Deliver_Pending(generation);
    }, Qt::QueuedConnection);
}

void TCustomWinSocket::On_Connect_Ready() {
    auto keep = shared_from_this();
    int fd;
    {
        std::lock_guard<std::mutex> g(fd_lock_);
        fd = fd_;
    }
    if (fd < 0) return;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == EINPROGRESS) return;
    Drop_Notifier(write_notifier_);
    if (error != 0) {
        Fail(TError_Event::eeConnect, error, "connect");
        return;
    }
    connected_.store(true, std::memory_order_release);
    Watch_Read();
    owner_->Socket_Connected(this);
}

// ---------------------------------------------------------------------------------------------
// TServerWinSocket

int TServerWinSocket::ActiveConnections() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(connections_.size());
}

TCustomWinSocket *TServerWinSocket::Connections(int index) const {
    std::lock_guard<std::mutex> g(lock_);
    if (index < 0 || static_cast<size_t>(index) >= connections_.size()) return nullptr;
    return connections_[static_cast<size_t>(index)].get();
}

bool TServerWinSocket::Send_Text_To_Newest(const std::string &text) {
    std::shared_ptr<TCustomWinSocket> newest;
    int error = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (connections_.empty()) return false;
        newest = connections_.back();
        std::lock_guard<std::mutex> f(newest->fd_lock_);
        if (newest->fd_ >= 0 && newest->connected_.load())
            newest->Send_Locked(text.data(), static_cast<int>(text.size()), error);
    }
    // Outside the locks: the handler may wait for the main thread.
    if (error != 0) newest->Fail(TError_Event::eeSend, error, "send");
    return true;
}

// ---------------------------------------------------------------------------------------------
// TServerSocket

TServerSocket::TServerSocket(QObject *parent) : QObject(parent) {}

TServerSocket::~TServerSocket() {
    OnClientDisconnect = nullptr; // its owner is going away too
    Close();
    closed_.clear();
}

void TServerSocket::Set_Active(bool on) {
    if (on) Open(); else Close();
}

int TServerSocket::Local_Port() const {
    if (listen_fd_ < 0) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

void TServerSocket::Open() {
    if (Active()) return;
    if (port_ < 0 || port_ > 65535) throw Exception(Socket_Error_Message(EINVAL, "bind"));
    Raise_File_Limit();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception(Socket_Error_Message(errno, "socket"));
    int one = 1;
    // Without it a restart finds the port taken for minutes by the last run's closed connections;
    // a refusal is reported as a refused bind would be.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        int error = errno;
        Sys_Close(fd);
        throw Exception(Socket_Error_Message(error, "setsockopt"));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        int error = errno;
        Sys_Close(fd);
        throw Exception(Socket_Error_Message(error, "bind"));
    }
    // The kernel caps the backlog at net.core.somaxconn.
    if (::listen(fd, 4096) != 0) {
        int error = errno;
        Sys_Close(fd);
        throw Exception(Socket_Error_Message(error, "listen"));
    }
    listen_fd_ = fd;
    accept_notifier_ = new TSocket_Notifier(fd, QSocketNotifier::Read, this, [this] { On_Acceptable(); });
}

void TServerSocket::Close() {
    Drop_Notifier(accept_notifier_);
    if (listen_fd_ >= 0) {
        Sys_Close(listen_fd_);
        listen_fd_ = -1;
    }
    std::vector<std::shared_ptr<TCustomWinSocket>> all;
    {
        std::lock_guard<std::mutex> g(socket_.lock_);
        all = socket_.connections_;
    }
    for (auto &c : all) c->Close();
}

void TServerSocket::On_Acceptable() {
    // Bounded, so that a flood of connections does not starve the other events.
    for (int i = 0; i < 256 && listen_fd_ >= 0; ++i) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const TSys_Result<int> accepted = Sys_Accept(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (!accepted.Ok()) {
            const int error = accepted.Error;
            if (error == ECONNABORTED) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // The pending connection stays readable: pause instead of spinning on it.
                accept_notifier_->setEnabled(false);
                QTimer::singleShot(100, this, [this] {
                    if (accept_notifier_) accept_notifier_->setEnabled(true);
                });
            }
            return;
        }
        const int fd = accepted.Value;
        if (!Leaves_Reserve(fd)) {
            // Closed at once: the peer learns it now, and the last descriptors stay free.
            Sys_Close(fd);
            continue;
        }
        auto c = std::make_shared<TCustomWinSocket>(static_cast<TSocket_Owner *>(this));
        c->accepted_ = true;
        Accepted_Descriptors.fetch_add(1, std::memory_order_relaxed);
        c->Attach(fd, Peer_Address(sa), ntohs(sa.sin_port));
        c->connected_.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> g(socket_.lock_);
            socket_.connections_.push_back(c);
        }
        c->Watch_Read();
        if (OnClientConnect) OnClientConnect(c.get());
    }
}

void TServerSocket::Take_Kept_File_Reports_First() {
    kept_file_reports_ = true;
    if (poller_) poller_->Watch_Kept_File_Reports();
}

std::shared_ptr<TSocket_Poller> TServerSocket::Poller() {
    if (!poller_) {
        poller_ = std::make_shared<TSocket_Poller>(this);
        if (kept_file_reports_) poller_->Watch_Kept_File_Reports();
    }
    return poller_->Usable() ? poller_ : nullptr;
}

void TServerSocket::Socket_Read(TCustomWinSocket *socket) {
    if (OnClientRead) OnClientRead(socket);
    else socket->ReceiveText(); // nobody wants it, and unread bytes would raise the event forever
}

TStatus TServerSocket::Socket_Error(TCustomWinSocket *socket, TError_Event kind, int code) {
    return OnClientError ? OnClientError(socket, kind, code) : Status_Failed(code);
}

void TServerSocket::Socket_Closed(TCustomWinSocket *socket) {
    std::shared_ptr<TCustomWinSocket> found;
    {
        std::lock_guard<std::mutex> g(socket_.lock_);
        auto &list = socket_.connections_;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->get() == socket) {
                found = std::move(*it);
                list.erase(it);
                break;
            }
        }
    }
    if (!found) return;
    closed_.push_back(std::move(found));
    if (!release_queued_) {
        release_queued_ = true;
        QMetaObject::invokeMethod(this, [this] { Release_Closed(); }, Qt::QueuedConnection);
    }
    if (OnClientDisconnect) OnClientDisconnect(socket);
}

void TServerSocket::Release_Closed() {
    release_queued_ = false;
    closed_.clear();
}

// ---------------------------------------------------------------------------------------------
// TClientSocket

TClientSocket::TClientSocket(QObject *parent)
    : QObject(parent), socket_(std::make_shared<TCustomWinSocket>(static_cast<TSocket_Owner *>(this))) {}

TClientSocket::~TClientSocket() {
    Close();
}

void TClientSocket::Set_Active(bool on) {
    if (on) Open(); else Close();
}

void TClientSocket::Open() {
    if (Active()) return;
    if (address_.empty()) throw Exception("No address specified");
    in_addr addr{};
    if (inet_pton(AF_INET, address_.c_str(), &addr) != 1) throw Exception("Invalid IP address: " + address_);
    if (port_ <= 0 || port_ > 65535) throw Exception(Socket_Error_Message(EINVAL, "connect"));
    socket_->Close(); // an attempt still under way
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception(Socket_Error_Message(errno, "socket"));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    // Interrupted, the attempt goes on in the background as an unfinished one does (calling
    // connect again would answer EALREADY): both end in the connect event.
    const int error = Sys_Connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (error != 0 && error != EINPROGRESS && error != EINTR) {
        Sys_Close(fd);
        throw Exception(Socket_Error_Message(error, "connect"));
    }
    // Even a connection made at once is reported by the connect event, from the loop.
    socket_->Attach(fd, address_, port_);
    socket_->Watch_Connect();
}

void TClientSocket::Close() {
    socket_->Close();
}

void TClientSocket::Socket_Read(TCustomWinSocket *socket) {
    if (OnRead) OnRead(socket);
    else socket->ReceiveText();
}

TStatus TClientSocket::Socket_Error(TCustomWinSocket *socket, TError_Event kind, int code) {
    return OnError ? OnError(socket, kind, code) : Status_Failed(code);
}

void TClientSocket::Socket_Connected(TCustomWinSocket *socket) {
    if (OnConnect) OnConnect(socket);
}

} // namespace platform
