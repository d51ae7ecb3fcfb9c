// The tag tally: reads counted per UID text, first and last seen; the CSV
// with its quoting and the leading "'" that keeps a spreadsheet from
// running a cell.

#include <gtest/gtest.h>

#include <vector>

#include "link/reply_lines.h"
#include "record/journal_line.h"
#include "record/tag_tally.h"

using namespace tarvex::record;

namespace {

TEST(TagTally, countsEachUidTheUidBoxWouldReceiveWithFirstAndLastSeen) {
    TagTally tally;
    const std::vector<std::pair<std::string, int64_t>> reads = {
        {":00000001 REC_ID 1 xE0040000C2656D0A;", 1000}, {":00000002 REC_ID 1 x300833B2DDD90140;", 2000},
        {":00000003 REC_ID 1 xE0040000C2656D0A;", 3000}, {":00000004 REC_ID 1;", 4000},
        {":00000005 rec_id 1 xE0040000C2656D0A;", 5000}, {":00000006 REC_ID 1 xE0040000C2656D0A;", 6000}};
    for (const auto& [line, ms] : reads)
        if (const auto uid = tarvex::rec_id_uid(line))
            tally.add(*uid, ms);
    ASSERT_EQ(tally.distinct(), 2u);
    EXPECT_EQ(tally.reads(), 4u); // the empty UID is no tag, rec_id no REC_ID
    const TagRow& first = tally.rows()[0];
    EXPECT_EQ(first.uid, "E0 04 00 00 C2 65 6D 0A");
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(first.first_ms, 1000);
    EXPECT_EQ(first.last_ms, 6000);
    EXPECT_EQ(tally.count("30 08 33 B2 DD D9 01 40"), 1u);
    EXPECT_EQ(tally.count("never seen"), 0u);
    tally.clear();
    EXPECT_EQ(tally.distinct(), 0u);
    EXPECT_EQ(tally.reads(), 0u);
}

struct FieldCase {
    std::string text;
    std::string field;
};

class CsvField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CsvField, isTextToASpreadsheetAndQuotedAsRfc4180Asks) {
    EXPECT_EQ(csv_field(GetParam().text), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, CsvField,
    ::testing::Values(FieldCase{"E0 04 00 00", "E0 04 00 00"},
                      FieldCase{"=HYPERLINK(1)", "'=HYPERLINK(1)"}, FieldCase{"+1", "'+1"},
                      FieldCase{"-1+2", "'-1+2"}, FieldCase{"@SUM(A1)", "'@SUM(A1)"},
                      FieldCase{"\tx", "'\tx"}, FieldCase{"\rx", "\"'\rx\""},
                      FieldCase{"=1,2", "\"'=1,2\""}, FieldCase{"a=b", "a=b"},
                      FieldCase{"AB,CD\"EF", "\"AB,CD\"\"EF\""}, FieldCase{"a\nb", "\"a\nb\""},
                      FieldCase{"", ""}));

TEST(TagTally, csvHoldsTheHeaderAndOneRecordPerTagInTheOrderAsked) {
    TagTally tally;
    tally.add("=1+1", 0);
    tally.add("A\xE9", 1000); // a reply's byte 0xE9: "é" in UTF-8
    tally.add("=1+1", 2000);
    const std::string stamp0 = journal_stamp(0);
    const std::string stamp1 = journal_stamp(1000);
    const std::string stamp2 = journal_stamp(2000);
    // At 3 s: "=1+1" read twice in its 3 s, last 1 s ago; "A\xE9" once in
    // its 2 s, last 2 s ago.
    EXPECT_EQ(tally.to_csv(3000), "uid,count,first_seen,last_seen,reads_per_s,age_s\r\n"
                                  "'=1+1,2," + stamp0 + "," + stamp2 + ",0.7,1.0\r\n"
                                  "A\xC3\xA9,1," + stamp1 + "," + stamp1 + ",0.5,2.0\r\n");
    const std::vector<std::size_t> order = {1, 0};
    EXPECT_EQ(tags_csv(tally, order, 3000), "uid,count,first_seen,last_seen,reads_per_s,age_s\r\n"
                                            "A\xC3\xA9,1," + stamp1 + "," + stamp1 + ",0.5,2.0\r\n"
                                            "'=1+1,2," + stamp0 + "," + stamp2 + ",0.7,1.0\r\n");
}

} // namespace
