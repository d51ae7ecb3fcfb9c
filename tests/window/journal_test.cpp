// The operator's record: the journal file's lines and modes, a journal that
// cannot be written, the tags counted from REC_ID replies, Save as CSV read
// back, and the journal window (Ctrl+J, the logs' menu item, find, filter,
// follow).

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>
#include <unistd.h>

#include "link/reply_lines.h"
#include "tests/support/pty_pair.h"
#include "tests/window/temp_config_main.h"
#include "window/journal/journal.h"
#include "window/journal/journal_line.h"
#include "window/journal/journal_window.h"
#include "settings/settings_file.h"
#include "window/main/tag_pages.h"
#include "window/main/tform_main.h"

using tarvex::Journal;
using tarvex::JournalSettings;
using tarvex::Log;
using namespace std::chrono_literals;

// Follows lines from Journal::add to the places they end up in: the day's file, the ring behind
// the lines tab, the tag table and the saved copies. Some tests use a Journal alone in a temporary
// folder; others run the whole main window with a pty as the reader, to see that the link and the
// journal agree. flush passes waiting lines on, and the end of the journal writes out the rest, so
// a test flushes before it reads the window and ends or waits for the journal before it reads the
// file. The declaration here lets Log values stand in data columns.
Q_DECLARE_METATYPE(tarvex::Log)

namespace {

// Matches a whole stamp such as 2026-12-15T09:00:30.123+01:00, with three digits of milliseconds
// and a signed offset.
const QRegularExpression
    kStamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));

// The lines of a file, without line ends.
QStringList file_lines(const QString& path) {
    // A file that cannot be opened gives no lines, so a caller can poll for a line count before
    // the file exists.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A file that ends in a line end splits into one empty part too many: "a\nb\n" gives "a", "b"
    // and "". A last line without its end is kept.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Builds the journal's own name for the day from the local date, so it must be asked for on the
// day the lines were written.
QString today_file(const QString& folder) {
    return folder + QLatin1Char('/') + QDate::currentDate().toString(Qt::ISODate) +
           QStringLiteral(".log");
}

// Keeps the permission bits and drops the file type, so the result can be compared with 0700 or
// 0600. The -1 for a path that cannot be read equals no mode.
int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A REC_ID reply whose fourth field is "x" + `uid16`.
QString rec_id(int n, const QString& uid16) {
    // The first number is padded to eight digits: rec_id(3, "AB") gives ":00000003 REC_ID 3 xAB;".
    // The UID goes in last, so a percent sign in it could not be taken for a place marker.
    return QStringLiteral(":%1 REC_ID %2 x%3;").arg(n, 8, 10, QLatin1Char('0')).arg(n).arg(uid16);
}

// A small RFC 4180 reader: records of fields, quoted fields with doubled
// quotes, commas and line breaks inside; records end with CRLF.
QList<QStringList> read_csv(const QByteArray& bytes) {
    // Goes through the text once with a single flag for being inside quotes. The input "a,b",c
    // with a CRLF gives one record with the fields a,b and c.
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the single one, which would otherwise
            // close the field at its first half. The extra step skips the second quote.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() &&
                   text[i + 1] == QLatin1Char('\n')) {
            // Only CR and LF together, outside quotes, end a record; either one alone stays in the
            // field.
            record << field;
            records << record;
            record.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    // Keeps a last record that lacks its CRLF. After a proper end both are empty, and no blank
    // record is added.
    if (!field.isEmpty() || !record.isEmpty())
        records << (record << field);
    return records;
}

// Whether `save` (a save_lines or save_tags of `jw`) wrote its file.
template <typename Save> bool saved(tarvex::JournalWindow* jw, Save save) {
    // The spy is set up before the save starts, so a signal sent during the call is not missed.
    QSignalSpy done(jw, &tarvex::JournalWindow::saveFinished);
    save();
    // wait() only sees signals still to come, hence the look at those already caught. The signal's
    // second argument is the error text, and empty means that the file was written.
    return (!done.isEmpty() || done.wait(5000)) && done.at(0).at(1).toString().isEmpty();
}

// COM1 opens the pty.
void map_com1(const tarvex::test::PtyPair& peer) {
    const auto settings = tarvex::open_settings();
    settings->setValue(QStringLiteral("ports/COM1"), QString::fromStdString(peer.path()));
    // A failure here marks the test as failed but returns only from this helper; the caller goes
    // on.
    QVERIFY(tarvex::save_settings(*settings));
}

// The status log's lines that hold `text`.
int status_lines_with(const TFormMain& w, const QString& text) {
    // Counts log lines, not occurrences, so the tests can ask for a message to be there exactly
    // once.
    return int(w.MemoARM_info->toPlainText().split(QLatin1Char('\n')).filter(text).size());
}

} // namespace

