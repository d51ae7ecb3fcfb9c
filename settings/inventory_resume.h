#pragma once
// [inventory] resume_after_reconnect, as both programs read it: whether a
// stream that ran when the device went away is started again once an
// automatic reconnection has opened the port.

#include <QSettings>

namespace tarvex {

// Default false; true, 1, yes and on (any case, spaces around ignored) turn
// it on, anything else reads as off.
bool read_resume_after_reconnect(QSettings& settings);

} // namespace tarvex
