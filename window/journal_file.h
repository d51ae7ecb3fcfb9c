#pragma once
// The journal's files: one per local day, YYYY-MM-DD.log, in the journal
// folder ($XDG_STATE_HOME/tarvex/journal, or ~/.local/state/tarvex/journal
// when XDG_STATE_HOME is unset). The folders are made 0700 and the files
// 0600 from the start, so no line is ever readable by others.
//
// Lines are buffered and go to the file only on flush(); the caller flushes
// at least every 250 ms, at every connection's end and at the program's end.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <utility>
#include <vector>

namespace tarvex {

// The journal folder as named above. Returns an empty string when neither
// XDG_STATE_HOME (absolute) nor HOME is set.
QString journal_folder();

// Removes the files of the folder whose names are a date (YYYY-MM-DD.log)
// more than `keep_days` days before `today`; other files are left alone.
// keep_days <= 0 keeps every file. Returns how many files were removed.
int remove_old_journals(const QString& folder, int keep_days, const QDate& today);

class JournalFile {
public:
    // Writes into `folder` (made on the first flush if missing).
    explicit JournalFile(QString folder);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Buffers one line (without its line break) for the file of `day`.
    void append(const QDate& day, const QString& line);

    // Writes what is buffered, each line to its day's file, opening the
    // next day's file at midnight. Returns an empty string when all was
    // written (or nothing was buffered), else why not ("<file>: <reason>");
    // the lines that could not be written are dropped, and the next flush
    // tries again.
    QString flush();

    // The path of the file for `day`.
    QString path(const QDate& day) const;

private:
    // Opens the file of `day` for appending. Returns an empty string on
    // success, else the reason.
    QString open(const QDate& day);
    void close();

    QString folder_;
    std::vector<std::pair<QDate, QByteArray>> pending_; // in order; one run per day
    QDate open_day_;
    int fd_ = -1;
};

} // namespace tarvex
