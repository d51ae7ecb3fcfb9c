#include "settings/usb_details.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarvex {

namespace {

// The first line of a small sysfs attribute file; empty when there is none.
QString attribute(const QString& dir, const char* name) {
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).section(QLatin1Char('\n'), 0, 0).trimmed();
}

} // namespace

UsbDetails usb_details(const QString& node, const QString& sys_root) {
    const QString target = QFileInfo(node).canonicalFilePath();
    const QString name = QFileInfo(target.isEmpty() ? node : target).fileName();
    if (name.isEmpty())
        return {};
    // The tty's device, then up the tree to the USB device: the first
    // folder with an idVendor (an interface has none).
    QString dir = QFileInfo(sys_root + QStringLiteral("/class/tty/") + name +
                            QStringLiteral("/device"))
                      .canonicalFilePath();
    const QString root = QFileInfo(sys_root).canonicalFilePath();
    while (!dir.isEmpty() && dir != root && dir.startsWith(root)) {
        if (QFileInfo::exists(dir + QStringLiteral("/idVendor")))
            return {attribute(dir, "manufacturer"), attribute(dir, "product"),
                    attribute(dir, "serial")};
        const QString up = QFileInfo(dir).absolutePath();
        if (up == dir)
            break;
        dir = up;
    }
    return {};
}

} // namespace tarvex
