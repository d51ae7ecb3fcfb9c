#pragma once
// What the system knows of the USB adapter behind a serial device node, read
// from sysfs as the window's device chooser shows it: maker, product and
// serial number.

#include <QString>

namespace tarvex {

struct UsbDetails {
    QString maker;
    QString product;
    QString serial;
};

// For `node` (a device node such as /dev/ttyUSB0, or a link to one): the
// manufacturer, product and serial files of the USB device above
// `sys_root`/class/tty/NAME/device, NAME being the node's file name after
// links are followed. Returns empty strings for what is not there (no such
// tty, not on USB).
UsbDetails usb_details(const QString& node, const QString& sys_root = QStringLiteral("/sys"));

} // namespace tarvex
