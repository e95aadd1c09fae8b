// Whether devices that this process could open are open in other programs: the look through
// /proc that the serial device's open and the list of free ports make, on the calling thread or on
// a thread of its own.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What another process's descriptor is compared with: the kernel's name of the device (the link
// of this process's own descriptor of it, "/dev/pts/3", "/dev/ttyUSB0") and, for a
// pseudo-terminal slave, its index.
struct TDevice_Key {
    std::string Link;
    long Pty_Index = -1;
};

// The key of the character device open on fd; false when fd is no character device.
bool Device_Key_Of(int fd, TDevice_Key &key);

// For each key, whether another process has the device open, found as fuser finds it: through
// /proc/<pid>/fd of every process this user may look into, in one pass. Only the links of those
// descriptors are read, never their targets: a file on a hung or slow file system (FUSE, a dead
// NFS server) held by some process cannot stall the scan. A process that also holds the master
// side of the same pseudo-terminal made the pair (socat, a test's peer) and does not count; one
// that holds only the device uses it. This process never counts. The scan takes time in
// proportion to the processes and their descriptors (tens to hundreds of ms with thousands).
std::vector<bool> Devices_Open_Elsewhere(const std::vector<TDevice_Key> &keys);

// A scan of Devices_Open_Elsewhere on a thread of its own, so that the thread that asks is never
// held by it: it starts when made and is asked whether it has ended. Destroying it never waits;
// a scan still running ends on its own and its result is dropped.
class TDevice_Scan {
public:
    explicit TDevice_Scan(std::vector<TDevice_Key> keys);
    ~TDevice_Scan();
    TDevice_Scan(const TDevice_Scan &) = delete;
    TDevice_Scan &operator=(const TDevice_Scan &) = delete;

    bool Done() const;
    // For each key, whether it is held elsewhere; all false until Done.
    std::vector<bool> Held() const;

private:
    struct TState;
    std::vector<TDevice_Key> keys_;
    std::shared_ptr<TState> state_;
};

// For tests: runs on a TDevice_Scan's thread before its scan (holds a scan while a test looks at
// what goes on meanwhile). Set it while no scan runs.
extern std::function<void()> Device_Scan_Hook;

} // namespace platform
