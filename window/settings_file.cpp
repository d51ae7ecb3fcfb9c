#include "settings_file.h"

#include <QFile>
#include <sys/stat.h>

namespace tarvex {

std::unique_ptr<QSettings> open_settings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("tarvex"), QStringLiteral("tarvex"));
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
