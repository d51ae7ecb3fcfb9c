// The journal writer against what a careful operator and an attacker try:
// links, FIFOs, others' files, a second writer, a full disk, a torn tail, a
// queue that overflows; and the files of days, old and new.

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record/journal_days.h"
#include "record/journal_line.h"
#include "record/journal_writer.h"
#include "record/status_queue.h"
#include "tests/record/temp_folder.h"

using namespace tarvex;
using namespace tarvex::record;
using namespace std::chrono_literals;
using tarvex::test::TempFolder;

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the status sink was told, in order.
std::vector<std::string> told(StatusQueue& status) {
    return status.take();
}

// The lines of `text` without their line breaks, and the text of each
// after its stamp and direction.
std::vector<std::string> texts_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const std::size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos || tab + 3 > line.size() ? line
                                                                        : line.substr(tab + 3));
        pos = end + 1;
    }
    return out;
}

std::string today_name(int instance = 1) {
    return day_file_name(local_day(now_ms()), instance);
}

struct Writer {
    explicit Writer(const std::string& folder, WriterSettings settings = {})
        : writer(folder, settings, now_ms, [this](std::string m) { status.push(std::move(m)); }) {}
    void add(Log log, const std::string& text) { writer.add(now_ms(), log, text); }
    bool wait() { return writer.wait_written(5s); }
    StatusQueue status;
    JournalWriter writer;
};

TEST(JournalWriter, writesEachLineStampedMarkedEscapedAndTheCodeMasked) {
    TempFolder tmp;
    const std::string folder = tmp / "state/tarvex/journal";
    Writer w(folder);
    w.add(Log::Send, ":00000007  arm_wr_en 381 ;");
    w.add(Log::Rec, ":00000007 OK ARM_WR_EN;\t");
    // A reader's echo of the command is masked as the command is.
    w.add(Log::Rec, ":00000008 ERROR UNKNOWN_COMMAND ARM_WR_EN=381;");
    w.add(Log::Info, "[09:00:31]arm port service stop");
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(texts_of(test::read_all(folder + "/" + today_name())),
              (std::vector<std::string>{":00000007  arm_wr_en *** ;", ":00000007 OK ARM_WR_EN;\\x09",
                                        ":00000008 ERROR UNKNOWN_COMMAND ARM_WR_EN=***;",
                                        "[09:00:31]arm port service stop"}));
    EXPECT_TRUE(told(w.status).empty());
    // The folders we made are 0700, the file 0600.
    EXPECT_EQ(test::mode_of(folder), 0700);
    EXPECT_EQ(test::mode_of(tmp / "state/tarvex"), 0700);
    EXPECT_EQ(test::mode_of(folder + "/" + today_name()), 0600);
    EXPECT_EQ(w.writer.written(), 4u);
}

TEST(JournalWriter, leavesTheModeOfAnExistingFileOfOursAlone) {
    TempFolder tmp;
    test::write_all(tmp / today_name(), "an earlier line\n");
    ASSERT_EQ(::chmod((tmp / today_name()).c_str(), 0640), 0);
    Writer w(tmp.path());
    w.add(Log::Info, "a new line");
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(texts_of(test::read_all(tmp / today_name())).size(), 2u);
    EXPECT_EQ(test::mode_of(tmp / today_name()), 0640);
}

// What stands where the journal's folder or file should be.
enum class Trap { LinkedDayFile, LinkedFolder, FifoAtDayFile, OthersWritableFolder, OthersFile };

struct TrapCase {
    const char* name;
    Trap trap;
    const char* reason;
};

class NotOurs : public ::testing::TestWithParam<TrapCase> {};

