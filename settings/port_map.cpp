#include "settings/port_map.h"

#include <QDir>
#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex {

PortMap PortMap::load(QSettings& settings, const QString& by_id_dir) {
    PortMap map;
    settings.beginGroup(QStringLiteral("ports"));
    for (const QString& key : settings.childKeys()) {
        const QVariant value = settings.value(key);
        if (value.typeId() != QMetaType::QString)
            continue; // a list or other oddity: not a device path
        const QString path = value.toString().trimmed();
        // Only absolute paths are kept. The key is stored trimmed and in upper case, the form
        // choice() looks names up in.
        if (path.startsWith(QLatin1Char('/')))
            map.entries_.insert(key.trimmed().toUpper(), path);
    }
    // Needed to give the caller's QSettings back with its group unchanged.
    settings.endGroup();

    const QDir dir(by_id_dir);
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden))
        map.by_id_.append(dir.absoluteFilePath(name));
    // The COM number is a position in this list, so a fixed order keeps it the same between loads
    // while the same entries are present.
    std::sort(map.by_id_.begin(), map.by_id_.end());
    return map;
}

QString PortMap::device(const QString& port) const {
    return choice(port).device;
}

PortChoice PortMap::choice(const QString& port) const {
    const QString name = port.trimmed().toUpper();
    if (auto it = entries_.constFind(name); it != entries_.constEnd())
        return {*it, PortChoice::From::Setting};
    if (!name.startsWith(QLatin1String("COM")))
        return {};
    bool ok = false;
    const int n = QStringView(name).mid(3).toInt(&ok);
    // toInt() would accept a sign, as in "COM+3", hence the digit test; `ok` is checked first,
    // which ensures there is a character at 3.
    if (!ok || n < 1 || !name.at(3).isDigit())
        return {};
    // With two by-id entries COM2 is the second of them, while COM3 falls through to /dev/ttyS2.
    if (n <= by_id_.size())
        return {by_id_.at(n - 1), PortChoice::From::ById, n};
    return {QStringLiteral("/dev/ttyS%1").arg(n - 1), PortChoice::From::Ttys};
}

PortResolver PortMap::resolver() const {
    // The lambda holds its own copy of the map, so it may outlive this object.
    return [map = *this](const std::string& port) {
        return map.device(QString::fromStdString(port)).toLocal8Bit().toStdString();
    };
}

QString open_failure_reason(const QString& device, int error, const QString& holder) {
    switch (error) {
    case EACCES:
        return QStringLiteral("Permission denied on %1. Join the dialout group "
                              "(sudo usermod -aG dialout $USER) and log in again.")
            .arg(device);
    case EPERM:
        // Not the file's mode: a device policy refuses it (a service's
        // DeviceAllow=, a container's).
        return QStringLiteral("%1 may not be opened here: a device policy refuses it "
                              "(a service's DeviceAllow=, a container's).")
            .arg(device);
    case EBUSY:
        if (!holder.isEmpty())
            return QStringLiteral("%1 is busy: held by %2.").arg(device, holder);
        return QStringLiteral("%1 is in use by another program.").arg(device);
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return device.isEmpty() ? QStringLiteral("No device is set for this port.")
                                : QStringLiteral("No such device: %1.").arg(device);
    case ENOTTY:
        return QStringLiteral("%1 is not a serial port.").arg(device);
    case EIO:
        return QStringLiteral("%1 went away (unplugged or failed).").arg(device);
    case ETIMEDOUT:
        return QStringLiteral("%1 took no bytes for too long; the write gave up.").arg(device);
    case EINVAL:
    case kSettingsNotTaken:
        return QStringLiteral("%1 could not be set to 115200 8N2.").arg(device);
    default:
        return QStringLiteral("%1: %2.").arg(device, QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace tarvex
