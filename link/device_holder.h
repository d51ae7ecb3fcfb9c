#pragma once
// Who else has a device open: a look through /proc/<pid>/fd for the device
// node. Only processes whose descriptors this one may read are seen (all of
// them for root, this user's otherwise).

#include <string>
#include <sys/types.h>

namespace tarvex {

// A process other than this one that has the character device `rdev` open,
// as "PID 4242 (cat)" (the lowest such PID, its command name from
// /proc/<pid>/comm). Returns an empty string when none is seen.
std::string device_holder(dev_t rdev);

// The same for the device `path` names (a symbolic link is followed).
// Returns an empty string when none is seen or `path` is no character
// device.
std::string device_holder(const std::string& path);

} // namespace tarvex
