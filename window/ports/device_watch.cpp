#include "window/ports/device_watch.h"

#include <QDir>
#include <QFileInfo>

#include "link/device_return.h"

namespace tarvex {

namespace {

// The helpers below the window's watch are the link's, Qt-free, which
// tarvex-cli's wait for a device uses as well.
QString existing_folder(const QString& dir) {
    return QFile::decodeName(tarvex::existing_folder(QFile::encodeName(dir).toStdString()).c_str());
}

bool exists(const QString& path) {
    return QFileInfo::exists(path); // a dangling link does not
}

DeviceWatch::Identity identity(const QString& path) {
    return path_identity(QFile::encodeName(path).toStdString());
}

bool usable(const QString& path) {
    return path_usable(QFile::encodeName(path).toStdString());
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
