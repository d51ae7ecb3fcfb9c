#include "record/journal_writer.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <thread>

#include "link/secret_mask.h"
#include "link/status_time.h"
#include "record/day_file.h"
#include "record/journal_days.h"
#include "record/journal_line.h"

namespace tarvex::record {

namespace {

struct Entry {
    int64_t ms;
    Log log;
    std::string text;
    JournalWriter::MakeText make; // when set, makes the text in place of `text`
    uint64_t dropped_after = 0; // lines that found the queue full right after this one
};

// An outage: from the first line not written to the next write that goes in.
struct Outage {
    bool active = false;
    int64_t start_ms = 0;
    std::string message; // "Journal error <file>: <reason>"
    uint64_t lost = 0;   // lines not written in it so far
};

} // namespace

struct JournalWriter::State {
    State(std::string folder_, WriterSettings settings_, Clock clock_, StatusSink status_)
        : folder(std::move(folder_)), settings(settings_), clock(std::move(clock_)),
          status(std::move(status_)) {}

    void run();
    void write_batch(std::deque<Entry>& batch, uint64_t dropped);
    void tell(std::string message);
    int64_t now();
    void prune(int64_t today);
    void prune_at_start();
    int64_t day_of(int64_t ms);
    // "Journal error <file>: the disk does not keep up, lines are dropped",
    // naming the file being written, or the one a line of `ms` would go to.
    std::string overflow_message(int64_t ms) const;
    // Takes `lost` lines dropped after the line of `ms` into the outage.
    // Returns the message to tell: empty when it is told already.
    std::string take_drops(int64_t ms, uint64_t lost);

    const std::string folder;
    const WriterSettings settings;
    const Clock clock;
    const StatusSink status;

    std::mutex mutex; // guards everything from here to `calls`
    std::condition_variable wake;     // the writer: lines, a sync or the close
    std::condition_variable progress; // wait_written() and close(): a sync done, the end
    std::deque<Entry> queue;
    std::size_t queued_bytes = 0;
    uint64_t dropped = 0;       // lines dropped from an empty queue (each too big for it),
                                // not yet taken by the writer; those dropped behind a
                                // queued line are counted on it (Entry::dropped_after)
    std::string overflow_told;  // the overflow message add() told, its outage not yet begun
    uint64_t sync_asked = 0;    // sync()/wait_written() calls so far
    uint64_t sync_done = 0;     // the last sync_asked the writer has fully served
    bool closing = false;
    bool finished = false;
    Outage outage;
    std::string file_path;      // the file being written, for messages; empty before one
    uint64_t not_written = 0;   // since the start
    uint64_t written = 0;       // since the start

    // Guards abandoned; held shared around every call of clock or status
    // (the writer's and add()'s may run at once: neither waits on the
    // other), and exclusive to set it.
    std::shared_mutex calls;
    bool abandoned = false;

    // The writer's thread only.
    DayFile file;
    int64_t pruned_day = INT64_MIN;
    bool keep_all = false; // the clock stood ahead of every file at the start
    int64_t cached_second = INT64_MIN;
    int64_t cached_day = 0;
};

void JournalWriter::State::tell(std::string message) {
    const std::shared_lock lock(calls);
    if (!abandoned && status)
        status(std::move(message));
}

int64_t JournalWriter::State::now() {
    const std::shared_lock lock(calls);
    if (abandoned || !clock)
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    return clock();
}

int64_t JournalWriter::State::day_of(int64_t ms) {
    // Once per second: a local date means a look at the time zone.
    const int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != cached_second) {
        cached_day = local_day(ms);
        cached_second = second;
    }
    return cached_day;
}

std::string JournalWriter::State::overflow_message(int64_t ms) const {
    const std::string file =
        file_path.empty() || file_path == folder ? folder + "/" + day_file_name(local_day(ms), 1)
                                                 : file_path;
    return "Journal error " + file + ": the disk does not keep up, lines are dropped";
}

std::string JournalWriter::State::take_drops(int64_t ms, uint64_t lost) {
    // With the mutex held. The outage begins after the line the drops
    // followed, so its line in the file stands where they were lost.
    std::string tell_now;
    if (!outage.active) {
        const std::string message =
            overflow_told.empty() ? overflow_message(ms) : overflow_told;
        if (overflow_told.empty())
            tell_now = message;
        outage = Outage{true, ms, message, 0};
    }
    overflow_told.clear();
    outage.lost += lost;
    not_written += lost;
    return tell_now;
}

void JournalWriter::State::prune_at_start() {
    const int64_t today = local_day(now());
    pruned_day = today;
    if (settings.keep_days <= 0)
        return;
    std::string error;
    const int dir = open_journal_folder(folder, false, error);
    if (dir < 0)
        return; // the first line tells why, if it matters
    // A clock more than a day ahead of the newest file has most likely
    // jumped: counting back from it could take every file. Nothing is
    // removed in this run; a later start where the two agree prunes.
    const std::optional<int64_t> newest = newest_day_file(dir);
    if (newest && today - *newest > 1) {
        keep_all = true;
        ::close(dir);
        tell("Journal kept whole: the clock says " + day_text(today) + ", " +
             std::to_string(today - *newest) + " days after the newest file (" +
             day_text(*newest) + "); no file is removed until a start where they agree");
        return;
    }
    remove_old_day_files(dir, settings.keep_days, today);
    ::close(dir);
}

