#pragma once
// Waits, without polling, for a device path that went away to come back:
// an inotify watch (QFileSystemWatcher) on the folder that holds the path,
// and on the folder of its target when the path is a symbolic link, as the
// names under /dev/serial/by-id are.
//
// The path counts as back once it has been seen gone, or is another node or
// link than when the wait began, and can be opened for reading and writing
// by this user (udev may set a new
// node's group a moment after the node appears). A folder that goes too
// (udev removes an empty /dev/serial/by-id) is replaced by the nearest one
// above it that exists, until it returns.

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include "link/device_return.h"

namespace tarvex {

class DeviceWatch : public QObject {
    Q_OBJECT
public:
    // Device number, inode number and change time of a path and of what it
    // leads to; zeros for a path that does not lead anywhere.
    using Identity = PathIdentity;

    explicit DeviceWatch(QObject* parent = nullptr);

    // From when the path counts as gone: now (a path that still exists must
    // go, or be made anew, before it counts as back), or already (it was
    // lost earlier, so a path that exists now counts as back).
    enum class Since { Now, Gone };

    // Starts waiting for `path`, replacing any earlier wait.
    void wait_for(const QString& path, Since since = Since::Now);
    // Stops waiting; returned() will not be emitted for the path.
    void cancel();
    bool waiting() const { return !path_.isEmpty(); }
    // The path waited for; empty when not waiting.
    const QString& path() const { return path_; }

signals:
    // Emitted once, on this object's thread, when the path waited for is
    // back; the wait is over by then.
    void returned(const QString& path);

private:
    void check();
    // Watches the folders the path needs now. Returns true when it added one.
    bool watch_folders();

    QFileSystemWatcher watcher_;
    QString path_;
    bool seen_gone_ = false;
    Identity left_{}; // the path as it was when the wait began
};

} // namespace tarvex
