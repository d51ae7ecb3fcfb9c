#pragma once
// The subcommands of tarvex-cli on one LinkSession (listen: cli/listen.h). Each returns the
// program's exit status (see usage_text()).

#include <string>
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
};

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
