#pragma once
// The steps the subcommands share on their session: deadlines, opening the
// port, a command and its reply, and how an outcome ends a run.

#include <string>
#include <string_view>

#include "cli/link_session.h"
#include "cli/subcommands.h"

namespace tarvex::cli {

// Now plus `seconds`.
Clock::time_point after(double seconds);

// Why the session's port could not be opened or was lost, as the window
// says it.
std::string failure_reason(const LinkSession& s);

// The exit status of an outcome that ends the run early (the session then
// closed, a loss told); -1 for one that does not.
int ending_status(RunContext& c, Outcome outcome, bool signal_ends_well);

// Opens the port. Returns -1 when it is open, else the exit status (the
// failure told).
int open_port(RunContext& c, bool signal_ends_well);

// Sends `bytes` and waits up to the timeout for its reply (the first
// received line with its frame's number). Returns -1 when the reply came
// and is no refusal (the session still open); else, the session closed,
// kExitNoReply or kExitRefused (told, each message beginning with `where`,
// e.g. "FILE:LINE: "), or
// ending_status's status for a loss, a signal or output gone (a signal
// ends well when `signal_ends_well`: 0).
int await_reply(RunContext& c, const std::string& bytes, const std::string& where = {},
                bool signal_ends_well = false);

// Tells `message` on standard error and, under --json, as a status object
// on standard output with `event` and, when `status` >= 0, the exit status
// it brings.
void tell(RunContext& c, std::string_view event, const std::string& message, int status = -1);

} // namespace tarvex::cli
