// Another process holding a file on a file system that does not answer: a FUSE mount served by a
// thread of the test, which answers what the holder's open needs and then never answers a
// request for the file's attributes (stat, as a hung FUSE daemon or a dead NFS server would not).
// The mount lives in a user and mount namespace of the holder's own, so that no privilege is
// needed and nothing is left mounted; the test process reaches the file only through the
// holder's /proc/<pid>/fd link. stat() of that link asks the FUSE server and waits; readlink()
// of it does not. Stop (or the destructor) aborts the connection, which ends any waiting stat.
#pragma once
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class Hung_Fuse {
public:
    Hung_Fuse() = default;
    Hung_Fuse(const Hung_Fuse &) = delete;
    Hung_Fuse &operator=(const Hung_Fuse &) = delete;
    ~Hung_Fuse() { Stop(); }

    // Mounts on mount_dir (an empty folder) and starts the holder: empty when it holds the file,
    // else why it could not (no user namespaces, no /dev/fuse).
    std::string Start(const std::string &mount_dir) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::strerror(errno);
        const std::string file = mount_dir + "/f";
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        holder_ = fork();
        if (holder_ < 0) return std::strerror(errno);
        if (holder_ == 0) {
            close(pair[0]);
            Run_Holder(pair[1], mount_dir.c_str(), file.c_str(), uid, gid);
        }
        close(pair[1]);
        link_ = pair[0];
        // The holder hands over the device of its mount, then opens the file once it is served.
        char tag = 0;
        int fuse = -1;
        if (!Receive(tag, fuse) || tag != 'M') return Failure(tag);
        fuse_ = fuse;
        server_ = std::thread([this] { Serve(); });
        if (!Receive(tag, fuse) || tag != 'R') return Failure(tag);
        holding_ = true;
        return {};
    }

    pid_t Holder() const { return holder_; }
    // Whether anyone asked for the held file's attributes since the holder opened it.
    bool Getattr_Seen() const { return getattr_seen_.load(); }

    void Stop() {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
            holder_ = -1;
        }
        stop_ = true;
        if (server_.joinable()) server_.join();
        if (fuse_ >= 0) close(fuse_); // the last descriptor of the connection: it is aborted
        fuse_ = -1;
        if (link_ >= 0) close(link_);
        link_ = -1;
    }

private:
    std::string Failure(char tag) {
        Stop();
        if (tag == 'U') return "no user namespace for the FUSE mount";
        if (tag == 'D') return "/dev/fuse cannot be opened";
        if (tag == 'F') return "FUSE cannot be mounted here";
        return "the FUSE holder did not start";
    }

    // One tag byte, with a descriptor along with 'M'; waits up to 30 s.
    bool Receive(char &tag, int &fd) {
        pollfd p{link_, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return false;
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&tag, 1};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(link_, &m, MSG_CMSG_CLOEXEC) != 1) return false;
        if (cmsghdr *c = CMSG_FIRSTHDR(&m); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        return true;
    }

    static void Send_Tag(int link, char tag, int fd = -1) {
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&tag, 1};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        if (fd >= 0) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof fd);
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        sendmsg(link, &m, 0);
    }

    static bool Write_Text(const char *path, const char *text) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
        close(fd);
        return ok;
    }

    // The forked holder: only calls that need no lock another thread may have held at the fork.
    [[noreturn]] static void Run_Holder(int link, const char *mount_dir, const char *file, uid_t uid, gid_t gid) {
        // Nothing of the test's but the link: a port the test opened must not look held by this.
        if (link > 3) close_range(3, static_cast<unsigned>(link) - 1, 0);
        close_range(static_cast<unsigned>(link) + 1, ~0u, 0);
        char map[64];
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            Send_Tag(link, 'U');
            _exit(1);
        }
        Write_Text("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        Write_Text("/proc/self/uid_map", map);
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        Write_Text("/proc/self/gid_map", map);
        // Opened inside the namespace: the mount takes only a device opened there.
        const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            Send_Tag(link, 'D');
            _exit(1);
        }
        char options[128];
        std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fuse);
        if (mount("korvel-hung", mount_dir, "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
            Send_Tag(link, 'F');
            _exit(1);
        }
        Send_Tag(link, 'M', fuse);
        close(fuse);
        const int held = open(file, O_RDONLY | O_CLOEXEC);
        if (held < 0) _exit(1);
        Send_Tag(link, 'R');
        for (;;) pause();
    }

    void Reply(uint64_t unique, int error, const void *data = nullptr, size_t size = 0) {
        fuse_out_header h{};
        h.len = static_cast<uint32_t>(sizeof h + size);
        h.error = error;
        h.unique = unique;
        iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), size}};
        if (writev(fuse_, iov, size ? 2 : 1) < 0) {
        } // an interrupted request is gone: nothing to do
    }

    static fuse_attr Attr(uint64_t node) {
        fuse_attr a{};
        a.ino = node;
        a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        a.nlink = node == FUSE_ROOT_ID ? 2 : 1;
        a.blksize = 4096;
        return a;
    }

    void Serve() {
        std::vector<char> buffer(1 << 20);
        while (!stop_) {
            pollfd p{fuse_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fuse_, buffer.data(), buffer.size());
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
                if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
                return;
            }
            const auto *in = reinterpret_cast<const fuse_in_header *>(buffer.data());
            const char *arg = buffer.data() + sizeof *in;
            switch (in->opcode) {
            case FUSE_INIT: {
                const auto *init = reinterpret_cast<const fuse_init_in *>(arg);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init->max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 4096;
                out.time_gran = 1;
                Reply(in->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                if (in->nodeid != FUSE_ROOT_ID || std::strcmp(arg, "f") != 0) {
                    Reply(in->unique, -ENOENT);
                    break;
                }
                fuse_entry_out e{};
                e.nodeid = 2;
                e.entry_valid = 3600;
                e.attr_valid = 0; // every stat asks again
                e.attr = Attr(2);
                Reply(in->unique, 0, &e, sizeof e);
                break;
            }
            case FUSE_GETATTR: {
                if (in->nodeid != FUSE_ROOT_ID && holding_) {
                    // Only this process's asking counts: other programs on the machine (another
                    // test run, a system monitor) may walk /proc and stat what they find.
                    if (access(("/proc/self/task/" + std::to_string(in->pid)).c_str(), F_OK) == 0)
                        getattr_seen_ = true;
                    break; // never answered
                }
                fuse_attr_out a{};
                a.attr = Attr(in->nodeid);
                Reply(in->unique, 0, &a, sizeof a);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out o{};
                o.fh = 1;
                Reply(in->unique, 0, &o, sizeof o);
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break; // no answer is expected
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                Reply(in->unique, 0);
                break;
            default:
                Reply(in->unique, -ENOSYS);
            }
        }
    }

    pid_t holder_ = -1;
    int link_ = -1;
    int fuse_ = -1;
    std::thread server_;
    std::atomic<bool> stop_{false}, holding_{false}, getattr_seen_{false};
};
