#pragma once
// TARMCOM: the thread that owns one connection to the reader, from opening
// the port to closing it.
//
// It takes what the window asks through a Mailbox and tells the window what
// happens through an EventSink. Between passes it blocks in poll() on the
// port and the mailbox's wake-up descriptor together: an idle connection
// costs no wake-ups at all. After a small read it gathers for a few
// milliseconds, waking only for the mailbox, before it reads again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "link/event_queue.h"
#include "link/link_events.h"
#include "link/mailbox.h"
#include "link/rd_com.h"
#include "link/reply_lines.h"

namespace tarvex {

// Maps a port name such as "COM1" to the device path to open; an empty path
// for a name that maps to none.
using PortResolver = std::function<std::string(const std::string& port_name)>;

class TARMCOM : public RdCOM {
public:
    // How long a write may take beyond its frame's own time on the line
    // before it gives up and ends the connection.
    static constexpr std::chrono::milliseconds kWriteGrace{1000};

    // How long the worker leaves the port alone after a small read, so that
    // bytes arriving in pieces are taken a few pieces at a time (see
    // ReadGather). A command or a stop is served at once meanwhile.
    static constexpr std::chrono::milliseconds kGatherTime{8};
    // The gather while lines stream (see ReadGather): twice the gather, so
    // half the wake-ups, where no one waits for a line: the stream gather
    // is used only when it ends less than EventQueue::kStreamGap (50 ms)
    // after the last line, so that every line it holds is part of the
    // stream, taken by the window once a stream frame (100 ms) anyway. A
    // line after a pause of kStreamGap or more waits kGatherTime at most.
    static constexpr std::chrono::milliseconds kStreamGatherTime{16};

    // Connection number `connection` (from mailbox.want_connection()) on the
    // port named `port_name`. `mailbox`, `events`, `resolve` and `termios`
    // (which stands in for the port's settings calls when given) must
    // outlive the worker. `gather`: the gather time after a small read (0:
    // none, every piece is read as it comes); `stream_gather` the one while
    // lines stream, less than `stream_gap` apart (ReadGather).
    TARMCOM(Mailbox& mailbox, EventSink& events, uint64_t connection, std::string port_name,
            PortResolver resolve, TermiosAccess* termios = nullptr,
            std::chrono::milliseconds gather = kGatherTime,
            std::chrono::milliseconds stream_gather = kStreamGatherTime,
            std::chrono::milliseconds stream_gap = EventQueue::kStreamGap);
    // Requests a stop and waits for the thread, if one was started.
    ~TARMCOM();
    TARMCOM(const TARMCOM&) = delete;
    TARMCOM& operator=(const TARMCOM&) = delete;

    // Starts the thread "arm_com" at one priority step below normal. When a
    // predecessor is given, it is asked to stop and the new thread waits for
    // its end (and so for its port to close) before running Execute. Execute
    // runs whenever the worker was asked to stop: its one pass is made.
    void start(std::unique_ptr<TARMCOM> predecessor = nullptr);

    // Asks the worker to end; it wakes at once (also from a write waiting
    // on a wedged port) and leaves its loop. Does not wait.
    void request_stop();

    // Waits until the thread has ended. Returns at once if it never started.
    void wait();

    // True once Execute has returned, or the thread ended without running it.
    bool finished() const { return done_.load(); }

    // Numbers, frames and writes one command, and logs the frame text once
    // it has gone out whole. A command holding a character that has no
    // byte or one that may not stand in a command (unsendable_at, link/
    // frame_writer.h), or whose frame would not fit buf_send (longer than
    // kMaxCommandLength, or than one character less for each digit of the
    // number past eight), is refused with a status line instead: nothing is
    // written and no number is used. With no port open nothing is written
    // or logged. A write that fails or gives up ends the connection.
    // Returns true when the command is done with (sent, refused, or dropped
    // for want of a port); false when it was not written whole (a stop, a
    // failed or stuck write) and waits in the mailbox again, unless a newer
    // one waited there already.
    bool send_str(const Mailbox::Command& command);

    // The thread body: open, configure, loop, close. The loop makes at least
    // one pass, which takes a waiting command, whatever the moment of a
    // stop. A worker replaced by a newer connection before it opened its
    // port leaves the port and the waiting command to its successor.
    void Execute();

    int32_t NumCommand = 0;

private:
    // Opens and configures device_, with its status line; a failure ends
    // the connection after its one pass.
    void open_port();
    void take_byte(uint8_t b);
    void lost_port(int error);
    void info(std::string_view message);
    // True once the worker is to end: a stop request, or the window wants
    // another connection or none.
    bool leaving() const;

    Mailbox& mailbox_;
    EventSink& events_;
    const uint64_t connection_;
    PortResolver resolve_;
    std::string device_;
    ReplyAssembler assembler_; // rec_line
    bool lost_ = false;        // the port failed; the loop ends
    int64_t read_wall_ms_ = 0;   // when the last read returned: the stamp of
    int64_t read_steady_ns_ = 0; // the lines it completes
    const std::chrono::milliseconds gather_;
    const std::chrono::milliseconds stream_gather_;
    const std::chrono::milliseconds stream_gap_;
    uint64_t lines_taken_ = 0; // reply lines handed on so far

    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace tarvex
