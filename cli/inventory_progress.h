#pragma once
// What inventory tells while it runs and at its end, beside the table: a
// progress line on a terminal's standard error, rate objects under
// --json --rates, and the tags and totals as JSON.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/link_session.h"
#include "record/tag_rates.h"

namespace tarvex::record {
class TagTally;
}

namespace tarvex::cli {

struct CliOptions;
class OutputSink;

// Every time the progress line is rewritten at most.
inline constexpr std::chrono::milliseconds kProgressEvery{250};

// The progress line's text: distinct tags, reads, reads per second over the
// last second, and the time since the inventory started
// ("3 tags, 140 reads, 20.0 reads/s, 7.0 s").
std::string progress_text(const record::RateSnapshot& rates, int64_t elapsed_ms);

// A rate object and its line break: {"time":STAMP,"tags":N,"reads":N,
// "reads_per_s":X,"reads_per_s_10s":X,"new_tags_per_s":X,
// "new_tags_per_s_10s":X,"elapsed_s":X} (X with one decimal).
std::string rates_json(const record::RateSnapshot& rates, int64_t now_ms, int64_t elapsed_ms);

// One object per tag, in the order first seen, with the CSV's keys and
// values (uid, count, first_seen, last_seen, reads_per_s, age_s at
// `now_ms`), then {"totals":{"tags":N,"reads":N}}; each with its line break.
std::string inventory_json(const record::TagTally& tally, int64_t now_ms);

// Passes the session's lines on until `until` (none: no deadline), as
// LinkSession::pump does, and meanwhile: when `stderr_terminal` and not
// under --json, rewrites one progress line on standard error every
// kProgressEvery, cleared before this returns; under --json with --rates
// SEC, puts a rate object on `out` every SEC seconds. `started` is when the
// inventory began. Returns what pump returned.
Outcome pump_showing_progress(const CliOptions& options, LinkSession& session, OutputSink& out,
                              const record::TagTally& tally, bool stderr_terminal,
                              Clock::time_point started, std::optional<Clock::time_point> until);

// The wall clock, in ms since the epoch.
int64_t wall_ms();

} // namespace tarvex::cli
