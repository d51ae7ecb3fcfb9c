// The journal's line format: the stamp in local time with its offset, the
// escaping, the text of the link's bytes; the day files' names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "record/journal_days.h"
#include "record/journal_line.h"

using namespace tarvex;
using namespace tarvex::record;

namespace {

// Central European time: +01:00 in December, +02:00 in summer.
class CentralEuropeanTime : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new CentralEuropeanTime);

// ms since the epoch of a UTC date and time.
int64_t utc_ms(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(::timegm(&t)) * 1000 + ms;
}

struct StampCase {
    int64_t ms;
    std::string stamp;
};

class Stamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamp, isLocalTimeWithMillisecondsAndTheOffsetInForce) {
    EXPECT_EQ(journal_stamp(GetParam().ms), GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Times, Stamp,
    ::testing::Values(StampCase{utc_ms(2026, 12, 15, 8, 0, 30, 123), "2026-12-15T09:00:30.123+01:00"},
                      StampCase{utc_ms(2026, 7, 1, 21, 59, 59, 7), "2026-07-01T23:59:59.007+02:00"},
                      StampCase{utc_ms(2026, 12, 31, 23, 0, 0, 0), "2027-01-01T00:00:00.000+01:00"}));

struct TextCase {
    Log log;
    std::string link_bytes;
    std::string written; // after the stamp and its tab
};

class LineText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LineText, isMarkedAndEscapedAsTheFileHoldsIt) {
    const TextCase& c = GetParam();
    const int64_t ms = utc_ms(2026, 12, 15, 8, 0, 30, 123);
    EXPECT_EQ(journal_line(ms, c.log, journal_text(c.log, c.link_bytes)),
              "2026-12-15T09:00:30.123+01:00\t" + c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineText,
    ::testing::Values(TextCase{Log::Send, ":00000001 VERSION;", ">\t:00000001 VERSION;"},
                      TextCase{Log::Rec, ":00000001 VERSION 2.1;", "<\t:00000001 VERSION 2.1;"},
                      TextCase{Log::Info, "[09:00:30]ARM Open COM1", "-\t[09:00:30]ARM Open COM1"},
                      TextCase{Log::Rec, "A\x1B" "B\x7F;", "<\tA\\x1BB\\x7F;"},
                      TextCase{Log::Rec, "A\tB;", "<\tA\\x09B;"},
                      TextCase{Log::Info, "one\r\ntwo", "-\tone\\x0D\\x0Atwo"},
                      TextCase{Log::Rec, "C:\\x41;", "<\tC:\\\\x41;"},
                      // Received bytes are Latin-1 characters; 0x80..0x9F are controls.
                      TextCase{Log::Rec, "\xE9\x85\xFF;", "<\t\xC3\xA9\\x85\xC3\xBF;"},
                      // A status line is UTF-8; a byte that is not is escaped.
                      TextCase{Log::Info, "caf\xC3\xA9 \xFF", "-\tcaf\xC3\xA9 \\xFF"},
                      TextCase{Log::Info, "\xC2\x85", "-\t\\x85"}));

// A tab-separated export guards a text that a spreadsheet would take as a
// formula; the journal file keeps it as it came.
struct ExportCase {
    std::string text;
    std::string exported; // the text column of the export
};

class ExportText : public ::testing::TestWithParam<ExportCase> {};

TEST_P(ExportText, isTextToASpreadsheetWhileTheJournalKeepsItAsItCame) {
    const ExportCase& c = GetParam();
    const int64_t ms = utc_ms(2026, 12, 15, 8, 0, 30, 123);
    const std::string stamp = "2026-12-15T09:00:30.123+01:00\t<\t";
    EXPECT_EQ(export_journal_line(ms, Log::Rec, c.text), stamp + c.exported);
    EXPECT_EQ(journal_line(ms, Log::Rec, c.text), stamp + escape_journal_text(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ExportText,
    ::testing::Values(ExportCase{"=HYPERLINK(\"http://x\";\"y\")", "'=HYPERLINK(\"http://x\";\"y\")"},
                      ExportCase{"+1+cmd", "'+1+cmd"}, ExportCase{"-2+3", "'-2+3"},
                      ExportCase{"@SUM(A1)", "'@SUM(A1)"},
                      ExportCase{":00000001 VERSION;", ":00000001 VERSION;"},
                      ExportCase{"a=b", "a=b"}, ExportCase{"", ""},
                      // A leading tab is escaped, so it cannot start a cell.
                      ExportCase{"\t=1", "\\x09=1"}));

TEST(BytesInHex, areUpperCasePairsPartedBySpaces) {
    EXPECT_EQ(bytes_in_hex(":0;\xFF"), "3A 30 3B FF");
    EXPECT_EQ(bytes_in_hex(""), "");
}

struct NameCase {
    std::string name;
    bool day_file;
};

class DayFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DayFileName, isADayFileOnlyForARealDateAndAnInstanceFromTwo) {
    EXPECT_EQ(day_of_file_name(GetParam().name).has_value(), GetParam().day_file);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DayFileName,
    ::testing::Values(NameCase{"2026-12-15.log", true}, NameCase{"2026-12-15-2.log", true},
                      NameCase{"2026-12-15-17.log", true}, NameCase{"2024-02-29.log", true},
                      NameCase{"2026-12-15-1.log", false}, NameCase{"2026-12-15-02.log", false},
                      NameCase{"2026-12-15-.log", false}, NameCase{"2026-02-29.log", false},
                      NameCase{"2026-13-01.log", false}, NameCase{"2026-12-15.log.bak", false},
                      NameCase{"2026-12-15.log\n", false}, NameCase{"notes.txt", false}));

TEST(DayFileName, namesTheDayAndTheInstanceItIsReadBackAs) {
    const int64_t day = local_day(utc_ms(2026, 12, 15, 8, 0, 0, 0));
    EXPECT_EQ(day_file_name(day, 1), "2026-12-15.log");
    EXPECT_EQ(day_file_name(day, 3), "2026-12-15-3.log");
    EXPECT_EQ(day_of_file_name("2026-12-15-3.log"), day);
    // Local midnight: 23:00 UTC the day before, in winter.
    EXPECT_EQ(next_local_midnight(utc_ms(2026, 12, 15, 8, 0, 0, 0)),
              utc_ms(2026, 12, 15, 23, 0, 0, 0));
}

} // namespace