// The slots run in the order declared, and the time zone that initTestCase sets holds for all of
// them. Tests of the journal alone use the helper below; those that need the link make a TFormMain
// and map COM1 to a pty first.
class JournalTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void stampIsLocalTimeWithMillisecondsAndOffsetInForce_data();
    void stampIsLocalTimeWithMillisecondsAndOffsetInForce();
    void eachLineReachesTheFileStampedMarkedAndEscaped_data();
    void eachLineReachesTheFileStampedMarkedAndEscaped();
    void eachLineIsStampedWithTheMomentItArrived();
    void folderIsPrivateAndFilesOwnerOnly();
    void onlyDatedFilesOlderThanKeepDaysAreRemoved();
    void anUnwritableJournalSaysSoOnceAndTheLinkGoesOn_data();
    void anUnwritableJournalSaysSoOnceAndTheLinkGoesOn();
    void uidOfAReplyFollowsTheLinksRuleForEveryShapeOfLine_data();
    void uidOfAReplyFollowsTheLinksRuleForEveryShapeOfLine();
    void repeatedUidsAreCountedPerTagAsTheUidBoxReceivesThem();
    void tagsSavedAsCsvReadBackTheSame();
    void ctrlJOpensTheJournalWindow();
    void eachLogsMenuKeepsItsItemsAndOpensTheJournal_data();
    void eachLogsMenuKeepsItsItemsAndOpensTheJournal();
    void findGoesToNextAndPreviousMatchAroundTheEnd();
    void directionFilterShowsAndSavesOneDirection();
    void ringKeepsTheLastLinesAndTheViewFollowsUnlessScrolledUp();
    void olderLongLinesKeepTheirHeadOnceTheWholeOnesPassTheirBound();

private:
    // Collects what the journal reports about itself in `told`, if given. The list is held by
    // pointer, so it must outlive the journal: declare it first.
    std::unique_ptr<Journal> journal(const QString& folder, QStringList* told = nullptr) {
        return std::make_unique<Journal>(JournalSettings{}, folder, [told](const QString& line) {
            if (told)
                *told << line;
        });
    }
};

// Runs once, before the other tests. In a POSIX zone string the sign counts westward, so CET-1 is
// one hour ahead of UTC; summer time lasts from the last Sunday in March to the last Sunday in
// October. tzset makes the C library take up the new value.
void JournalTest::initTestCase() {
    // Central European time: +01:00 in December, +02:00 in summer.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
}

void JournalTest::stampIsLocalTimeWithMillisecondsAndOffsetInForce_data() {
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<QString>("stamp");
    // 08:00:30.123 UTC plus one hour is 09:00:30.123, and the offset written is the one in force
    // on that date, not on the day of the test.
    QTest::newRow("winter") << QDateTime(QDate(2026, 12, 15), QTime(8, 0, 30, 123),
                                         QTimeZone::utc())
                            << "2026-12-15T09:00:30.123+01:00";
    // Seven milliseconds must be padded to .007, or stamps would not sort as text.
    QTest::newRow("summer") << QDateTime(QDate(2026, 7, 1), QTime(21, 59, 59, 7), QTimeZone::utc())
                            << "2026-07-01T23:59:59.007+02:00";
    // The added hour carries the day, the month and the year over.
    QTest::newRow("past midnight")
        << QDateTime(QDate(2026, 12, 31), QTime(23, 0, 0, 0), QTimeZone::utc())
        << "2027-01-01T00:00:00.000+01:00";
}

void JournalTest::stampIsLocalTimeWithMillisecondsAndOffsetInForce() {
    QFETCH(QDateTime, utc);
    QFETCH(QString, stamp);
    QCOMPARE(tarvex::journal_stamp(utc.toMSecsSinceEpoch()), stamp);
}

void JournalTest::eachLineReachesTheFileStampedMarkedAndEscaped_data() {
    QTest::addColumn<Log>("log");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");
    // The mark after the stamp tells where a line came from: ">" sent, "<" received, "-" status.
    QTest::newRow("sent") << Log::Send << ":00000001 VERSION;"
                          << ">\t:00000001 VERSION;";
    QTest::newRow("received") << Log::Rec << ":00000001 VERSION 2.1;"
                              << "<\t:00000001 VERSION 2.1;";
    QTest::newRow("status") << Log::Info << "[09:00:30]ARM Open COM1"
                            << "-\t[09:00:30]ARM Open COM1";
    // The literals are in two parts because a C++ hex escape takes all the hex digits that follow:
    // written together, \x1BB would be read as one character.
    QTest::newRow("control byte") << Log::Rec
                                  << QStringLiteral("A\x1B"
                                                    "B\x7F;")
                                  << "<\tA\\x1BB\\x7F;";
    // Tabs separate stamp, mark and text in the file, so one inside the text has to be escaped.
    QTest::newRow("tab") << Log::Rec << "A\tB;"
                         << "<\tA\\x09B;";
    // An entry must stay on one line of the file, so both line end characters are written as
    // escapes.
    QTest::newRow("line break") << Log::Info << "one\r\ntwo"
                                << "-\tone\\x0D\\x0Atwo";
    // A backslash is doubled; otherwise the received text \x41 could not be told from an escaped
    // byte.
    QTest::newRow("backslash") << Log::Rec << "C:\\x41;"
                               << "<\tC:\\\\x41;";
    // U+0085 is a control character and is escaped, while the letters around it stay readable as
    // UTF-8.
    QTest::newRow("high bytes") << Log::Rec << QStringLiteral(u"\u00E9\u0085\u00FF;")
                                << QStringLiteral(u"<\t\u00E9\\x85\u00FF;");
    QTest::newRow("masked code") << Log::Send << ":00000007 ARM_WR_EN *** ;"
                                 << ">\t:00000007 ARM_WR_EN *** ;";
    // Longer than the ring converts (the writer's thread encodes them): a
    // piece of a megabyte line, with high bytes, control characters,
    // backslashes and the code echoed at its end, and a long status line,
    // whose words are kept as they are.
    const qsizetype pieces = (tarvex::JournalModel::kKeptChars + 1) / 5 + 1;
    // The piece has five characters, and the count above rounds up past kKeptChars. With a bound
    // of 1000 it would give 1001 / 5 + 1 = 201 pieces, or 1005 characters.
    const QString piece = QStringLiteral(u"A\u00E9\t\\\u0085");
    // The same piece as the file shows it: the tab as \x09, the backslash doubled, U+0085 as \x85,
    // and the two letters unchanged.
    const QString escaped = QStringLiteral(u"A\u00E9\\x09\\\\\\x85");
    // The code stands at the very end, so masking must reach past the part of the line that the
    // ring keeps.
    QTest::newRow("long received piece")
        << Log::Rec << piece.repeated(pieces) + QStringLiteral(" ARM_WR_EN=381;")
        << QStringLiteral("<\t") + escaped.repeated(pieces) + QStringLiteral(" ARM_WR_EN=***;");
    // Here each word after the command name is masked, the megabyte word included.
    QTest::newRow("long sent frame")
        << Log::Send << QStringLiteral(":00000007 ARM_WR_EN 381 ") + QString(1 << 20, u'B')
        << QStringLiteral(">\t:00000007 ARM_WR_EN *** ***");
    // A status line is escaped but not masked, even when it holds the same command name.
    QTest::newRow("long status line")
        << Log::Info << QStringLiteral("[09:00:30]ARM_WR_EN 381 ") + piece.repeated(pieces)
        << QStringLiteral("-\t[09:00:30]ARM_WR_EN 381 ") + escaped.repeated(pieces);
}

