#pragma once
// tarvex-cli listen: every line received, from an optional start command to
// an optional stop command, until the duration, a signal, --count tag lines
// or a line matching --until; with --reconnect a lost device is waited for
// and taken again.

#include <string>

#include "cli/subcommands.h"

namespace tarvex::cli {

// `start` and `stop` are the bytes of --start and --stop (checked
// beforehand), empty when not given. Returns the exit status.
int run_listen(RunContext& c, const std::string& start, const std::string& stop);

} // namespace tarvex::cli
