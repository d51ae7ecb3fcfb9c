#pragma once
// The subcommands of tarvex-cli on one LinkSession (listen: cli/listen.h). Each returns the
// program's exit status (see usage_text()).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_options.h"
#include "cli/script.h"

namespace tarvex {

namespace record {
class TagTally;
}

namespace cli {

class LinkSession;
class OutputSink;

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitPort = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoReply = 3;
inline constexpr int kExitExpect = 4;
// The reader refused a command: its reply's first word was ERROR.
inline constexpr int kExitRefused = 5;
// Standard output went away: as SIGPIPE would have it, but after a clean end.
inline constexpr int kExitOutputGone = 128 + 13;

// What the subcommands share: the options, the session, the output, and the
// received lines since the last command's frame went out (for expect).
struct RunContext {
    const CliOptions& options;
    LinkSession& session;
    OutputSink& out;
    std::vector<std::string>* since_sent; // filled by the line observer
    bool* print_rec = nullptr; // set false, the observer prints no more received lines
    // Told of each event tell() tells ("lost", "back", ...) with its
    // message, and by listen of "open" (the device's path) when the port
    // first opens: publish's status topic.
    std::function<void(std::string_view event, const std::string& message)> on_event = {};
    // A number of seconds and its text for messages.
    struct Seconds {
        double value;
        std::string text;
    };
    // When set, after a signal the stop command's reply is awaited at most
    // this long (publish: a service's stop ends quickly).
    std::optional<Seconds> signal_stop_timeout = {};
    // Set while a reply is awaited for less than --timeout.
    std::optional<Seconds> reply_timeout = {};
};

// How a command's exchange with the reader went.
enum class Check {
    Accepted,  // its reply came and was no refusal
    Refused,   // its reply's first word was ERROR (told on standard error)
    NoReply,   // no reply within the timeout (told on standard error)
    Lost,      // the port failed or went away
    Signalled, // a quit signal came first
    Stopped,   // standard output went away
};

// Sends `bytes` (checked beforehand) and waits up to the timeout for its
// reply: the first line received after its frame that carries the frame's
// number. A refusal ("tarvex-cli: CMD refused: REPLY") and a missing reply
// are told on standard error, `where` ("FILE:LINE: " or empty) before the
// text, the command masked. Returns what happened; the session stays open.
Check send_and_check(RunContext& c, const std::string& bytes, const std::string& where = {});

// The exit status for `check` as send and run take it: -1 for Accepted
// (go on), else the status, the session closed (kExitRefused, kExitNoReply,
// kExitPort, kExitOutputGone, or for a signal 0 when `signal_ends_well`,
// else 128 + the signal's number).
int check_status(RunContext& c, Check check, bool signal_ends_well);

// The run's last word on its output, after the subcommand returned
// `status`: waits until everything printed is written (after a signal, at
// most half a second more). A write error other than a closed pipe is told
// ("standard output: REASON") and gives 1; a closed pipe gives 141; lines
// not printed are told by their count and give 1. Returns the exit status.
int end_output(RunContext& c, int status);

// `commands` are the bytes to send, checked beforehand.
int run_send(RunContext& c, const std::vector<std::string>& commands);
// `tallying` is set while REC_ID reads count; the observer adds them to `tally`.
int run_inventory(RunContext& c, const std::string& start, const std::string& stop,
                  bool& tallying, const record::TagTally& tally);
int run_script(RunContext& c, const Script& script, const std::string& file);

// Writes "tarvex-cli: " + message + "\n" to standard error (after what is
// buffered for standard output).
void complain(OutputSink& out, const std::string& message);

} // namespace cli
} // namespace tarvex
