/*
 * Keeps one row per UID and renders rows as CSV. add() finds or creates the row through a hash map
 * and passes the same index to the rates, so the rows and the rates' tags grow in step and one
 * index serves both. The CSV functions join a row's counts and stamps with the rate and age looked
 * up under that index.
 */
#include "record/tag_tally.h"

#include "record/journal_line.h"

#include <algorithm>
#include <cmath>

namespace tarvex::record {

std::optional<std::size_t> TagTally::add(std::string_view uid, int64_t ms) {
    if (uid.empty())
        return std::nullopt;
    ++reads_;
    // A new UID is mapped to the index its row is about to get; rows are only appended, or all
    // dropped by clear(), so stored indexes stay valid.
    const auto [it, fresh] = row_of_.try_emplace(std::string(uid), rows_.size());
    // Must run once for every counted read, new or not: the rates append a tag when the index
    // equals their own count, which holds only while both sides have seen the same UIDs.
    rates_.add(it->second, ms);
    if (fresh) {
        rows_.push_back({std::string(uid), 1, ms, ms});
        return rows_.size() - 1;
    }
    TagRow& row = rows_[it->second];
    ++row.count;
    row.last_ms = ms;
    return it->second;
}

void TagTally::clear() {
    rows_.clear();
    row_of_.clear();
    reads_ = 0;
    rates_.clear();
}

uint64_t TagTally::count(std::string_view uid) const {
    const auto it = row_of_.find(std::string(uid));
    return it == row_of_.end() ? 0 : rows_[it->second].count;
}

std::string TagTally::to_csv(int64_t now_ms) const {
    std::string csv = tag_csv_header();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        csv += tag_csv_record(rows_[i], rates_.tag_reads_per_s(i, now_ms),
                              rates_.tag_age_ms(i, now_ms));
    return csv;
}

std::string csv_field(std::string_view utf8) {
    std::string field;
    if (!utf8.empty() && (utf8[0] == '=' || utf8[0] == '+' || utf8[0] == '-' || utf8[0] == '@' ||
                          utf8[0] == '\t' || utf8[0] == '\r'))
        field += '\''; // text to a spreadsheet, not a formula
    field += utf8;
    // The check comes after the apostrophe, so both rules can apply: =A,"B" becomes "'=A,""B""".
    if (field.find_first_of(",\"\r\n") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string tag_csv_header() {
    return "uid,count,first_seen,last_seen,reads_per_s,age_s\r\n";
}

std::string decimal_text(double value) {
    // Put this way round so that NaN, which fails every comparison, is caught too.
    if (!(value > 0))
        return "0.0";
    // The cap keeps ten times the value within 64 bits, infinity included. Halves round away from
    // zero: 0.25 gives 3 tenths, "0.3".
    const auto tenths = static_cast<uint64_t>(std::llround(std::min(value, 1e15) * 10));
    return std::to_string(tenths / 10) + '.' + std::to_string(tenths % 10);
}

std::string tag_csv_record(const TagRow& row, double reads_per_s, int64_t age_ms) {
    return csv_field(latin1_to_utf8(row.uid)) + ',' + std::to_string(row.count) + ',' +
           csv_field(journal_stamp(row.first_ms)) + ',' + csv_field(journal_stamp(row.last_ms)) +
           ',' + decimal_text(reads_per_s) + ',' +
           decimal_text(static_cast<double>(age_ms) / 1000) + "\r\n";
}

std::string tags_csv(const TagTally& tally, std::span<const std::size_t> rows, int64_t now_ms) {
    std::string csv = tag_csv_header();
    for (const std::size_t i : rows)
        if (i < tally.rows().size())
            csv += tag_csv_record(tally.rows()[i], tally.rates().tag_reads_per_s(i, now_ms),
                                  tally.rates().tag_age_ms(i, now_ms));
    return csv;
}

} // namespace tarvex::record
