/*
 * Checks how command line arguments become the simulator's options. Each test passes a list of
 * words to parse_options and looks at the result, which holds the option values, the help and
 * version flags, and an error text that is empty on success.
 */
#include "sim/sim_options.h"

#include <gtest/gtest.h>

namespace tarvex::sim {
namespace {

// Taking a vector lets the tests write the arguments as a braced list.
ParsedOptions parse(std::vector<std::string_view> args) {
    return parse_options(args);
}

TEST(SimOptions, defaultsWithoutArguments) {
    const ParsedOptions p = parse({});
    EXPECT_TRUE(p.error.empty());
    EXPECT_EQ(p.options.rate, 20u);
    EXPECT_EQ(p.options.tags, 5u);
    EXPECT_FALSE(p.options.baud_pace);
    EXPECT_FALSE(p.options.exit_on_close);
    EXPECT_EQ(p.options.write_code, "381");
    EXPECT_TRUE(p.options.link.empty());
}

TEST(SimOptions, everyOptionIsTakenInBothSpellings) {
    // Mixes the two spellings, a value as the next word and a value after "=". The code 0042 must
    // stay text, or its leading zeros would be lost.
    const ParsedOptions p = parse({"--rate", "0", "--tags=100", "--seed", "9", "--baud-pace",
                                   "--link=/tmp/x", "--exit-on-close", "--write-code", "0042"});
    ASSERT_TRUE(p.error.empty()) << p.error;
    EXPECT_EQ(p.options.rate, 0u);
    EXPECT_EQ(p.options.tags, 100u);
    EXPECT_EQ(p.options.seed, 9u);
    EXPECT_TRUE(p.options.baud_pace);
    EXPECT_EQ(p.options.link, "/tmp/x");
    EXPECT_TRUE(p.options.exit_on_close);
    EXPECT_EQ(p.options.write_code, "0042");
}

TEST(SimOptions, wrongArgumentsAreNamed) {
    // --baud-pace takes no value, so with "=1" the whole word is reported as unknown. For a bad
    // value the message gives the allowed range and repeats the input.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--rate"}, "--rate needs a value"},
        {{"--rate", "fast"}, "--rate: not a number from 0 to 1000000: fast"},
        {{"--tags", "70000"}, "--tags: not a number from 0 to 65535: 70000"},
        {{"--write-code", "3;8"},
         "--write-code: not one word of printable characters without ';': 3;8"},
        {{"--baud-pace=1"}, "unknown option: --baud-pace=1"},
        {{"-x"}, "unknown option: -x"},
    };
    for (const auto& [args, error] : cases)
        EXPECT_EQ(parse(args).error, error);
}

TEST(SimOptions, helpAndVersionEndTheParsing) {
    EXPECT_TRUE(parse({"--tags", "3", "--help"}).help);
    // The unknown option after --version gives no error, because parsing has already ended there.
    const ParsedOptions version = parse({"--version", "--no-such-option"});
    EXPECT_TRUE(version.version);
    EXPECT_TRUE(version.error.empty()) << version.error;
    EXPECT_EQ(parse({"--version=1"}).error, "unknown option: --version=1");
}

TEST(SimOptions, helpNamesEveryOption) {
    const std::string text = usage_text();
    // A new option has to be added to this list by hand for the check to cover it.
    for (const char* name : {"--rate", "--tags", "--seed", "--baud-pace", "--link",
                             "--exit-on-close", "--write-code", "--help", "--version"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}

} // namespace
} // namespace tarvex::sim
