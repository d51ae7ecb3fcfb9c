/*
 * Replaces a file as a whole: the bytes go to a temporary file beside the target, are synced and
 * closed, and only then take the target's name by rename. Until that rename `path` keeps its
 * former content, and each later failure removes the temporary file.
 */
#include "window/journal/private_file.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tarvex {

namespace {

QString failure(const QString& path, int error) {
    return path + QStringLiteral(": ") + qt_error_string(error);
}

bool write_all(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is put there for the caller to report.
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

QString write_private_file(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    // ".name.XXXXXX" in the same folder, so that the rename stays on one
    // file system; mkostemp makes it 0600 with O_CREAT|O_EXCL.
    QByteArray temp = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                                        info.fileName() + QStringLiteral(".XXXXXX"));
    // Fills in the X's within `temp` itself, so the rename and the unlink below name the real
    // file.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return failure(path, errno);
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    // Taken before close(), which may overwrite errno.
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error == 0)
        return {};
    ::unlink(temp.constData());
    return failure(path, error);
}

} // namespace tarvex
