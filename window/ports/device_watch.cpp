#include "window/ports/device_watch.h"

#include <QDir>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

// `dir` if it exists, otherwise the nearest folder above it that does.
QString existing_folder(QString dir) {
    while (!QFileInfo(dir).isDir()) {
        const QString up = QFileInfo(dir).absolutePath();
        if (up == dir)
            break;
        dir = up;
    }
    return dir;
}

bool exists(const QString& path) {
    return QFileInfo::exists(path); // a dangling link does not
}

// The path's own inode and that of what it leads to, with their change
// times: a node or link made anew differs even under the old name and where
// the file system hands out a freed inode number again.
DeviceWatch::Identity identity(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat own {};
    struct stat target {};
    if (::lstat(name.constData(), &own) != 0 || ::stat(name.constData(), &target) != 0)
        return {};
    const auto ns = [](const timespec& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    };
    return {own.st_dev, own.st_ino, ns(own.st_ctim), target.st_dev, target.st_ino,
            ns(target.st_ctim)};
}

bool usable(const QString& path) {
    return ::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0;
}

} // namespace

DeviceWatch::DeviceWatch(QObject* parent) : QObject(parent) {
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
}

void DeviceWatch::wait_for(const QString& path, Since since) {
    path_ = QFileInfo(path).absoluteFilePath();
    seen_gone_ = since == Since::Gone || !exists(path_);
    left_ = identity(path_);
    watch_folders();
    // Back between the look above and the watch: nothing would tell us.
    if (seen_gone_ && exists(path_))
        QMetaObject::invokeMethod(this, [this] { check(); }, Qt::QueuedConnection);
}

void DeviceWatch::cancel() {
    path_.clear();
    if (const QStringList dirs = watcher_.directories(); !dirs.isEmpty())
        watcher_.removePaths(dirs);
}

void DeviceWatch::check() {
    // A folder newly watched may already hold the path: look once more.
    for (int look = 0; look < 8 && !path_.isEmpty(); ++look) {
        if (!exists(path_)) {
            seen_gone_ = true;
        } else if ((seen_gone_ || identity(path_) != left_) && usable(path_)) {
            const QString path = path_;
            cancel();
            emit returned(path);
            return;
        }
        if (!watch_folders())
            return; // nothing new to watch: the next change tells
    }
}

bool DeviceWatch::watch_folders() {
    const QFileInfo info(path_);
    QStringList wanted{existing_folder(info.absolutePath())};
    if (info.isSymLink()) {
        const QString target_dir = existing_folder(QFileInfo(info.symLinkTarget()).absolutePath());
        if (!wanted.contains(target_dir))
            wanted << target_dir;
    }
    const QStringList watched = watcher_.directories();
    for (const QString& dir : watched)
        if (!wanted.contains(dir))
            watcher_.removePath(dir);
    bool added = false;
    for (const QString& dir : wanted)
        if (!watched.contains(dir))
            added |= watcher_.addPath(dir);
    return added;
}

} // namespace tarvex
