// Whether a device that this process could open is in use by another program: the marks that
// other programs leave on a serial port besides flock and TIOCEXCL.
#pragma once
#include <string>

namespace platform {

// Whether another process has the character device open on fd open, found as fuser finds it:
// through /proc/<pid>/fd of every process this user may look into. A process that also holds the
// master side of the same pseudo-terminal made the pair (socat, a test's peer) and does not count;
// one that holds only the device uses it. This process never counts.
bool Device_Open_Elsewhere(int fd);

// Whether a UUCP lock file <folder>LCK..<name> names a live process other than this one, for the
// device's own name and the name of the device it resolves to (LCK..COM5 and LCK..ttyUSB0). The
// file holds the process number as text, or as a binary int in the old form. A lock whose process
// is gone is stale and does not count; neither does one that cannot be read.
bool Uucp_Lock_Held(const std::string &folder, const std::string &device_path);

} // namespace platform
