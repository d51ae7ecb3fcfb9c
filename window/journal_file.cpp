/*
 * Keeps a journal as one text file per day in a private folder. Lines are gathered in memory by
 * append() and reach the disk in flush(), which opens the day's file when needed and keeps it open
 * for the next flush. Errors come back as text, with an empty string for success. The free
 * functions find the folder and delete files past their keeping time, relying on the same
 * date-based names that path() makes.
 */
#include "window/journal_file.h"

#include <QDir>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

// The system's error text is in the locale's encoding, hence the conversion.
QString reason(const QString& path, int error) {
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

// Makes `folder` and its missing parents with mode 0700. Returns an empty
// string on success, else the reason.
QString make_folder(const QString& folder) {
    // Expects an absolute path: the parts are joined again from the root, and doubled or trailing
    // slashes drop out.
    const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(path);
        // Parents that exist are passed over and keep their mode.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return reason(path, errno);
    }
    // mkdir also says EEXIST for a plain file, so the end result is checked. stat follows links: a
    // link to a folder will do.
    struct stat st {};
    const QByteArray native = QFile::encodeName(folder);
    if (::stat(native.constData(), &st) != 0)
        return reason(folder, errno);
    if (!S_ISDIR(st.st_mode))
        return reason(folder, ENOTDIR);
    return {};
}

} // namespace

QString journal_folder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored as if unset. Without HOME as well the result is empty,
    // which open() reports as an error.
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return {};
        base = home + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/tarvex/journal");
}

int remove_old_journals(const QString& folder, int keep_days, const QDate& today) {
    if (keep_days <= 0 || folder.isEmpty())
        return 0;
    // Ends in \z because $ would also match before a trailing newline in a file name.
    static const QRegularExpression name(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})\\.log\\z"));
    // With keep_days 7 on the 10th, oldest is the 3rd: that day's file stays and the 2nd's goes.
    const QDate oldest = today.addDays(-keep_days);
    QDir dir(folder);
    int removed = 0;
    for (const QString& file : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QRegularExpressionMatch m = name.match(file);
        if (!m.hasMatch())
            continue;
        const QDate day = QDate::fromString(m.captured(1), Qt::ISODate);
        // The pattern lets a month 13 through; such a name gives an invalid date and the file is
        // kept.
        if (day.isValid() && day < oldest && dir.remove(file))
            ++removed;
    }
    return removed;
}

JournalFile::JournalFile(QString folder) : folder_(std::move(folder)) {}

JournalFile::~JournalFile() {
    // Does not write pending lines; flush() has to be called before.
    close();
}

QString JournalFile::path(const QDate& day) const {
    return folder_ + QLatin1Char('/') + day.toString(Qt::ISODate) + QStringLiteral(".log");
}

void JournalFile::append(const QDate& day, const QString& line) {
    // A run is a stretch of lines for one day. Days A, A, B give two runs, and A, B, A three, so
    // the order of appending is kept.
    if (pending_.empty() || pending_.back().first != day)
        pending_.emplace_back(day, QByteArray());
    QByteArray& run = pending_.back().second;
    run += line.toUtf8();
    run += '\n';
}

QString JournalFile::flush() {
    QString error;
    for (auto& [day, bytes] : pending_) {
        if (day != open_day_ || fd_ < 0) {
            close();
            error = open(day);
            if (!error.isEmpty())
                break;
        }
        // Where this run starts: a run cut short is taken back to here, so
        // that no torn line is left for the next write to run on from.
        const off_t start = ::lseek(fd_, 0, SEEK_END);
        const char* data = bytes.constData();
        qsizetype left = bytes.size();
        // write() may take less than asked: of 100 bytes with 60 taken, the next round offers the
        // remaining 40.
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR)
                continue;
            // A write of nothing counts as a full disk, which also keeps the loop from spinning.
            if (n <= 0) {
                error = reason(path(day), n < 0 ? errno : ENOSPC);
                if (start >= 0 && data != bytes.constData()) {
                    [[maybe_unused]] const int cut = ::ftruncate(fd_, start);
                }
                close(); // opened afresh next time
                break;
            }
            data += n;
            left -= n;
        }
        if (!error.isEmpty())
            break;
    }
    // Cleared after a failure too: the failed run and those after it are dropped, while earlier
    // runs stay written.
    pending_.clear();
    return error;
}

QString JournalFile::open(const QDate& day) {
    // Expects no file to be open, as fd_ is overwritten; flush() calls close() first.
    if (folder_.isEmpty())
        return QStringLiteral("no journal folder: neither XDG_STATE_HOME nor HOME is set");
    QString error = make_folder(folder_);
    if (!error.isEmpty())
        return error;
    const QString file = path(day);
    const QByteArray native = QFile::encodeName(file);
    // 0600 from creation: the umask can only take bits away.
    fd_ = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return reason(file, errno);
    ::fchmod(fd_, 0600); // a file made by someone else before us
    // Set only on success, so after a failure the next flush tries to open again.
    open_day_ = day;
    return {};
}

void JournalFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting both members makes a second close() harmless and the next flush() open a file.
    fd_ = -1;
    open_day_ = QDate();
}

} // namespace tarvex