void JournalWriter::State::prune(int64_t today) {
    pruned_day = today;
    if (settings.keep_days <= 0 || keep_all)
        return;
    if (file.is_open()) {
        remove_old_day_files(file.folder_fd(), settings.keep_days, today);
        return;
    }
    std::string error;
    const int dir = open_journal_folder(folder, false, error);
    if (dir < 0)
        return; // the first line tells why, if it matters
    remove_old_day_files(dir, settings.keep_days, today);
    ::close(dir);
}

void JournalWriter::State::run() {
    ::pthread_setname_np(::pthread_self(), "tarvex-journal");
    prune_at_start();
    std::unique_lock lock(mutex);
    for (;;) {
        const int64_t midnight = next_local_midnight(now());
        const auto until_midnight = std::chrono::milliseconds(std::max<int64_t>(midnight - now(), 1));
        wake.wait_for(lock, until_midnight, [&] {
            return !queue.empty() || dropped > 0 || sync_asked != sync_done || closing;
        });
        if (!queue.empty() && settings.gather.count() > 0) {
            // One write for the lines of a while, not one per handing over.
            wake.wait_for(lock, settings.gather, [&] {
                return sync_asked != sync_done || closing ||
                       queue.size() >= settings.queue_lines / 2 ||
                       queued_bytes >= settings.queue_bytes / 2;
            });
        }
        std::deque<Entry> batch;
        batch.swap(queue);
        queued_bytes = 0;
        const uint64_t drops = dropped;
        dropped = 0;
        const uint64_t sync_now = sync_asked;
        const bool end = closing;
        lock.unlock();

        if (!batch.empty() || drops > 0)
            write_batch(batch, drops);
        // Old files go by the clock at local midnight, never by a line's
        // stamp: one line stamped far ahead removes nothing.
        if (const int64_t today = local_day(now()); today > pruned_day)
            prune(today);
        if (sync_now != sync_done || end) {
            const std::string error = file.sync();
            if (!error.empty()) {
                lock.lock();
                const bool new_outage = !outage.active;
                if (new_outage)
                    outage = Outage{true, now(), "Journal error " + error, 0};
                lock.unlock();
                if (new_outage)
                    tell("Journal error " + error);
                file.close();
            }
        }
        if (end)
            file.close();
        lock.lock();
        sync_done = sync_now;
        if (end) {
            finished = true;
            progress.notify_all();
            return;
        }
        progress.notify_all();
    }
}

void JournalWriter::State::write_batch(std::deque<Entry>& batch, uint64_t drops) {
    std::unique_lock lock(mutex);
    std::string overflow_tell;
    if (drops > 0)
        overflow_tell = take_drops(batch.empty() ? now() : batch.front().ms, drops);
    lock.unlock();
    if (!overflow_tell.empty())
        tell(overflow_tell);

    std::size_t i = 0;
    while (i < batch.size()) {
        // One run of lines of one local day, up to lines dropped behind one.
        const int64_t day = day_of(batch[i].ms);
        std::size_t end = i + 1;
        while (end < batch.size() && batch[end - 1].dropped_after == 0 &&
               day_of(batch[end].ms) == day)
            ++end;
        const auto run_lines = static_cast<uint64_t>(end - i);

        std::string error;
        if (!file.is_open() || file.day() != day || !file.still_named())
            error = file.open(folder, day);
        std::string text;
        std::size_t prefix_lines = 0;
        lock.lock();
        const Outage before = outage;
        lock.unlock();
        if (error.empty()) {
            if (before.active) {
                // Told in the file itself before the lines that follow it.
                const auto start_s = static_cast<std::time_t>(before.start_ms / 1000);
                text += journal_line(before.start_ms, Log::Info,
                                     "[" + time_of_day(start_s) + "]" + before.message);
                text += '\n';
                text += journal_line(now(), Log::Info,
                                     status_line("Journal resumed " + file.path() + ": " +
                                                 std::to_string(before.lost) +
                                                 " lines not written"));
                text += '\n';
                prefix_lines = 2;
            }
            for (std::size_t k = i; k < end; ++k) {
                Entry& e = batch[k];
                if (e.make) {
                    e.text = e.make();
                    e.make = nullptr; // what it held goes now
                }
                text += journal_line(e.ms, e.log,
                                     e.log == Log::Info ? e.text : mask_secrets(e.text));
                text += '\n';
            }
            const DayFile::Written w = file.write(text);
            error = w.error;
            const bool resumed = before.active && w.lines >= prefix_lines;
            const uint64_t went_in = w.lines >= prefix_lines ? w.lines - prefix_lines : 0;
            lock.lock();
            written += went_in;
            not_written += run_lines - went_in;
            if (resumed)
                outage = Outage{};
            file_path = file.path();
            lock.unlock();
            if (resumed)
                tell("Journal resumed " + file.path() + ": " + std::to_string(before.lost) +
                     " lines not written");
            if (!error.empty()) {
                lock.lock();
                const bool new_outage = !outage.active;
                if (new_outage)
                    outage = Outage{true, batch[i].ms, "Journal error " + error, 0};
                outage.lost += run_lines - went_in;
                lock.unlock();
                if (new_outage)
                    tell("Journal error " + error);
            }
        } else {
            lock.lock();
            const bool new_outage = !outage.active;
            if (new_outage)
                outage = Outage{true, batch[i].ms, "Journal error " + error, 0};
            outage.lost += run_lines;
            not_written += run_lines;
            file_path = file.path();
            lock.unlock();
            if (new_outage)
                tell("Journal error " + error);
        }
        if (const Entry& last = batch[end - 1]; last.dropped_after > 0) {
            lock.lock();
            const std::string message = take_drops(last.ms, last.dropped_after);
            lock.unlock();
            if (!message.empty())
                tell(message);
        }
        i = end;
    }
}

