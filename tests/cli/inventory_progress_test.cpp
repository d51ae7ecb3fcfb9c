// What inventory tells besides its table: the progress line on a terminal's
// standard error (and nothing of it on a pipe or under --json), the rate
// objects of --json --rates, and the JSON tags with the CSV's keys followed
// by the totals; against the simulated reader, and the texts on their own.

#include "tests/cli/cli_child.h"
#include "tests/cli/cli_text.h"
#include "tests/cli/temp_dir.h"
#include "tests/support/pty_pair.h"

#include "cli/inventory_progress.h"
#include "record/journal_line.h"
#include "record/tag_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::CliChild;
using test::lines_of;
using test::CliEnding;
using test::TempDir;

TEST(InventoryTexts, progressLineNamesTagsReadsRateAndElapsed) {
    record::RateSnapshot s;
    s.distinct = 3;
    s.reads = 140;
    s.reads_per_s_1s = 19.96;
    EXPECT_EQ(cli::progress_text(s, 7040), "3 tags, 140 reads, 20.0 reads/s, 7.0 s");
    s.distinct = 1;
    s.reads = 1;
    s.reads_per_s_1s = 0;
    EXPECT_EQ(cli::progress_text(s, 0), "1 tag, 1 read, 0.0 reads/s, 0.0 s");
}

TEST(InventoryTexts, tagsCarryTheCsvKeysAndTheTotalsComeLast) {
    record::TagTally tally;
    constexpr int64_t t0 = 1'765'800'000'000;
    tally.add("E0 04 00 00 89 02 5C C1", t0);
    tally.add("=1", t0 + 500);
    tally.add("E0 04 00 00 89 02 5C C1", t0 + 1000);
    const std::vector<std::string> lines = lines_of(cli::inventory_json(tally, t0 + 2000));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"uid\":\"E0 04 00 00 89 02 5C C1\",\"count\":2,\"first_seen\":\"" +
                            record::journal_stamp(t0) + "\",\"last_seen\":\"" +
                            record::journal_stamp(t0 + 1000) +
                            "\",\"reads_per_s\":1.0,\"age_s\":1.0}");
    EXPECT_EQ(lines[1].substr(0, 8), "{\"uid\":\"");
    EXPECT_NE(lines[1].find("\"reads_per_s\":0.7,\"age_s\":1.5}"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "{\"totals\":{\"tags\":2,\"reads\":3}}");
    // The CSV's header names the same keys, in the same order.
    EXPECT_EQ(record::tag_csv_header(), "uid,count,first_seen,last_seen,reads_per_s,age_s\r\n");
}

TEST(InventoryTexts, aRateObjectHoldsTheSnapshot) {
    record::RateSnapshot s;
    s.distinct = 2;
    s.reads = 50;
    s.reads_per_s_1s = 10;
    s.reads_per_s_10s = 5;
    s.new_tags_per_s_1s = 0;
    s.new_tags_per_s_10s = 0.2;
    EXPECT_EQ(cli::rates_json(s, 0, 2500),
              "{\"time\":\"" + record::journal_stamp(0) +
                  "\",\"tags\":2,\"reads\":50,\"reads_per_s\":10.0,\"reads_per_s_10s\":5.0,"
                  "\"new_tags_per_s\":0.0,\"new_tags_per_s_10s\":0.2,\"elapsed_s\":2.5}\n");
}

// How inventory is run, and where its standard error goes.
struct ProgressCase {
    std::string name;
    std::vector<std::string> options;
    bool terminal; // standard error on a terminal (else a pipe)
    bool progress; // progress lines expected there
    bool rates;    // rate objects expected on standard output
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.name;
}

class InventoryProgress : public ::testing::TestWithParam<ProgressCase> {
protected:
    std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + config.path().string(),
                "XDG_STATE_HOME=" + state.path().string(), "LC_ALL=C"};
    }
    TempDir config;
    TempDir state;
};

TEST_P(InventoryProgress, showsProgressOnlyOnATerminalAndRatesOnlyWhenAsked) {
    const ProgressCase& c = GetParam();
    CliChild sim(TARVEX_READER_SIM, {"--tags", "3", "--rate", "100"}, {});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.wait_output("\n", 10s));
    const std::string path = sim.out().substr(0, sim.out().find('\n'));

    // The terminal the program's standard error goes to, read here.
    test::PtyPair terminal;
    ASSERT_TRUE(terminal.ok());
    const int tty = ::open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    std::vector<std::string> args = {"-p", path, "inventory", "-d", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    CliChild cli(TARVEX_CLI, args, env(), {}, -1, -1, -1, c.terminal ? tty : -1);
    ::close(tty);
    ASSERT_TRUE(cli.started());
    const CliEnding e = cli.wait(20s);
    ASSERT_EQ(e.exit_code, 0) << cli.err();
    const std::string err = c.terminal ? terminal.read(1 << 16, 500ms) : cli.err();

    // 2 s, a line every quarter second: several (fewer on a starved
    // machine), each rewritten in place, and cleared before the end.
    const std::size_t lines = [&] {
        std::size_t n = 0;
        for (std::size_t at = err.find(" reads/s, "); at != std::string::npos;
             at = err.find(" reads/s, ", at + 1))
            ++n;
        return n;
    }();
    if (c.progress) {
        EXPECT_GE(lines, 2u) << err;
        EXPECT_LE(lines, 9u) << "at most four a second: " << err;
        EXPECT_EQ(err.substr(0, 1), "\r") << err;
        EXPECT_NE(err.find(" tags, "), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("\r\x1b[K")) << "cleared before the table: " << err;
    } else {
        EXPECT_EQ(lines, 0u) << err;
        EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    }

    const std::vector<std::string> out = lines_of(cli.out());
    std::size_t rate_objects = 0;
    for (const std::string& line : out)
        if (line.starts_with("{\"time\":") &&
            line.find("\"reads_per_s_10s\":") != std::string::npos)
            ++rate_objects;
    if (c.rates) {
        EXPECT_GE(rate_objects, 2u) << cli.out();
        EXPECT_LE(rate_objects, 9u) << cli.out();
        EXPECT_TRUE(out.front().starts_with("{\"time\":")) << "the rates come while it runs";
    } else {
        EXPECT_EQ(rate_objects, 0u) << cli.out();
    }
    if (std::find(c.options.begin(), c.options.end(), "--json") != c.options.end()) {
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(out.back().starts_with("{\"totals\":{\"tags\":3,")) << out.back();
    }
    ::kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait(10s).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InventoryProgress,
    ::testing::Values(
        ProgressCase{"aTableWithStderrOnATerminal", {}, true, true, false},
        ProgressCase{"csvWithStderrOnATerminal", {"--csv"}, true, true, false},
        ProgressCase{"aTableWithStderrOnAPipe", {}, false, false, false},
        ProgressCase{"jsonWithStderrOnATerminal", {"--json"}, true, false, false},
        ProgressCase{
            "jsonWithRatesEveryQuarterSecond", {"--json", "--rates", "0.25"}, true, false, true}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

} // namespace
} // namespace tarvex
