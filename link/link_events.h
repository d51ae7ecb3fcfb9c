#pragma once
// What a connection worker tells the window: a stream of typed events, in
// the order the worker makes them. Texts are bytes; the window decodes them
// for display (status lines in the locale's encoding, sent frames and reply
// lines one byte per character).

#include <cstdint>
#include <string>
#include <variant>

namespace tarvex {

// The three logs: the sent frames, the received lines and the status log.
enum class Log { Send, Rec, Info };

// The log is emptied.
struct LogCleared {
    Log log;
};
// One line is added at the end of the log. A received line is masked as
// link/secret_mask.h masks it. `cut`: the line is a piece of a received
// line longer than ReplyAssembler::kMaxLine bytes.
struct LineAdded {
    Log log;
    std::string line;
    // The moment the line arrived: for a received line, the read that
    // brought its last byte; for a sent frame, when it had gone out whole;
    // for a status line, when it was made. Wall clock in milliseconds since
    // the epoch, and the steady clock in nanoseconds since its epoch. Both
    // 0 for a line made without them (the one who shows it then takes its
    // own time).
    int64_t wall_ms = 0;
    int64_t steady_ns = 0;
    // A piece of a line longer than the assembler holds (each piece of it
    // is handed on so, the last one too).
    bool cut = false;
};
// The UID box gets this text (from a REC_ID line).
struct UidFound {
    std::string uid;
};
// The worker has taken the command request numbered `request` (the number
// Mailbox::post_command gave it), whether or not it was sent.
struct CommandTaken {
    uint64_t request;
};
// The port of connection `connection` failed to open, could not be set up,
// went away, or a write to it gave up. `error` is an errno value or
// kSettingsNotTaken (link/serial_port.h). `holder`: for EBUSY, the process
// seen holding the device ("PID 4242 (cat)"), empty when none was seen.
// The status log has the "ARM Error" line for it.
struct PortFailed {
    uint64_t connection;
    std::string device;
    int error;
    std::string holder = {};
};
// The port `device` of connection `connection` is open and configured.
struct PortOpened {
    uint64_t connection;
    std::string device;
};
// Connection `connection` has ended: its port is closed (or never opened)
// and its stop line is in the status log. The last event of a worker.
struct ConnectionEnded {
    uint64_t connection;
};

using LinkEvent =
    std::variant<LogCleared, LineAdded, UidFound, CommandTaken, PortFailed, PortOpened, ConnectionEnded>;

// Where a worker puts its events. push is called on the worker's thread and
// must neither block on the window's thread nor reorder events.
class EventSink {
public:
    virtual void push(LinkEvent event) = 0;

protected:
    ~EventSink() = default;
};

} // namespace tarvex