void JournalTest::eachLineReachesTheFileStampedMarkedAndEscaped() {
    QFETCH(Log, log);
    QFETCH(QString, text);
    QFETCH(QString, written);
    QTemporaryDir dir;
    {
        auto j = journal(dir.path());
        j->add(log, {text});
        // "Lines" keeps the line as it came.
        j->flush();
        QCOMPARE(j->lines().rowCount(), 1);
        // length is the count of characters that arrived. It stays the same when the ring later
        // shortens the text.
        QCOMPARE(j->lines().entry(0).length, uint32_t(text.size()));
        QVERIFY(j->lines().entry(0).text() == text);
    } // written at the end
    const QStringList lines = file_lines(today_file(dir.path()));
    QCOMPARE(lines.size(), 1);
    // The stamp differs from run to run, so it is cut off at the first tab and only its form is
    // checked; the rest must match exactly.
    const QString stamp = lines[0].section(QLatin1Char('\t'), 0, 0);
    QVERIFY2(kStamp.match(stamp).hasMatch(), qPrintable(stamp));
    // Compared with == and reported by its first 200 characters, so a failed row does not print a
    // megabyte.
    QVERIFY2(lines[0].mid(stamp.size() + 1) == written, qPrintable(lines[0].left(200)));
}

// Lines handed over together keep each its own moment of arrival, in the
// file, in Lines and in Tags; a line without one is stamped when it came.
void JournalTest::eachLineIsStampedWithTheMomentItArrived() {
    QTemporaryDir dir;
    // Taken before add, so a line stamped on arrival cannot have an earlier time.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // Earlier today (or midnight itself, just after it): one file.
    const int64_t midnight = QDateTime(QDate::currentDate(), QTime(0, 0)).toMSecsSinceEpoch();
    // Two seconds after midnight, now - 5000 would fall on the day before and the lines would go
    // into two files; midnight is used instead.
    const int64_t t0 = std::max(now - 5000, midnight);
    // The times belong to the lines by position, and 0 means that the line came without one.
    const std::vector<int64_t> arrived = {t0, 0, t0 + 1};
    auto j = journal(dir.path());
    j->add(Log::Rec,
           {QStringLiteral(":00000000 REC_ID 1 UE0040000C2656D01 0001;"), QStringLiteral("b;"),
            QStringLiteral("c;")},
           arrived);
    j->flush();
    QCOMPARE(j->lines().rowCount(), 3);
    QCOMPARE(j->lines().entry(0).ms, t0);
    QVERIFY(j->lines().entry(1).ms >= now);
    QCOMPARE(j->lines().entry(2).ms, t0 + 1);
    // Only the first line is a REC_ID reply, so the table has one tag, first seen at that line's
    // own time.
    QCOMPARE(j->tags().tally().rows().size(), std::size_t{1});
    QCOMPARE(j->tags().tally().rows()[0].first_ms, t0);
    j.reset(); // written at the end
    const QStringList lines = file_lines(today_file(dir.path()));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0].section(QLatin1Char('\t'), 0, 0), tarvex::journal_stamp(t0));
    // The middle line is left out, because its exact stamp is not known to the test.
    QCOMPARE(lines[2].section(QLatin1Char('\t'), 0, 0), tarvex::journal_stamp(t0 + 1));
}

void JournalTest::folderIsPrivateAndFilesOwnerOnly() {
    QTemporaryDir dir;
    // None of these three folders exists yet; the journal has to make them, and the parent it
    // makes must be closed to others too.
    const QString folder = dir.path() + QStringLiteral("/state/tarvex/journal");
    QStringList told;
    auto j = journal(folder, &told);
    j->add(Log::Send, {QStringLiteral(":00000001 VERSION;")});
    j->add(Log::Rec, {QStringLiteral(":00000001 VERSION 2.1;"), QStringLiteral(":00000002 OK;")});
    // Flushed by its timer within a quarter second.
    QTRY_COMPARE_WITH_TIMEOUT(file_lines(today_file(folder)).size(), 3, 1000);
    QCOMPARE(mode_of(folder), 0700);
    QCOMPARE(mode_of(dir.path() + QStringLiteral("/state/tarvex")), 0700);
    QCOMPARE(mode_of(today_file(folder)), 0600);
    // The callback is for trouble only, so a journal that works leaves the list empty.
    QVERIFY(told.isEmpty());
}