TEST_P(NotOurs, isRefusedWithAJournalErrorAndLeftAsItWas) {
    TempFolder tmp;
    const std::string folder = tmp / "journal";
    const std::string notes = tmp / "notes.txt";
    test::write_all(notes, "someone's notes\n");
    ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
    const std::string day = folder + "/" + today_name();
    switch (GetParam().trap) {
    case Trap::LinkedDayFile:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(notes.c_str(), day.c_str()), 0);
        break;
    case Trap::LinkedFolder:
        ASSERT_EQ(::mkdir((tmp / "elsewhere").c_str(), 0755), 0);
        ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), folder.c_str()), 0);
        break;
    case Trap::FifoAtDayFile:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
        break;
    case Trap::OthersWritableFolder:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
        break;
    case Trap::OthersFile:
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can give a file to someone else";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        test::write_all(day, "");
        ASSERT_EQ(::chown(day.c_str(), 4242, 4242), 0);
        break;
    }
    Writer w(folder);
    w.add(Log::Info, "a line for the journal");
    // The writer does not block on it (a FIFO nobody reads neither).
    ASSERT_TRUE(w.wait());
    const std::vector<std::string> messages = told(w.status);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Journal error " + folder, 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(GetParam().reason), std::string::npos) << messages[0];
    EXPECT_EQ(w.writer.not_written(), 1u);
    EXPECT_EQ(test::read_all(notes), "someone's notes\n");
    EXPECT_EQ(test::mode_of(notes), 0644);
    EXPECT_EQ(test::mode_of(tmp / "elsewhere/" + today_name()), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Traps, NotOurs,
    ::testing::Values(TrapCase{"a day file linked to someone's notes", Trap::LinkedDayFile, "link"},
                      TrapCase{"a folder linked elsewhere", Trap::LinkedFolder, "link"},
                      TrapCase{"a FIFO at the day file", Trap::FifoAtDayFile, "not a regular file"},
                      TrapCase{"a folder others can write to", Trap::OthersWritableFolder,
                               "others can write"},
                      TrapCase{"a day file of someone else's", Trap::OthersFile, "someone else"}),
    [](const auto& info) {
        std::string name;
        for (const char* c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(JournalWriter, aSecondWriterOfTheDayTakesTheNextFile) {
    TempFolder tmp;
    Writer first(tmp.path());
    first.add(Log::Info, "first 1");
    ASSERT_TRUE(first.wait());
    Writer second(tmp.path());
    second.add(Log::Info, "second 1");
    first.add(Log::Info, "first 2");
    second.add(Log::Info, "second 2");
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(texts_of(test::read_all(tmp / today_name(1))),
              (std::vector<std::string>{"first 1", "first 2"}));
    EXPECT_EQ(texts_of(test::read_all(tmp / today_name(2))),
              (std::vector<std::string>{"second 1", "second 2"}));
}

TEST(JournalWriter, aFileEndingInsideALineGetsALineBreakBeforeTheFirstNewLine) {
    TempFolder tmp;
    const std::string torn = "2026-12-15T09:00:30.123+01:00\t<\t:00000001 VERS";
    test::write_all(tmp / today_name(), "a whole line\n" + torn);
    Writer w(tmp.path());
    w.add(Log::Info, "the next run");
    ASSERT_TRUE(w.wait());
    const std::string text = test::read_all(tmp / today_name());
    EXPECT_EQ(text.substr(0, 13 + torn.size() + 1), "a whole line\n" + torn + "\n");
    EXPECT_EQ(texts_of(text).back(), "the next run");
    EXPECT_EQ(text.back(), '\n');
}

// In a child process with a file size limit (a full disk): `before` is
// already in the day file, the child's writer writes `lines` lines of
// `line_size` bytes each (line break included) and the limit lets
// `fitting` of them and half of the next in. Returns the child's count of
// lines not written, or -1.
int write_past_the_limit(const std::string& folder, std::size_t before, int lines,
                         std::size_t line_size, int fitting) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // the write returns short, then EFBIG
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(before + line_size * static_cast<std::size_t>(fitting) + line_size / 2);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(255);
        uint64_t lost = 255;
        {
            JournalWriter writer(folder, {}, now_ms, {});
            const int64_t ms = now_ms();
            const std::string stamp_etc = journal_line(ms, Log::Rec, "");
            for (int i = 0; i < lines; ++i) {
                std::string text = std::to_string(100000 + i);
                text.resize(line_size - 1 - stamp_etc.size(), '.');
                writer.add(ms, Log::Rec, text);
            }
            if (writer.wait_written(5s))
                lost = writer.not_written();
        }
        ::_exit(static_cast<int>(lost));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(JournalWriter, aWriteCutShortKeepsEveryWholeLineItWroteAndNoOneElsesIsTouched) {
    TempFolder tmp;
    // Another instance holds the day file (its lock, as its writer takes
    // it) and writes on; no thread runs here when the child is forked.
    const std::string others = tmp / today_name(1);
    const int other = ::open(others.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(other, "other 1\n", 8), 8);
    // An earlier run's -2 file, which the child's writer takes.
    const std::string earlier = "an earlier run's line\n";
    test::write_all(tmp / today_name(2), earlier);

    const int lost = write_past_the_limit(tmp.path(), earlier.size(), 100, 64, 60);
    EXPECT_EQ(lost, 40);
    ASSERT_EQ(::write(other, "other 2\n", 8), 8);
    ::close(other);

    const std::string cut = test::read_all(tmp / today_name(2));
    ASSERT_EQ(cut.substr(0, earlier.size()), earlier);
    EXPECT_EQ(cut.size(), earlier.size() + 60 * 64); // 60 whole lines, no part of the 61st
    EXPECT_EQ(texts_of(cut).size(), 61u);
    EXPECT_EQ(cut.back(), '\n');
    EXPECT_EQ(test::read_all(others), "other 1\nother 2\n");
}

// A sink that holds the writer in its first "Journal error" until let go:
// the writer is stuck there as on a stalled disk.
struct HeldSink {
    void operator()(std::string message) {
        std::unique_lock lock(mutex);
        messages.push_back(std::move(message));
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    void wait_held() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex; // guards all below
    std::condition_variable changed;
    std::vector<std::string> messages;
    bool held = false;
    bool released = false;
};

TEST(JournalWriter, anOutageDropsWhatTheQueueCannotHoldAndCountsEveryLineNotWritten) {
    TempFolder tmp;
    const std::string folder = tmp / "journal";
    test::write_all(folder, "a file where the folder should be");
    HeldSink sink;
    WriterSettings settings;
    settings.queue_lines = 10;
    JournalWriter writer(folder, settings, now_ms, [&](std::string m) { sink(std::move(m)); });
    const int64_t ms = now_ms();
    ASSERT_TRUE(writer.add(ms, Log::Info, "line 1"));
    sink.wait_held(); // the writer is stuck in the outage's start
    int accepted = 0;
    for (int i = 0; i < 25; ++i)
        accepted += writer.add(ms, Log::Info, "queued or dropped") ? 1 : 0;
    EXPECT_EQ(accepted, 10);
    EXPECT_EQ(writer.not_written(), 15u + 1u);
    sink.release();
    ASSERT_TRUE(writer.wait_written(5s)); // the 10 queued fail too
    EXPECT_EQ(writer.not_written(), 26u);

    // Room again: the outage's end is told, and both ends go into the file.
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_TRUE(writer.add(now_ms(), Log::Info, "the first line written again"));
    ASSERT_TRUE(writer.wait_written(5s));
    const std::string file = folder + "/" + today_name();
    {
        const std::lock_guard lock(sink.mutex);
        ASSERT_EQ(sink.messages.size(), 2u);
        EXPECT_EQ(sink.messages[0].rfind("Journal error " + folder + ": ", 0), 0u);
        EXPECT_EQ(sink.messages[1], "Journal resumed " + file + ": 26 lines not written");
    }
    const std::vector<std::string> lines = texts_of(test::read_all(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("]Journal error " + folder + ": "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("]Journal resumed " + file + ": 26 lines not written"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "the first line written again");
}

TEST(JournalWriter, aSecondOutageIsToldAgain) {
    TempFolder tmp;
    const std::string folder = tmp / "journal";
    Writer w(folder);
    for (int outage = 0; outage < 2; ++outage) {
        test::write_all(folder, "in the way"); // also replaces the folder, see below
        w.add(Log::Info, "lost");
        ASSERT_TRUE(w.wait());
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        w.add(Log::Info, "written");
        ASSERT_TRUE(w.wait());
        std::filesystem::remove_all(folder);
    }
    const std::vector<std::string> messages = told(w.status);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].rfind("Journal error ", 0), 0u);
    EXPECT_EQ(messages[1].rfind("Journal resumed ", 0), 0u);
    EXPECT_EQ(messages[2].rfind("Journal error ", 0), 0u);
    EXPECT_EQ(messages[3].rfind("Journal resumed ", 0), 0u);
    EXPECT_NE(messages[3].find(": 1 lines not written"), std::string::npos) << messages[3];
}

TEST(JournalWriter, keepDaysRemovesOnlyOldDayFilesAtStartAndAtMidnight) {
    TempFolder tmp;
    std::atomic<int64_t> clock{now_ms()};
    const int64_t today = local_day(clock.load());
    const auto name = [&](int64_t days_ago, int instance = 1) {
        return day_file_name(today - days_ago, instance);
    };
    const std::vector<std::string> kept = {name(0),      name(30),           name(-3),
                                           "notes.txt",  "2026-13-45.log",   name(40) + ".bak",
                                           name(40, 1) + "\n"};
    const std::vector<std::string> gone_at_start = {name(31), name(31, 2), name(400, 7)};
    for (const auto& file : kept)
        test::write_all(tmp / file, "");
    for (const auto& file : gone_at_start)
        test::write_all(tmp / file, "");
    test::write_all(tmp / name(30, 3), ""); // one day too old after midnight
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    WriterSettings settings;
    settings.keep_days = 30;
    JournalWriter writer(tmp.path(), settings, [&] { return clock.load(); }, {});
    ASSERT_TRUE(writer.wait_written(5s)); // past the start
    std::vector<std::string> expected = kept;
    expected.push_back(name(30, 3));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left(), expected);

    // A day later: the line of the new day finds one more file too old.
    clock = next_local_midnight(clock.load()) + 1000;
    ASSERT_TRUE(writer.add(clock.load(), Log::Info, "after midnight"));
    ASSERT_TRUE(writer.wait_written(5s));
    expected = kept;
    expected.erase(std::find(expected.begin(), expected.end(), name(30)));
    expected.push_back(name(-1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left(), expected);
}

TEST(JournalWriter, linesGoToTheFileOfTheirLocalDay) {
    TempFolder tmp;
    Writer w(tmp.path());
    const int64_t midnight = next_local_midnight(now_ms());
    w.writer.add(midnight - 1, Log::Info, "before midnight");
    w.writer.add(midnight, Log::Info, "after midnight");
    ASSERT_TRUE(w.wait());
    const int64_t day = local_day(midnight - 1);
    EXPECT_EQ(texts_of(test::read_all(tmp / day_file_name(day, 1))),
              std::vector<std::string>{"before midnight"});
    EXPECT_EQ(texts_of(test::read_all(tmp / day_file_name(day + 1, 1))),
              std::vector<std::string>{"after midnight"});
}

// Pruning goes by the clock, never by a line's stamp: a line stamped 60 days
// ahead removes nothing; a clock more than a day ahead of the newest file
// (a clock that jumped) keeps every file and says so, through midnight too.
TEST(JournalWriter, oldFilesGoByTheClockAndAClockThatJumpedKeepsThemAll) {
    struct Row {
        const char* what;
        int clock_ahead;    // days the writer's clock stands ahead of today
        int line_ahead;     // days the one line's stamp stands ahead of today
        bool gone_old;      // the 40-day-old file is removed
        bool told_kept;     // "Journal kept whole" is said
    };
    const std::vector<Row> rows = {
        {"a line stamped ahead", 0, 60, true, false},
        {"a clock 60 days ahead", 60, 60, false, true},
        {"a clock a day ahead", 1, 1, true, false},
    };
    const int64_t today = local_day(now_ms());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempFolder tmp;
        const std::vector<int> days_ago = {40, 20, 1, 0};
        for (int d : days_ago)
            test::write_all(tmp / day_file_name(today - d, 1), "");
        std::atomic<int64_t> clock{now_ms() + int64_t{row.clock_ahead} * 86400000};
        WriterSettings settings;
        settings.keep_days = 30;
        StatusQueue status;
        JournalWriter writer(tmp.path(), settings, [&] { return clock.load(); },
                             [&](std::string m) { status.push(std::move(m)); });
        ASSERT_TRUE(writer.add(now_ms() + int64_t{row.line_ahead} * 86400000, Log::Rec, "ahead"));
        ASSERT_TRUE(writer.wait_written(5s));
        // And past the clock's next midnight.
        clock = next_local_midnight(clock.load()) + 1000;
        ASSERT_TRUE(writer.add(clock.load(), Log::Rec, "after midnight"));
        ASSERT_TRUE(writer.wait_written(5s));
        for (int d : days_ago) {
            const bool gone = d == 40 && row.gone_old;
            EXPECT_EQ(std::filesystem::exists(tmp / day_file_name(today - d, 1)), !gone) << d;
        }
        const std::vector<std::string> messages = told(status);
        const bool kept = !messages.empty() && messages[0].rfind("Journal kept whole: ", 0) == 0;
        EXPECT_EQ(kept, row.told_kept) << (messages.empty() ? "" : messages[0]);
        if (row.told_kept) {
            EXPECT_NE(messages[0].find(day_text(today)), std::string::npos) << messages[0];
        }
    }
}

// A clock that holds the writer's thread at its first call until let go:
// lines queue up behind it as behind a stalled disk.
struct HeldClock {
    int64_t operator()() {
        std::unique_lock lock(mutex);
        if (!held) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return now_ms();
    }
    void wait_held() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex; // guards all below
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

// After an overflow the lines queued before it come first, then the
// outage's line, naming the day file; then the lines written again.
TEST(JournalWriter, linesQueuedBeforeAnOverflowStandBeforeItsErrorLine) {
    TempFolder tmp;
    HeldClock clock;
    StatusQueue status;
    WriterSettings settings;
    settings.queue_lines = 10;
    JournalWriter writer(tmp.path(), settings, [&] { return clock(); },
                         [&](std::string m) { status.push(std::move(m)); });
    clock.wait_held();
    const int64_t ms = now_ms();
    int accepted = 0;
    for (int i = 0; i < 15; ++i)
        accepted += writer.add(ms, Log::Rec, "line " + std::to_string(i)) ? 1 : 0;
    ASSERT_EQ(accepted, 10);
    clock.release();
    ASSERT_TRUE(writer.wait_written(5s));
    ASSERT_TRUE(writer.add(now_ms(), Log::Rec, "again"));
    ASSERT_TRUE(writer.wait_written(5s));

    const std::string file = tmp / today_name();
    const std::vector<std::string> lines = texts_of(test::read_all(file));
    ASSERT_EQ(lines.size(), 13u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
    EXPECT_NE(lines[10].find("]Journal error " + file + ": the disk does not keep up"),
              std::string::npos)
        << lines[10];
    EXPECT_NE(lines[11].find("]Journal resumed " + file + ": 5 lines not written"),
              std::string::npos)
        << lines[11];
    EXPECT_EQ(lines[12], "again");
    const std::vector<std::string> messages = told(status);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("Journal error " + file + ": ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "Journal resumed " + file + ": 5 lines not written");
    EXPECT_EQ(writer.not_written(), 5u);
}

// Every folder from the state folder down is opened without following a
// link, and none may be writable by others: a link to another's folder
// above the journal neither gets the lines nor loses its files to pruning.
TEST(JournalWriter, foldersFromTheStateFolderDownAreOursAndNoLinks) {
    struct Row {
        const char* what;
        const char* error_at; // the folder the error names, below the test folder; "" for none
        std::function<bool(const std::string& state, const std::string& victim)> arrange;
    };
    const std::vector<Row> rows = {
        {"a link at tarvex", "/state/tarvex",
         [](const std::string& state, const std::string& victim) {
             return ::symlink(victim.c_str(), (state + "/tarvex").c_str()) == 0;
         }},
        {"a link at the state folder", "/state",
         [](const std::string& state, const std::string& victim) {
             // The state folder a link to the folder above, where the
             // victim's folder now stands as "tarvex".
             const std::string above = state.substr(0, state.rfind('/'));
             std::filesystem::remove_all(state);
             std::error_code e;
             std::filesystem::rename(victim, above + "/tarvex", e);
             return !e && ::symlink(above.c_str(), state.c_str()) == 0;
         }},
        {"a state folder all can write to", "/state",
         [](const std::string& state, const std::string&) {
             return ::chmod(state.c_str(), 0777) == 0;
         }},
        {"a tarvex folder the group can write to", "/state/tarvex",
         [](const std::string& state, const std::string&) {
             return ::mkdir((state + "/tarvex").c_str(), 0700) == 0 &&
                    ::chmod((state + "/tarvex").c_str(), 0770) == 0;
         }},
        {"a shared sticky state folder", "",
         [](const std::string& state, const std::string&) {
             return ::chmod(state.c_str(), 01777) == 0;
         }},
    };
    const int64_t today = local_day(now_ms());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempFolder tmp;
        const std::string state = tmp / "state";
        const std::string victim = tmp / "victim";
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((victim + "/journal").c_str(), 0700), 0);
        const std::string old_file = victim + "/journal/" + day_file_name(today - 100, 1);
        test::write_all(old_file, "the victim's\n");
        ASSERT_TRUE(row.arrange(state, victim));
        WriterSettings settings;
        settings.keep_days = 30;
        StatusQueue status;
        const std::string folder = state + "/tarvex/journal";
        JournalWriter writer(folder, settings, now_ms,
                             [&](std::string m) { status.push(std::move(m)); });
        writer.add(now_ms(), Log::Rec, "a line");
        ASSERT_TRUE(writer.wait_written(5s));
        const std::vector<std::string> messages = told(status);
        if (row.error_at[0] == '\0') {
            EXPECT_TRUE(messages.empty()) << messages.front();
            EXPECT_EQ(writer.written(), 1u);
            continue;
        }
        EXPECT_EQ(writer.written(), 0u);
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty())
            continue;
        EXPECT_EQ(messages[0].rfind("Journal error " + tmp.path() + row.error_at + ": ", 0), 0u)
            << messages[0];
        // The victim's folder as it was: its old file kept, no file added.
        std::filesystem::path victim_journal = std::filesystem::exists(victim)
                                                   ? victim + "/journal"
                                                   : tmp / "tarvex/journal";
        EXPECT_TRUE(std::filesystem::exists(victim_journal / day_file_name(today - 100, 1)));
        EXPECT_FALSE(std::filesystem::exists(victim_journal / today_name()));
    }
}

} // namespace

// A line whose UTF-8 the writer makes on its own thread (the window's
// journal hands long lines over so) goes into the file byte for byte as the
// same text handed over in UTF-8 would: stamped, marked, escaped, and masked
// unless it is a status line; it is made once, never on the caller's thread.
struct MadeLine {
    const char* name;
    Log log;
    std::string text;
};

void PrintTo(const MadeLine& row, std::ostream* out) {
    *out << row.name;
}

class JournalWriterMadeLines : public ::testing::TestWithParam<MadeLine> {};

TEST_P(JournalWriterMadeLines, goIntoTheFileAsTheSameTextHandedOverWould) {
    const MadeLine& row = GetParam();
    TempFolder tmp;
    Writer w(tmp.path());
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> made{0};
    std::atomic<bool> made_here{false};
    const int64_t ms = now_ms();
    ASSERT_TRUE(w.writer.add(ms, row.log, row.text));
    ASSERT_TRUE(w.writer.add(
        ms, row.log,
        [&, text = row.text] {
            ++made;
            made_here = std::this_thread::get_id() == caller;
            return text;
        },
        row.text.size()));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(made, 1);
    EXPECT_FALSE(made_here);
    const std::string bytes = test::read_all(tmp / today_name());
    const std::size_t half = bytes.find('\n') + 1;
    ASSERT_EQ(bytes.size(), 2 * half);
    EXPECT_TRUE(bytes.compare(0, half, bytes, half, half) == 0);
    const std::vector<std::string> texts = texts_of(bytes);
    ASSERT_EQ(texts.size(), 2u);
    // A status line is kept as it is; anything else has the code masked.
    EXPECT_EQ(texts[1].find("381") != std::string::npos, row.log == Log::Info) << texts[1];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JournalWriterMadeLines,
    ::testing::Values(
        MadeLine{"sentCommandWithTheCode", Log::Send, ":00000007  arm_wr_en 381 ;"},
        // A piece of a megabyte line: high bytes (as UTF-8), control
        // characters, backslashes, and the code echoed at its end.
        MadeLine{"longReceivedPiece", Log::Rec,
                 [] {
                     std::string text = ":00000008 ";
                     while (text.size() < (std::size_t{1} << 20))
                         text += "A\xC3\xA9\t\\\xC2\x85 ";
                     return text + "ERROR UNKNOWN_COMMAND ARM_WR_EN=381;";
                 }()},
        MadeLine{"statusLine", Log::Info, "[09:00:31]ARM_WR_EN 381 \xC3\xA9\r\n"}),
    [](const ::testing::TestParamInfo<MadeLine>& info) { return std::string(info.param.name); });

// The memory a made line holds counts against the queue's bound: one that
// does not fit is dropped and counted like any other line, and what it held
// goes at once, never made.
TEST(JournalWriter, aMadeLineThatDoesNotFitIsDroppedCountedAndNeverMade) {
    TempFolder tmp;
    WriterSettings settings;
    settings.queue_bytes = 1000;
    Writer w(tmp.path(), settings);
    std::atomic<int> made{0};
    const auto held = std::make_shared<std::string>("held");
    EXPECT_FALSE(w.writer.add(
        now_ms(), Log::Rec, [&made, held] { return ++made, *held; }, 1001));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(w.writer.not_written(), 1u);
    ASSERT_TRUE(w.writer.add(now_ms(), Log::Rec, [&made] { return ++made, std::string("fits"); },
                             1000));
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(made, 1);
    const std::string file = tmp / today_name();
    const std::vector<std::string> lines = texts_of(test::read_all(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("]Journal error " + file + ": the disk does not keep up"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("]Journal resumed " + file + ": 1 lines not written"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "fits");
    EXPECT_EQ(w.writer.not_written(), 1u);
}
