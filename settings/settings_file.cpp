#include "settings/settings_file.h"

#include <QFile>
#include <QStandardPaths>
#include <sys/stat.h>

namespace tarvex {

std::unique_ptr<QSettings> open_settings() {
    // IniFormat with UserScope and "tarvex"/"tarvex" would name the file
    // tarvex.ini; the same place, named tarvex.conf.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::make_unique<QSettings>(config + QStringLiteral("/tarvex/tarvex.conf"),
                                       QSettings::IniFormat);
}

bool save_settings(QSettings& settings) {
    // Files QSettings creates get owner-only bits from the start, so the
    // write-enable code is never readable by others, even for a moment.
    const mode_t old_mask = ::umask(077);
    settings.sync();
    ::umask(old_mask);
    const QString path = settings.fileName();
    if (QFile::exists(path))
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return settings.status() == QSettings::NoError;
}

} // namespace tarvex