void JournalTest::onlyDatedFilesOlderThanKeepDaysAreRemoved() {
    QTemporaryDir dir;
    const QDate today = QDate::currentDate();
    const auto name = [&](int days_ago) {
        return today.addDays(-days_ago).toString(Qt::ISODate) + QStringLiteral(".log");
    };
    // With 30 days to keep, a file of exactly 30 days stays and one of 31 goes. The others only
    // look like journal files: no such month, a longer ending, or a line end after the name, which
    // a pattern closed with "$" would let through.
    const QStringList kept = {name(0), name(30), QStringLiteral("notes.txt"),
                              QStringLiteral("2026-13-45.log"), name(40) + QStringLiteral(".bak"),
                              name(40) + QStringLiteral("\n")};
    const QStringList removed = {name(31), name(400)};
    for (const QString& file : kept + removed) {
        QFile f(dir.path() + QLatin1Char('/') + file);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Journal j(JournalSettings{true, 30}, dir.path(), {});
    j.close(); // the writer's thread has done its start
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    QStringList expected = kept;
    // Both lists are sorted by the same rule, since the folder's own order need not be that of the
    // expected names.
    left.sort();
    expected.sort();
    QCOMPARE(left, expected);
}

void JournalTest::anUnwritableJournalSaysSoOnceAndTheLinkGoesOn_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("a file where the folder should be") << "file";
    QTest::newRow("disk full") << "full";
    QTest::newRow("a FIFO at the day file") << "fifo";
    QTest::newRow("read-only folder") << "read-only";
}

