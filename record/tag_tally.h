#pragma once
// The tags seen: one row per distinct UID text (as link's rec_id_uid gives
// it from a REC_ID reply, the text the UID box receives) with how often
// and when it was first and last seen, the rates of the session (see
// TagRates; "Clear" ends it); and the tally as CSV.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/tag_rates.h"

namespace tarvex::record {

struct TagRow {
    std::string uid; // the UID text's bytes (one character per byte)
    uint64_t count = 0;
    int64_t first_ms = 0; // ms since the epoch
    int64_t last_ms = 0;
};

class TagTally {
public:
    // Counts one read of `uid` at `ms`. Returns its row, or nothing for an
    // empty UID (not a tag; not counted). A new UID's row goes at the end.
    std::optional<std::size_t> add(std::string_view uid, int64_t ms);
    // Forgets every tag and read; the session ends.
    void clear();

    // Rows in the order first seen.
    const std::vector<TagRow>& rows() const { return rows_; }
    std::size_t distinct() const { return rows_.size(); }
    uint64_t reads() const { return reads_; }
    // The read count of `uid`; 0 for a UID never seen.
    uint64_t count(std::string_view uid) const;

    // The session's rates; row i of rows() is row i there.
    const TagRates& rates() const { return rates_; }

    // The tally as CSV at `now_ms` (see tags_csv), rows in the order first
    // seen.
    std::string to_csv(int64_t now_ms) const;

private:
    TagRates rates_;
    std::vector<TagRow> rows_;
    std::unordered_map<std::string, std::size_t> row_of_; // uid -> index into rows_
    uint64_t reads_ = 0;
};

// One CSV field (RFC 4180): a text beginning with "=", "+", "-", "@", a tab
// or a CR gets a leading "'" so a spreadsheet takes it as text, not as a
// formula; then a field holding a comma, quote, CR or LF is put in quotes
// with its quotes doubled. `utf8` is returned otherwise unchanged.
std::string csv_field(std::string_view utf8);

// The header record "uid,count,first_seen,last_seen,reads_per_s,age_s"
// with its CRLF.
std::string tag_csv_header();
// One row's record with its CRLF: the UID as UTF-8, the count, the times
// as the journal stamps them, reads per second over its last 10 s and the
// seconds since it was last seen (both with one decimal, see
// decimal_text).
std::string tag_csv_record(const TagRow& row, double reads_per_s, int64_t age_ms);

// The header and the records of `rows` of `tally` in the order given
// (indexes into tally.rows(); an index out of range is skipped), rates
// and ages at `now_ms`.
std::string tags_csv(const TagTally& tally, std::span<const std::size_t> rows, int64_t now_ms);

// `value` with one decimal and a point, whatever the locale ("0.2",
// "14.0"); a value below 0 or not a number reads as "0.0".
std::string decimal_text(double value);

} // namespace tarvex::record
