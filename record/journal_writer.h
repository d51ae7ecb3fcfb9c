#pragma once
// The journal writer: lines handed to it go, in order, to the file of
// their local day in the journal folder, written on the writer's own
// thread. Handing a line over never waits on the disk: the queue between
// the two is bounded, and a line that finds it full is dropped and counted.
//
// Only our own regular files are written: the folder must be a real folder
// (not a link) that the user owns and no one else can write to, or one we
// make, 0700; a day file must be a regular file the user owns (not a link,
// a FIFO, a device), and a new one is made 0600. Each writer holds an
// exclusive lock on its file; a second writer of the same day takes
// YYYY-MM-DD-2.log (then -3, ...). A batch is written whole lines only: a
// write cut short is taken back to the end of the last whole line it
// wrote, and a file found ending inside a line gets a line break first.
//
// An outage (the file cannot be opened or written, or the queue overflows)
// is told through the status sink when it starts (an overflow names the day
// file, and its line in the file stands after the lines queued before it),
//   "Journal error <file>: <reason>"
// and when lines are written again,
//   "Journal resumed <file>: N lines not written"
// and both go into the file as status lines then, before the new lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "link/link_events.h" // Log

namespace tarvex::record {

struct WriterSettings {
    // Days of files kept: day files dated more than keep_days before today
    // are removed at start and at each local midnight, today as the clock
    // has it (never as a line's stamp has it), never one of today or later;
    // 0 keeps all. When at start the clock stands more than a day after the
    // newest day file (a clock that jumped), nothing is removed in this
    // writer's life, and the status sink is told "Journal kept whole: ...".
    int keep_days = 30;
    // The queue holds at most this many lines and bytes of text.
    std::size_t queue_lines = 100000;
    std::size_t queue_bytes = std::size_t{64} << 20;
    // Lines are gathered this long after the first of them comes, then
    // written in one go (at once on sync(), wait_written(), close(), or a
    // queue half full); 0 writes each as it comes.
    std::chrono::milliseconds gather{200};
};

class JournalWriter {
public:
    // Now, in milliseconds since the epoch. Called on the writer's thread.
    using Clock = std::function<int64_t()>;
    // Takes one message ("Journal error ...", "Journal resumed ..."),
    // without time or line break. Called on the writer's thread, and on the
    // thread of add() for a queue that overflows, possibly both at once; it
    // must neither block nor throw (record/status_queue.h is one that does
    // neither).
    using StatusSink = std::function<void(std::string message)>;

    // Starts the writer's thread, which removes old files (settings
    // keep_days) and then writes into `folder` (made 0700 with its missing
    // parents when absent). An empty folder name is an outage at the first
    // line. No file is opened before the first line comes.
    JournalWriter(std::string folder, WriterSettings settings, Clock clock, StatusSink status);
    // close(kCloseWait).
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // Queues one line of `log` stamped `ms`, its text in UTF-8 (a sent or
    // received line is masked again with link's mask_secrets). Never waits on the
    // disk. Returns false when the queue was full (or the writer closed):
    // the line is dropped and counted as not written.
    bool add(int64_t ms, Log log, std::string_view utf8_text);

    // Makes a line's text in UTF-8 when the writer writes it, on the
    // writer's thread; called at most once. What it needs it holds itself.
    using MakeText = std::function<std::string()>;
    // add() for a line whose UTF-8 is made on the writer's thread by `make`
    // (its encoding and copy then cost the caller's thread nothing).
    // `held_bytes`: the memory `make` holds until then, counted against
    // the queue's bound as a text of that many bytes. The same rules as
    // add(); `make` is dropped, never called, with a line not queued.
    bool add(int64_t ms, Log log, MakeText make, std::size_t held_bytes);

    // Asks for everything queued so far to be written and the file synced
    // to the disk (fdatasync), as at a connection's end. Returns at once.
    void sync();

    // Waits until every line queued before the call has been written or
    // counted as not written, and the file synced. Returns true when that
    // happened within `timeout`, false on a time-out.
    bool wait_written(std::chrono::milliseconds timeout);

    // Writes what is queued, syncs the file and ends the writer's thread,
    // waiting for it at most `timeout`. Returns true when the thread ended
    // in time; false when it is still stuck on the disk: it is then left to
    // finish (or to be ended with the process), and nothing more is taken.
    // A second call returns the first call's result at once.
    bool close(std::chrono::milliseconds timeout);

    // Lines not written since the start: dropped from a full queue, or
    // failed at the disk.
    uint64_t not_written() const;
    // Lines written to a file since the start.
    uint64_t written() const;
    // The day file lines last went to, or were last tried on; empty before
    // the first batch.
    std::string file_path() const;

    // What a close in the destructor waits at most.
    static constexpr std::chrono::milliseconds kCloseWait{2000};

private:
    bool queue(int64_t ms, Log log, std::string text, MakeText make, std::size_t bytes);

    struct State;
    std::shared_ptr<State> state_; // shared with the thread, which may outlive us
    std::thread thread_;
    bool closed_ = false;
    bool close_result_ = true;
};

} // namespace tarvex::record