JournalWriter::JournalWriter(std::string folder, WriterSettings settings, Clock clock,
                             StatusSink status)
    : state_(std::make_shared<State>(std::move(folder), settings, std::move(clock),
                                     std::move(status))) {
    thread_ = std::thread([state = state_] { state->run(); });
}

JournalWriter::~JournalWriter() {
    close(kCloseWait);
}

bool JournalWriter::add(int64_t ms, Log log, std::string_view utf8_text) {
    const std::size_t bytes = utf8_text.size();
    // Copied before the lock: the writer never waits for a copy of ours.
    return queue(ms, log, std::string(utf8_text), nullptr, bytes);
}

bool JournalWriter::add(int64_t ms, Log log, MakeText make, std::size_t held_bytes) {
    return queue(ms, log, std::string(), std::move(make), held_bytes);
}

bool JournalWriter::queue(int64_t ms, Log log, std::string text, MakeText make,
                          std::size_t bytes) {
    std::string told;
    {
        const std::lock_guard lock(state_->mutex);
        const bool full = state_->queue.size() >= state_->settings.queue_lines ||
                          state_->queued_bytes + bytes > state_->settings.queue_bytes;
        if (!state_->closing && !full) {
            const bool was_empty = state_->queue.empty();
            state_->queue.push_back({ms, log, std::move(text), std::move(make)});
            state_->queued_bytes += bytes;
            const bool half_full = state_->queue.size() == state_->settings.queue_lines / 2 ||
                                   (state_->queued_bytes >= state_->settings.queue_bytes / 2 &&
                                    state_->queued_bytes - bytes <
                                        state_->settings.queue_bytes / 2);
            if (was_empty || half_full)
                state_->wake.notify_one();
            return true;
        }
        if (state_->closing) {
            ++state_->not_written;
            return false;
        }
        // Counted into the outage when the writer has written the lines
        // queued before it: the outage's line goes in after them.
        if (state_->queue.empty())
            ++state_->dropped;
        else
            ++state_->queue.back().dropped_after;
        if (!state_->outage.active && state_->overflow_told.empty()) {
            state_->overflow_told = state_->overflow_message(ms);
            told = state_->overflow_told;
        }
    }
    if (!told.empty())
        state_->tell(std::move(told));
    return false;
}

void JournalWriter::sync() {
    const std::lock_guard lock(state_->mutex);
    ++state_->sync_asked;
    state_->wake.notify_one();
}

bool JournalWriter::wait_written(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const uint64_t ticket = ++state_->sync_asked;
    state_->wake.notify_one();
    return state_->progress.wait_for(lock, timeout, [&] {
        return state_->sync_done >= ticket || state_->finished;
    });
}

bool JournalWriter::close(std::chrono::milliseconds timeout) {
    if (closed_)
        return close_result_;
    closed_ = true;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_one();
    close_result_ = state_->progress.wait_for(lock, timeout, [&] { return state_->finished; });
    lock.unlock();
    if (close_result_) {
        thread_.join();
    } else {
        // Stuck on the disk: from now on it calls nothing of its owner's,
        // and ends on its own (or with the process).
        const std::unique_lock calls(state_->calls);
        state_->abandoned = true;
        thread_.detach();
    }
    return close_result_;
}

uint64_t JournalWriter::not_written() const {
    const std::lock_guard lock(state_->mutex);
    uint64_t queued_drops = 0;
    for (const Entry& e : state_->queue)
        queued_drops += e.dropped_after;
    return state_->not_written + state_->dropped + queued_drops;
}

uint64_t JournalWriter::written() const {
    const std::lock_guard lock(state_->mutex);
    return state_->written;
}

std::string JournalWriter::file_path() const {
    const std::lock_guard lock(state_->mutex);
    // The folder stands there for messages until a batch names a file.
    return state_->file_path == state_->folder ? std::string() : state_->file_path;
}

} // namespace tarvex::record
