#include "record/journal_writer.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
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
    int64_t day_of(int64_t ms);

    const std::string folder;
    const WriterSettings settings;
    const Clock clock;
    const StatusSink status;

    std::mutex mutex; // guards everything from here to `calls`
    std::condition_variable wake;     // the writer: lines, a sync or the close
    std::condition_variable progress; // wait_written() and close(): a sync done, the end
    std::deque<Entry> queue;
    std::size_t queued_bytes = 0;
    uint64_t dropped = 0;       // lines dropped from a full queue, not yet taken by the writer
    uint64_t sync_asked = 0;    // sync()/wait_written() calls so far
    uint64_t sync_done = 0;     // the last sync_asked the writer has fully served
    bool closing = false;
    bool finished = false;
    Outage outage;
    std::string file_path;      // the file being written, for messages
    uint64_t not_written = 0;   // since the start
    uint64_t written = 0;       // since the start

    std::mutex calls; // guards abandoned; held around every call of clock or status
    bool abandoned = false;

    // The writer's thread only.
    DayFile file;
    int64_t pruned_day = INT64_MIN;
    int64_t cached_second = INT64_MIN;
    int64_t cached_day = 0;
};

void JournalWriter::State::tell(std::string message) {
    const std::lock_guard lock(calls);
    if (!abandoned && status)
        status(std::move(message));
}

int64_t JournalWriter::State::now() {
    const std::lock_guard lock(calls);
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

void JournalWriter::State::prune(int64_t today) {
    pruned_day = today;
    if (settings.keep_days <= 0)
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
    prune(local_day(now()));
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

        if (batch.empty() && drops == 0) {
            const int64_t today = local_day(now());
            if (today > pruned_day)
                prune(today); // midnight, with no line to write
        } else {
            write_batch(batch, drops);
        }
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
    const bool overflow_outage = drops > 0 && !outage.active;
    if (overflow_outage)
        outage = Outage{true, batch.empty() ? now() : batch.front().ms,
                        "Journal error " + file_path +
                            ": the disk does not keep up, lines are dropped",
                        0};
    outage.lost += drops;
    not_written += drops;
    const std::string overflow_message = outage.message;
    lock.unlock();
    if (overflow_outage)
        tell(overflow_message);

    std::size_t i = 0;
    while (i < batch.size()) {
        // One run of lines of one local day.
        const int64_t day = day_of(batch[i].ms);
        std::size_t end = i + 1;
        while (end < batch.size() && day_of(batch[end].ms) == day)
            ++end;
        const auto run_lines = static_cast<uint64_t>(end - i);

        std::string error;
        if (!file.is_open() || file.day() != day || !file.still_named()) {
            if (day > pruned_day)
                prune(day); // a new day: midnight has passed
            error = file.open(folder, day);
        }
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
                const Entry& e = batch[k];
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
        i = end;
    }
}

JournalWriter::JournalWriter(std::string folder, WriterSettings settings, Clock clock,
                             StatusSink status)
    : state_(std::make_shared<State>(std::move(folder), settings, std::move(clock),
                                     std::move(status))) {
    state_->file_path = state_->folder;
    thread_ = std::thread([state = state_] { state->run(); });
}

JournalWriter::~JournalWriter() {
    close(kCloseWait);
}

bool JournalWriter::add(int64_t ms, Log log, std::string_view utf8_text) {
    std::string told;
    {
        const std::lock_guard lock(state_->mutex);
        const bool full = state_->queue.size() >= state_->settings.queue_lines ||
                          state_->queued_bytes + utf8_text.size() > state_->settings.queue_bytes;
        if (!state_->closing && !full) {
            const bool was_empty = state_->queue.empty();
            state_->queue.push_back({ms, log, std::string(utf8_text)});
            state_->queued_bytes += utf8_text.size();
            const bool half_full = state_->queue.size() == state_->settings.queue_lines / 2 ||
                                   (state_->queued_bytes >= state_->settings.queue_bytes / 2 &&
                                    state_->queued_bytes - utf8_text.size() <
                                        state_->settings.queue_bytes / 2);
            if (was_empty || half_full)
                state_->wake.notify_one();
            return true;
        }
        if (state_->closing) {
            ++state_->not_written;
            return false;
        }
        ++state_->dropped; // counted in the outage when the writer takes it
        if (!state_->outage.active) {
            state_->outage = Outage{true, ms,
                                    "Journal error " + state_->file_path +
                                        ": the disk does not keep up, lines are dropped",
                                    0};
            told = state_->outage.message;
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
        const std::lock_guard calls(state_->calls);
        state_->abandoned = true;
        thread_.detach();
    }
    return close_result_;
}

uint64_t JournalWriter::not_written() const {
    const std::lock_guard lock(state_->mutex);
    return state_->not_written + state_->dropped;
}

uint64_t JournalWriter::written() const {
    const std::lock_guard lock(state_->mutex);
    return state_->written;
}

} // namespace tarvex::record
