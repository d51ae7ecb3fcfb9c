#pragma once
// The distinct tags of an inventory: UID text (as the UID box shows it),
// count, first and last seen. Interim, until the record library's tally.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex::cli {

struct TallyTag {
    std::string uid;
    uint64_t count = 0;
    int64_t first = 0; // ms since the epoch
    int64_t last = 0;
};

class TagTally {
public:
    // Counts one read; an empty UID is no tag and is skipped.
    void add(std::string_view uid, int64_t ms);
    // In the order first seen.
    const std::vector<TallyTag>& tags() const { return tags_; }
    uint64_t reads() const { return reads_; }

private:
    std::vector<TallyTag> tags_;
    std::unordered_map<std::string, std::size_t> index_; // uid -> tags_ index
    uint64_t reads_ = 0;
};

// Local time of `ms` with milliseconds and the UTC offset, as the journal
// writes it: "2026-12-15T09:00:30.123+01:00".
std::string journal_stamp(int64_t ms);

} // namespace tarvex::cli
