#pragma once
// The journal's folder and the names of its day files: YYYY-MM-DD.log for a
// local day, YYYY-MM-DD-2.log, -3, ... when another writer holds that day's
// file; and the removal of old ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::record {

// The journal folder: $XDG_STATE_HOME/tarvex/journal, or
// $HOME/.local/state/tarvex/journal when XDG_STATE_HOME is unset or not an
// absolute path. Returns an empty string when neither is usable.
std::string journal_folder();

// The local day of `ms` (milliseconds since the epoch) as days since
// 1970-01-01 (negative before it).
int64_t local_day(int64_t ms);

// The milliseconds since the epoch at which the local day after
// local_day(ms) begins.
int64_t next_local_midnight(int64_t ms);

// "YYYY-MM-DD" of a day counted as local_day() counts.
std::string day_text(int64_t day);

// The name of the file of `day` for writer `instance` (1 for the first):
// "2026-12-15.log", "2026-12-15-2.log", ...
std::string day_file_name(int64_t day, int instance);

// The day a day file's name stands for; nothing for any other name (a
// date that does not exist, "-1", "-02", other endings).
std::optional<int64_t> day_of_file_name(std::string_view name);

// Removes from the open folder `dir_fd` the day files (any instance) dated
// more than `keep_days` days before `today`; a file of today or later, and
// every other name, is left alone. keep_days <= 0 keeps every file.
// Returns how many names were removed.
int remove_old_day_files(int dir_fd, int keep_days, int64_t today);

// The latest day of a day file's name in the open folder `dir_fd`; nothing
// when it holds none (or cannot be listed).
std::optional<int64_t> newest_day_file(int dir_fd);

} // namespace tarvex::record