void JournalTest::anUnwritableJournalSaysSoOnceAndTheLinkGoesOn() {
    QFETCH(QString, fault);
    QTemporaryDir state;
    const QString folder = state.path() + QStringLiteral("/tarvex/journal");
    if (fault == QLatin1String("file")) {
        // The parent's name is taken by a plain file, so the journal folder cannot be made below
        // it.
        QFile blocker(state.path() + QStringLiteral("/tarvex"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else if (fault == QLatin1String("full")) {
        // Set below, once the settings are saved: no file may grow.
    } else if (fault == QLatin1String("fifo")) {
        QVERIFY(QDir().mkpath(folder));
        // Opening a FIFO for writing normally blocks until someone reads it. The journal has to
        // report it as an error instead of hanging.
        QVERIFY(::mkfifo(QFile::encodeName(today_file(folder)).constData(), 0600) == 0);
    } else {
        // Permissions do not stop root, so as root the fault would not occur.
        if (::geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    // Set only while the window is made: the journal takes its folder then, and the old value can
    // come back at once.
    const QByteArray old_state = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    tarvex::test::PtyPair peer;
    QVERIFY(peer.ok());
    // COM1 has to lead to the pty before the button is clicked, and the settings must be saved
    // before the size limit is set.
    map_com1(peer);
    auto w = std::make_unique<TFormMain>();
    qputenv("XDG_STATE_HOME", old_state);
    w->show();
    struct rlimit old_limit {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN); // a write returns EFBIG instead
    // Undoes the limit and the signal handler on any way out, also when a check fails and returns
    // early; otherwise later tests could not write files.
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
    });
    if (fault == QLatin1String("full")) {
        // Only the soft limit is lowered. The hard one stays, so the process may raise it again.
        // The limit concerns regular files, and the pty goes on working.
        struct rlimit full = old_limit;
        full.rlim_cur = 0;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &full) == 0);
    }

    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status_lines_with(*w, QStringLiteral("ARM Open")), 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(status_lines_with(*w, QStringLiteral("Journal error")), 1, 2000);
    // The message must name a path below the state folder, so that the operator knows where the
    // trouble is.
    QVERIFY2(status_lines_with(*w, QStringLiteral("Journal error ") + state.path()) == 1,
             qPrintable(w->MemoARM_info->toPlainText()));

    // Replies go on arriving, and the journal keeps failing without a word.
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(peer.write(
            QStringLiteral("\r\n:%1 OK;").arg(i, 8, 10, QLatin1Char('0')).toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(w->MemoARMRec->toPlainText().contains(
                                     QStringLiteral(":%1 OK;").arg(i, 8, 10, QLatin1Char('0'))),
                                 3000);
        // Makes the journal try again after each reply. Three more attempts without a new message
        // show that the error is told once and not per write.
        w->journal().flush();
    }
    QTest::mouseClick(w->SpeedButtonARMSend, Qt::LeftButton);
    QCoreApplication::sendPostedEvents(); // the click's command goes to the worker
    // The 19 bytes are a whole VERSION frame, so sending works while the journal cannot.
    QCOMPARE(peer.read(19, 2000ms).size(), std::size_t(19));
    QCOMPARE(status_lines_with(*w, QStringLiteral("Journal error")), 1);
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status_lines_with(*w, QStringLiteral("stop")), 1, 3000);
    QCOMPARE(status_lines_with(*w, QStringLiteral("Journal error")), 1);
    // The window's record goes on too.
    QVERIFY(w->journal().lines().rowCount() > 0);
    // Gives the write permission back so that the temporary folder can be cleared. In the row with
    // the blocking file the folder does not exist, and the result is not checked.
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void JournalTest::uidOfAReplyFollowsTheLinksRuleForEveryShapeOfLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isRecId");
    QTest::addColumn<QString>("uid");
    const QString mib(1 << 20, QLatin1Char('A'));
    // The flag and the UID are separate: a line can be a REC_ID reply and still carry no UID.
    const auto row = [](const char* name, const QString& line, bool rec_id, const QString& uid) {
        QTest::newRow(name) << line << rec_id << uid;
    };
    // The first letter of the fourth field is dropped, and the next 16 characters are set in
    // pairs. The fifth field is not used.
    row("reply", ":00000001 REC_ID 1 xE0040000C2656D01 0001;", true, "E0 04 00 00 C2 65 6D 01");
    row("fourthFieldLongerThanAUid", ":1 REC_ID 1 xE0040000C2656D01TAIL;", true,
        "E0 04 00 00 C2 65 6D 01");
    // An odd number of characters leaves a single one at the end; it is neither dropped nor
    // padded.
    row("oddFourthField", ":1 REC_ID 1 xE00;", true, "E0 0");
    row("noFourthField", ":1 REC_ID 1;", true, "");
    row("noThirdField", ":1 REC_ID;", true, "");
    // A field counts only once a delimiter ends it. Here the UID may still be incomplete, so it
    // stays empty, while the keyword before it is already certain.
    row("fourthFieldNotEnded", ":1 REC_ID 1 xE004", true, "");
    row("secondFieldNotEnded", ":1 REC_ID", false, "");
    row("lowerCase", ":1 rec_id 1 xE004;", false, "");
    row("longerKeyword", ":1 REC_IDX 1 xE004;", false, "");
    row("shorterKeyword", ":1 REC_I 1 xE004;", false, "");
    // Space and ";" both end a field, and two in a row make an empty one: the fields are "",
    // "REC_ID", "" and "xAB".
    row("semicolonsAndEmptyFields", ";REC_ID;;xAB;", true, "AB");
    // A character beyond Latin-1 turns into "?", as toLatin1 makes it, so both parsers see the
    // same text.
    row("beyondLatin1", QStringLiteral(":1 REC_ID 1 x\u00C4\u20AC;"), true,
        QStringLiteral("\u00C4?"));
    row("empty", "", false, "");
    row("longFirstField", mib + " REC_ID 1 xAB;", true, "AB");
    // Of a megabyte only the first 16 characters after the dropped letter are used, which gives
    // eight pairs.
    row("longFourthField", ":1 REC_ID 1 x" + mib + ";", true, "AA AA AA AA AA AA AA AA");
    row("longLineWithoutDelimiter", mib, false, "");
    row("longOtherReply", ":00000001 " + mib + ";", false, "");
}

void JournalTest::uidOfAReplyFollowsTheLinksRuleForEveryShapeOfLine() {
    QFETCH(QString, line);
    QFETCH(bool, isRecId);
    QFETCH(QString, uid);
    // No value means that the line is not a REC_ID reply; an empty string means that it is one
    // without a UID.
    const std::optional<QString> got = tarvex::reply_uid(line);
    QCOMPARE(got.has_value(), isRecId);
    if (isRecId)
        QCOMPARE(*got, uid);
    // The link's rule on the line's bytes gives the same.
    const std::optional<std::string> links = tarvex::rec_id_uid(line.toLatin1().toStdString());
    // The window reads a QString and the link reads bytes. If the two rules differed, the tag
    // table and the UID box could show different tags for one reply.
    QCOMPARE(links.has_value(), isRecId);
    if (isRecId)
        QCOMPARE(QString::fromLatin1(links->data(), qsizetype(links->size())), uid);
}

void JournalTest::repeatedUidsAreCountedPerTagAsTheUidBoxReceivesThem() {
    tarvex::test::PtyPair peer;
    QVERIFY(peer.ok());
    map_com1(peer);
    TFormMain w;
    w.show();
    QTest::mouseClick(w.SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status_lines_with(w, QStringLiteral("ARM Open")), 1, 3000);

    const QStringList uid16 = {QStringLiteral("E0040000C2656D0A"),
                               QStringLiteral("E0040000C2656D0B"),
                               QStringLiteral("300833B2DDD90140")};
    // How often each tag is read. Round 0 sends all three, rounds 1 and 2 send two, and rounds 3
    // to 6 send one: 3 + 4 + 4 = 11 reads.
    const int reads[] = {7, 3, 1};
    // Interleaved, several lines to a write, with replies that are not
    // REC_ID (or whose fourth field is empty) in between.
    int n = 0;
    for (int round = 0; round < 7; ++round) {
        QString chunk;
        for (int t = 0; t < 3; ++t)
            if (round < reads[t])
                chunk += QStringLiteral("\r\n") + rec_id(++n, uid16[t]);
        // None of these may count: a keyword in lower case, a REC_ID without a fourth field, and
        // another reply.
        chunk += QStringLiteral("\r\n:00000099 rec_id 1 xE0040000C2656D0A;\r\n:00000099 REC_ID 1;"
                                "\r\n:00000099 VERSION 2.1;");
        QVERIFY(peer.write(chunk.toStdString()));
    }
    tarvex::TagTable& tags = w.journal().tags();
    QTRY_COMPARE_WITH_TIMEOUT(tags.reads(), uint64_t(7 + 3 + 1), 3000);
    QCOMPARE(tags.distinct(), 3);
    // Each tag read once more, alone: the UID box and the table agree.
    for (int t = 0; t < 3; ++t) {
        // Sent alone and waited for, so the UID box must now hold this tag and no other can
        // replace it before the check.
        QVERIFY(peer.write((QStringLiteral("\r\n") + rec_id(++n, uid16[t])).toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(tags.reads(), uint64_t(7 + 3 + 1 + t + 1), 3000);
        // The box's spaced text is the table's key as well. The counts become 8, 4 and 2, and the
        // total grows from 12 to 14.
        QTRY_COMPARE_WITH_TIMEOUT(tags.count(w.pages()->Edit_UID()->text()), uint64_t(reads[t] + 1),
                                  3000);
    }
    QCOMPARE(tags.distinct(), 3);

    // The window: totals above the table, rows sorted by count, and a
    // double click puts a UID into the box.
    tarvex::JournalWindow* jw = w.journal().show_window();
    jw->tabs()->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    QVERIFY(jw->totals()->text().contains(QStringLiteral("3")));
    QVERIFY(jw->totals()->text().contains(QStringLiteral("14")));
    QTableView* view = jw->tags_view();
    QCOMPARE(view->model()->rowCount(), 3);
    // In ascending order the tag read twice comes first, so row 0 has a known count.
    view->sortByColumn(tarvex::TagTable::Count, Qt::AscendingOrder);
    const QModelIndex fewest = view->model()->index(0, tarvex::TagTable::Uid);
    QCOMPARE(view->model()->index(0, tarvex::TagTable::Count).data().toString(),
             QStringLiteral("2"));
    // Emptied first, so that the text seen after the double click can only come from it.
    w.pages()->Edit_UID()->clear();
    const QPoint at = view->visualRect(fewest).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at); // the first click of the two
    QCOMPARE(w.pages()->Edit_UID()->text(), QString());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(w.pages()->Edit_UID()->text(), fewest.data().toString());
    QCOMPARE(tags.count(w.pages()->Edit_UID()->text()), uint64_t(2));

    QTest::mouseClick(jw->findChild<QPushButton*>(QStringLiteral("ButtonJournalClearTags")),
                      Qt::LeftButton);
    QCOMPARE(view->model()->rowCount(), 0);
    QCOMPARE(tags.reads(), uint64_t(0));
}

void JournalTest::tagsSavedAsCsvReadBackTheSame() {
    QTemporaryDir dir;
    auto j = journal(dir.path());
    // UIDs a malformed reply could carry: a comma, a quote.
    const QStringList uid16 = {QStringLiteral("E0040000C2656D01"), QStringLiteral("AB,CD\"EF")};
    // Two calls with three reads of the first UID between them must add up in one row.
    j->add(Log::Rec, {rec_id(1, uid16[0]), rec_id(2, uid16[1]), rec_id(3, uid16[0])});
    j->add(Log::Rec, {rec_id(4, uid16[0])});
    tarvex::JournalWindow* jw = j->show_window();
    const QString path = dir.path() + QStringLiteral("/tags.csv");
    QVERIFY(saved(jw, [&] { jw->save_tags(path); }));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QStringList> records = read_csv(file.readAll());

    tarvex::TagTable& tags = j->tags();
    // One record for the header and one for each tag.
    QCOMPARE(records.size(), tags.rowCount() + 1);
    QCOMPARE(records[0], QStringList({"uid", "count", "first_seen", "last_seen", "reads_per_s",
                                      "age_s"}));
    QCOMPARE(tags.rowCount(), 2);
    for (int row = 0; row < tags.rowCount(); ++row) {
        const QStringList& r = records[row + 1];
        QCOMPARE(r.size(), 6);
        // The rows are in the order in which the tags were first seen, the same as in uid16. The
        // line number passed to rec_id has no effect on the UID.
        QCOMPARE(r[0], tarvex::reply_uid(rec_id(1, uid16[row])).value());
        QCOMPARE(r[1].toULongLong(), tags.count(r[0]));
        QVERIFY(kStamp.match(r[2]).hasMatch());
        QVERIFY(kStamp.match(r[3]).hasMatch());
        // Stamps with the same offset sort as text in the order of time.
        QVERIFY(r[2] <= r[3]);
        static const QRegularExpression decimal(QStringLiteral("^[0-9]+\\.[0-9]$"));
        QVERIFY2(decimal.match(r[4]).hasMatch() && decimal.match(r[5]).hasMatch(),
                 qPrintable(r.join(QLatin1Char(','))));
    }
    QCOMPARE(records[1][1], QStringLiteral("3"));
    // Cut in pairs, the odd UID reads AB ,C D" EF. The comma and the quote survive only if the
    // field was quoted and its quote doubled.
    QCOMPARE(records[2][0], QStringLiteral("AB ,C D\" EF"));
}

void JournalTest::ctrlJOpensTheJournalWindow() {
    TFormMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    // The window is made on first use; until then window() gives null.
    QVERIFY(w.journal().window() == nullptr);
    QTest::keyClick(&w, Qt::Key_J, Qt::ControlModifier);
    tarvex::JournalWindow* jw = w.journal().window();
    QVERIFY(jw);
    QTRY_VERIFY(jw->isVisible());
    QVERIFY(jw->isWindow());
    QCOMPARE(jw->windowTitle(), QStringLiteral("Tarvex — journal"));
    QStringList tabs;
    for (int i = 0; i < jw->tabs()->count(); ++i)
        tabs << jw->tabs()->tabText(i).remove(QLatin1Char('&'));
    QCOMPARE(tabs, QStringList({"Lines", "Tags"}));
    // Every control there is named for a screen reader.
    for (QWidget* c : jw->findChildren<QWidget*>()) {
        // Looks at what a user can reach with the keyboard or mouse. Helpers without a name and
        // Qt's own parts, whose names start with "qt_", are left out.
        if (c->focusPolicy() != Qt::NoFocus && c->isVisibleTo(jw) && !c->objectName().isEmpty() &&
            !c->objectName().startsWith(QLatin1String("qt_")))
            QVERIFY2(!c->accessibleName().isEmpty(), qPrintable(c->objectName()));
    }
    // The main window is as it was.
    QCOMPARE(w.size(), QSize(947, 613));
}

void JournalTest::eachLogsMenuKeepsItsItemsAndOpensTheJournal_data() {
    QTest::addColumn<QString>("memo");
    QTest::newRow("sent") << "MemoARMSend";
    QTest::newRow("received") << "MemoARMRec";
    QTest::newRow("status") << "MemoARM_info";
}

void JournalTest::eachLogsMenuKeepsItsItemsAndOpensTheJournal() {
    QFETCH(QString, memo);
    TFormMain w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* m = w.findChild<QPlainTextEdit*>(memo);
    QVERIFY(m);
    // Asks for the menu as a right click would. The menu must be opened without blocking: if it
    // ran its own loop here, the emit would not return and the test would stand still.
    emit m->customContextMenuRequested(QPoint(5, 5));
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
    QStringList items;
    QAction* journal_item = nullptr;
    for (QAction* a : menu->actions()) {
        items << a->text();
        // The item is found by its object name, so a change of its wording fails at the comparison
        // of the text and not here.
        if (a->objectName() == QLatin1String("ActionJournal"))
            journal_item = a;
    }
    QVERIFY2(items.filter(QStringLiteral("Copy")).size() == 1, qPrintable(items.join(',')));
    QVERIFY2(items.filter(QStringLiteral("Select All")).size() == 1, qPrintable(items.join(',')));
    QVERIFY(journal_item);
    QCOMPARE(journal_item->text(), QStringLiteral("&Journal…"));
    journal_item->trigger();
    menu->close();
    QVERIFY(w.journal().window());
    QTRY_VERIFY(w.journal().window()->isVisible());
}

void JournalTest::findGoesToNextAndPreviousMatchAroundTheEnd() {
    QTemporaryDir dir;
    auto j = journal(dir.path());
    // The words looked for are in row 1 in lower case and in row 3 in capitals; rows 0 and 2 do
    // not match.
    j->add(Log::Send, {QStringLiteral(":00000001 GET_SNGL_UID;")});
    j->add(Log::Rec, {QStringLiteral(":00000001 rec_id 1 x1;"), QStringLiteral(":00000001 OK;"),
                      QStringLiteral(":00000002 REC_ID 1 x2;")});
    tarvex::JournalWindow* jw = j->show_window();
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    QTest::keyClick(jw, Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(jw->find_box()->hasFocus());
    QTest::keyClicks(jw->find_box(), QStringLiteral("rec_id"));
    const auto current = [jw] { return jw->lines_view()->currentIndex().row(); };
    QTest::keyClick(jw->find_box(), Qt::Key_Return);
    // Without "match case" the search takes both spellings, starting with the first match.
    QCOMPARE(current(), 1);
    QVERIFY(jw->find(true));
    QCOMPARE(current(), 3);
    QVERIFY(jw->find(true)); // around the end
    QCOMPARE(current(), 1);
    QVERIFY(jw->find(false)); // and back
    QCOMPARE(current(), 3);
    QTest::mouseClick(jw->findChild<QCheckBox*>(QStringLiteral("CheckBoxJournalMatchCase")),
                      Qt::LeftButton);
    QVERIFY(jw->find(true));
    QCOMPARE(current(), 1); // only the lower-case one
    // With one match left, the search goes all the way round and finds the same row again, which
    // still counts as found.
    QVERIFY(jw->find(true));
    QCOMPARE(current(), 1);
    jw->find_box()->setText(QStringLiteral("nowhere"));
    QVERIFY(!jw->find(true));
    // A failed search leaves the selection alone, so row 1 is still what would be copied, in the
    // form the file uses.
    QCOMPARE(jw->selected_lines_text(),
             tarvex::journal_line(j->lines().entry(1).ms, Log::Rec,
                                  QStringLiteral(":00000001 rec_id 1 x1;")) +
                 QLatin1Char('\n'));
}

void JournalTest::directionFilterShowsAndSavesOneDirection() {
    QTemporaryDir dir;
    auto j = journal(dir.path());
    j->add(Log::Info, {QStringLiteral("[09:00:00]arm port service start..")});
    j->add(Log::Send, {QStringLiteral(":00000001 VERSION;")});
    j->add(Log::Rec, {QStringLiteral(":00000001 VERSION 2.1;")});
    j->add(Log::Send, {QStringLiteral(":00000002 GET_TEMPERATURE;")});
    tarvex::JournalWindow* jw = j->show_window();
    auto* show = jw->findChild<QComboBox*>(QStringLiteral("ComboBoxJournalDirection"));
    QVERIFY(show);
    // Index 0 shows all lines, 1 the sent ones and 2 the received ones.
    show->setCurrentIndex(1); // sent
    QCOMPARE(jw->lines_view()->model()->rowCount(), 2);
    const QString path = dir.path() + QStringLiteral("/sent.log");
    // Saves what the filter shows, not the whole ring.
    QVERIFY(saved(jw, [&] { jw->save_lines(path); }));
    const QStringList saved = file_lines(path);
    QCOMPARE(saved.size(), 2);
    QVERIFY(saved[0].endsWith(QStringLiteral("\t>\t:00000001 VERSION;")));
    QVERIFY(saved[1].endsWith(QStringLiteral("\t>\t:00000002 GET_TEMPERATURE;")));
    // What the file holds for the same lines.
    j->flush();
    QTRY_COMPARE_WITH_TIMEOUT(file_lines(today_file(dir.path())).filter(QStringLiteral("\t>\t")),
                              saved, 2000);
    // Received bytes in hex, on demand.
    show->setCurrentIndex(2);
    // The hex column is hidden until its box is ticked.
    QVERIFY(jw->lines_view()->isColumnHidden(tarvex::JournalModel::Hex));
    jw->findChild<QCheckBox*>(QStringLiteral("CheckBoxJournalHex"))->setChecked(true);
    QVERIFY(!jw->lines_view()->isColumnHidden(tarvex::JournalModel::Hex));
    QCOMPARE(jw->lines_view()->model()->index(0, tarvex::JournalModel::Hex).data().toString(),
             QStringLiteral("3A 30 30 30 30 30 30 30 31 20 56 45 52 53 49 4F 4E 20 32 2E 31 3B"));
    // The filter only hides lines, so all four are back.
    show->setCurrentIndex(0);
    QCOMPARE(jw->lines_view()->model()->rowCount(), 4);
}

// A stream of megabyte pieces (a line without an end) must not fill the
// ring's memory: the newest long lines stay whole, older ones keep a head.
void JournalTest::olderLongLinesKeepTheirHeadOnceTheWholeOnesPassTheirBound() {
    using tarvex::JournalModel;
    tarvex::JournalModel ring;
    const int mib = 1 << 20;
    const int whole = static_cast<int>(JournalModel::kWholeLongChars / mib);
    // Two more long lines than may stay whole, with a short one after each, so that long lines sit
    // in the even rows and short ones in the odd rows.
    for (int i = 0; i < whole + 2; ++i) {
        std::vector<tarvex::JournalEntry> lines;
        // Each long line has its own letter, so a head kept from the wrong line would show.
        lines.push_back({0, Log::Rec, QString(mib, QLatin1Char(static_cast<char>('a' + i)))});
        lines.push_back({0, Log::Rec, QStringLiteral(":1 OK;")});
        ring.append(std::move(lines));
    }
    QCOMPARE(ring.rowCount(), 2 * (whole + 2));
    for (int i = 0; i < whole + 2; ++i) {
        const tarvex::JournalEntry& e = ring.entry(2 * i);
        QCOMPARE(e.length, uint32_t(mib));
        // Only the two oldest are over the bound and are cut to their first kKeptChars characters;
        // their length still tells the full size.
        const int kept = i < 2 ? JournalModel::kKeptChars : mib;
        QCOMPARE(e.text(), QString(kept, QLatin1Char(static_cast<char>('a' + i))));
        QCOMPARE(ring.entry(2 * i + 1).text(), QStringLiteral(":1 OK;"));
    }
    // One line past the bound alone stays whole.
    ring.clear();
    std::vector<tarvex::JournalEntry> one;
    one.push_back({0, Log::Rec, QString(8 * mib, QLatin1Char('z'))});
    ring.append(std::move(one));
    QCOMPARE(ring.entry(0).text().size(), 8 * mib);
}

void JournalTest::ringKeepsTheLastLinesAndTheViewFollowsUnlessScrolledUp() {
    tarvex::JournalModel ring(1000);
    int n = 0;
    for (int batch = 0; batch < 50; ++batch) {
        std::vector<tarvex::JournalEntry> lines;
        // 50 batches of 97 numbered lines, 4850 in all, pass through a ring of 1000, and the
        // number in a line tells which one it is.
        for (int i = 0; i < 97; ++i)
            lines.push_back({0, Log::Rec, QString::number(++n)});
        ring.append(std::move(lines));
        // The ring may run over by a sixteenth, here 62 lines, so it can drop old lines in blocks
        // instead of at each append.
        QVERIFY(ring.rowCount() <= 1000 + 1000 / 16);
        QVERIFY(ring.rowCount() >= std::min(n, 1000));
        QCOMPARE(ring.entry(ring.rowCount() - 1).text(), QString::number(n));
        QCOMPARE(ring.entry(0).text(), QString::number(n - ring.rowCount() + 1));
    }
    // The total also counts the lines that the ring has dropped.
    QCOMPARE(ring.total(), uint64_t(n));

    QTemporaryDir dir;
    auto j = journal(dir.path());
    tarvex::JournalWindow* jw = j->show_window();
    jw->resize(600, 300);
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    QScrollBar* bar = jw->lines_view()->verticalScrollBar();
    // flush brings the lines into the model, and the event loop then lets the view lay them out
    // and move its scroll bar.
    const auto add = [&](int count) {
        QStringList lines;
        for (int i = 0; i < count; ++i)
            lines << QStringLiteral(":%1 OK;").arg(++n);
        j->add(Log::Rec, lines);
        j->flush();
        QApplication::processEvents();
    };
    add(500);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    add(100);
    QCOMPARE(bar->value(), bar->maximum()); // follows
    // Leaving the bottom is what stops the following; no other switch is used.
    bar->setValue(10);
    add(100);
    QCOMPARE(bar->value(), 10); // stays where the operator is
    QVERIFY(!jw->following());
    // Going back to the bottom starts it again, so the next lines move the view.
    bar->setValue(bar->maximum());
    add(100);
    QCOMPARE(bar->value(), bar->maximum());
}

TARVEX_TEST_MAIN(JournalTest)
#include "journal_test.moc"
