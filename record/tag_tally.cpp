#include "record/tag_tally.h"

#include "record/journal_line.h"

namespace tarvex::record {

std::optional<std::size_t> TagTally::add(std::string_view uid, int64_t ms) {
    if (uid.empty())
        return std::nullopt;
    ++reads_;
    const auto [it, fresh] = row_of_.try_emplace(std::string(uid), rows_.size());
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
}

uint64_t TagTally::count(std::string_view uid) const {
    const auto it = row_of_.find(std::string(uid));
    return it == row_of_.end() ? 0 : rows_[it->second].count;
}

std::string TagTally::to_csv() const {
    std::string csv = tag_csv_header();
    for (const TagRow& row : rows_)
        csv += tag_csv_record(row);
    return csv;
}

std::string csv_field(std::string_view utf8) {
    std::string field;
    if (!utf8.empty() && (utf8[0] == '=' || utf8[0] == '+' || utf8[0] == '-' || utf8[0] == '@' ||
                          utf8[0] == '\t' || utf8[0] == '\r'))
        field += '\''; // text to a spreadsheet, not a formula
    field += utf8;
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
    return "uid,count,first_seen,last_seen\r\n";
}

std::string tag_csv_record(const TagRow& row) {
    return csv_field(latin1_to_utf8(row.uid)) + ',' + std::to_string(row.count) + ',' +
           csv_field(journal_stamp(row.first_ms)) + ',' + csv_field(journal_stamp(row.last_ms)) +
           "\r\n";
}

std::string tags_csv(const TagTally& tally, std::span<const std::size_t> rows) {
    std::string csv = tag_csv_header();
    for (const std::size_t i : rows)
        if (i < tally.rows().size())
            csv += tag_csv_record(tally.rows()[i]);
    return csv;
}

} // namespace tarvex::record
