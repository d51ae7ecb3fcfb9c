#include "settings/settings_file.h"

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

// A settings file is a few kilobytes; one past this is not ours.
constexpr off_t kMaxSettingsBytes = off_t{1} << 20;

// Where QSettings is pointed when the name holds no regular file: a place
// in /proc, where nothing can be read or made, so nothing is read and a
// save fails.
const QString kNoFile = QStringLiteral("/proc/self/tarvex-settings-refused/tarvex.conf");

enum class Look { Absent, Regular, Refused };

// Opens `path` without blocking and without becoming its controlling
// terminal; a link is followed to what it names. Returns what is there,
// with `reason` set when it is refused; `fd` is the open file for a
// regular one (else -1).
Look look_at(const std::string& path, int& fd, std::string& reason) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Look::Absent;
        reason = std::strerror(errno);
        return Look::Refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        ::close(fd);
        fd = -1;
        return Look::Refused;
    }
    if (st.st_size > kMaxSettingsBytes) {
        reason = "larger than 1 MiB";
        ::close(fd);
        fd = -1;
        return Look::Refused;
    }
    return Look::Regular;
}

} // namespace

QString settings_path() {
    // IniFormat with UserScope and "tarvex"/"tarvex" would name the file
    // tarvex.ini; the same place, named tarvex.conf.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + QStringLiteral("/tarvex/tarvex.conf");
}

std::string settings_problem() {
    const QString qpath = settings_path();
    const std::string path = QFile::encodeName(qpath).toStdString();
    int fd = -1;
    std::string reason;
    const Look look = look_at(path, fd, reason);
    if (look == Look::Absent)
        return {};
    if (look == Look::Refused)
        return path + ": " + reason;
    // Read whole: a file that cannot be read to its end is not taken.
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::strerror(errno);
            break;
        }
    }
    ::close(fd);
    if (!reason.empty())
        return path + ": " + reason;
    // A regular file that reads: now QSettings may parse it.
    const QSettings settings(qpath, QSettings::IniFormat);
    switch (settings.status()) {
    case QSettings::NoError:
        return {};
    case QSettings::AccessError:
        return path + ": cannot be read";
    case QSettings::FormatError:
        return path + ": does not parse as an INI file";
    }
    return {};
}

std::unique_ptr<QSettings> open_settings() {
    const QString qpath = settings_path();
    int fd = -1;
    std::string reason;
    const Look look = look_at(QFile::encodeName(qpath).toStdString(), fd, reason);
    if (fd >= 0)
        ::close(fd);
    // An unreadable regular file reads as empty in QSettings itself; only
    // a name that is no regular file is kept from it (opening a FIFO would
    // wait for a writer).
    const bool refused = look == Look::Refused && reason == "not a regular file";
    return std::make_unique<QSettings>(refused ? kNoFile : qpath, QSettings::IniFormat);
}

bool save_settings(QSettings& settings) {
    if (settings.fileName() == kNoFile)
        return false;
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
