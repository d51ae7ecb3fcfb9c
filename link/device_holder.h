#pragma once
// Who else has a device open: a look through /proc/<pid>/fd for the device
// node. Only processes whose descriptors this one may read are seen (all of
// them for root, this user's otherwise).

#include <string>
#include <sys/types.h>

namespace tarvex {

// A process other than this one and its ancestors that has the character
// device `rdev` open, as "PID 4242 (cat)" (the lowest such PID, its command
// name from /proc/<pid>/comm). An ancestor is left out: a shell or service
// that keeps the device open for the programs it starts (so that the line
// is not hung up between them) hands it to us rather than competing for
// its replies. Returns an empty string when none is seen.
std::string device_holder(dev_t rdev);

// The same for the device `path` names (a symbolic link is followed).
// Returns an empty string when none is seen or `path` is no character
// device.
std::string device_holder(const std::string& path);

} // namespace tarvex
