// The command line and the script format of tarvex-cli.

#include "cli/cli_options.h"
#include "cli/line_output.h"
#include "cli/script.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace tarvex::cli {
namespace {

// Passes no TARVEX_PORT value. The test of that variable calls parse_command_line itself with a
// second argument.
ParsedCommandLine parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

// Covers the ways to attach a value (a separate word, "--port=", "-t0.5") and checks that option
// words never end up among the subcommand's own arguments.
TEST(CliOptions, optionsStandBeforeOrAfterTheSubcommand) {
    struct Row {
        std::vector<std::string_view> args;
        Subcommand sub;
        // What is left for the subcommand, in the order given, once the options and the
        // subcommand's name are taken out.
        std::vector<std::string> rest;
        std::string port;
        double timeout;
        bool json;
    };
    // Rows without -p or -t expect the defaults COM1 and 2 seconds, and "com10" comes back in
    // upper case. After "--" even "--json" is a plain argument, so that row expects json to stay
    // false. The relative device path is resolved against the working directory and loses its "."
    // part; with "/" as the working directory it becomes /dev/ttyUSB0.
    const std::vector<Row> rows = {
        {{"send", "VERSION"}, Subcommand::Send, {"VERSION"}, "COM1", 2, false},
        {{"-p", "com10", "send", "A", "B"}, Subcommand::Send, {"A", "B"}, "COM10", 2, false},
        {{"send", "A", "--port=/dev/ttyUSB0", "B", "-t0.5"}, Subcommand::Send, {"A", "B"},
         "/dev/ttyUSB0", 0.5, false},
        {{"--json", "listen", "--timeout", "3"}, Subcommand::Listen, {}, "COM1", 3, true},
        {{"run", "-", "--json"}, Subcommand::Run, {"-"}, "COM1", 2, true},
        {{"send", "--", "-X", "--json"}, Subcommand::Send, {"-X", "--json"}, "COM1", 2, false},
        // A service's instance name gives the device path without its "/".
        {{"-p", "dev/./ttyUSB0", "publish"}, Subcommand::Publish, {},
         (std::filesystem::current_path() / "dev/ttyUSB0").string(), 2, false},
    };
    for (const Row& row : rows) {
        const ParsedCommandLine p = parse(row.args);
        SCOPED_TRACE(row.args.front());
        // Ends the test at the first row that does not parse, since the checks below are about an
        // accepted command line.
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.options.subcommand, row.sub);
        EXPECT_EQ(p.options.args, row.rest);
        EXPECT_EQ(p.options.port, row.port);
        // An exact comparison of doubles; 2, 3 and 0.5 all have exact binary forms.
        EXPECT_EQ(p.options.timeout, row.timeout);
        EXPECT_EQ(p.options.json, row.json);
    }
}

TEST(CliOptions, inventoryDefaultsToTheAutoButtonsCommands) {
    const ParsedCommandLine p = parse({"inventory", "-d", "1.5"});
    ASSERT_EQ(p.error, "");
    // The default texts are filled in although neither option was given. Only the given flags tell
    // a default from the same text typed by the user.
    EXPECT_EQ(p.options.start, "M_AUTO 100");
    EXPECT_EQ(p.options.stop, "M_AUTO 0");
    EXPECT_EQ(p.options.duration, 1.5);
    EXPECT_FALSE(p.options.start_given); // the settings' [inventory] commands apply
    EXPECT_FALSE(p.options.stop_given);
    EXPECT_FALSE(p.options.rates);
    // Gives --stop alone, which shows that the two flags are set independently of each other.
    const ParsedCommandLine given = parse({"inventory", "--json", "--rates", "0.5", "--stop=X"});
    ASSERT_EQ(given.error, "");
    EXPECT_FALSE(given.options.start_given);
    EXPECT_TRUE(given.options.stop_given);
    EXPECT_EQ(given.options.rates, 0.5);
}

TEST(CliOptions, wrongArgumentsAreNamed) {
    // A bad value is reported under the option's name as typed, followed by the value, while an
    // option used with the wrong subcommand is reported by its long name even when typed as -d.
    // "inf" is refused although it is a floating-point value, and "1,5" is refused as a whole
    // instead of being read as 1. "ttyUSB0" has no slash and so does not count as a device path.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> rows = {
        {{"listen", "-d", "1,5"}, "-d: not a number of seconds above 0: 1,5"},
        {{"listen", "-d", "-1"}, "-d: not a number of seconds above 0: -1"},
        {{"listen", "-t", "inf"}, "-t: not a number of seconds above 0: inf"},
        {{"send", "X", "-d", "1"}, "--duration is for listen, inventory and publish"},
        {{"inventory", "--csv", "--json"}, "--csv and --json: choose one"},
        {{"run"}, "run: one FILE (or - for standard input)"},
        {{"run", "a", "b"}, "run: one FILE (or - for standard input)"},
        {{"listen", "now"}, "listen: unexpected argument: now"},
        {{"-p", "COM0", "listen"}, "-p: neither COM1 to COM10 nor a device path: COM0"},
        {{"-p", "ttyUSB0", "listen"}, "-p: neither COM1 to COM10 nor a device path: ttyUSB0"},
        {{"--start=", "inventory"}, "--start: empty command"},
        {{"--json=1", "listen"}, "unknown option: --json=1"},
        {{"inventory", "--rates", "1"}, "--rates is for inventory --json"},
        {{"listen", "--json", "--rates", "1"}, "--rates is for inventory --json"},
        {{"inventory", "--json", "--rates", "0"}, "--rates: not a number of seconds above 0: 0"},
        {{"listen", "--count", "0"}, "--count: not a whole number above 0: 0"},
        {{"listen", "--count", "2x"}, "--count: not a whole number above 0: 2x"},
        {{"listen", "--until", "("}, "--until: not a regular expression: ("},
        {{"listen", "--until="}, "--until: not a regular expression: "},
        {{"send", "X", "--count", "1"}, "--count is for listen"},
        {{"inventory", "--until", "x"}, "--until is for listen"},
        {{"run", "-", "--reconnect"}, "--reconnect is for listen (publish always reconnects)"},
        {{"send", "X", "--start", "M_AUTO 1"},
         "--start and --stop are for listen, inventory and publish"},
        {{"listen", "--json", "--timestamps"},
         "--timestamps is for the plain lines of send, listen and run"},
        {{"ports", "COM1"}, "ports: unexpected argument: COM1"},
        {{"help", "bogus"}, "help: unknown subcommand: bogus"},
        {{"help", "send", "listen"}, "help: one SUBCOMMAND at most"},
    };
    // The full text is compared, so any change of wording in a message has to be made here too.
    for (const auto& [args, error] : rows)
        EXPECT_EQ(parse(args).error, error) << args.front();
    // The unknown option after --help does not keep the help flag from being set.
    EXPECT_TRUE(parse({"--help", "--bogus"}).help);
    EXPECT_TRUE(parse({"send", "--version"}).version);
}

TEST(CliOptions, listenTakesItsStartStopCountUntilAndReconnect) {
    // The expression for --until is one argument although it contains blanks. Both value forms are
    // mixed here, "--count=3" beside "--start" with a separate word.
    const ParsedCommandLine p = parse({"listen", "--start", "M_AUTO 10", "--count=3", "--until",
                                       "OK M_AUTO 0;$", "--reconnect", "--timestamps"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.start, "M_AUTO 10");
    EXPECT_TRUE(p.options.start_given);
    EXPECT_FALSE(p.options.stop_given) << "listen sends no stop unless given";
    EXPECT_EQ(p.options.count, 3u);
    // The option keeps the expression as text, exactly as given.
    EXPECT_EQ(p.options.until, "OK M_AUTO 0;$");
    EXPECT_TRUE(p.options.reconnect);
    EXPECT_TRUE(p.options.timestamps);
}

TEST(CliOptions, tarvexPortIsTheDefaultThatDashPOverrides) {
    struct Row {
        std::vector<std::string_view> args;
        // nullopt stands for an unset variable and "" for one set to nothing; both lead to COM1.
        std::optional<std::string_view> env;
        std::string port;
        std::string error;
    };
    // The variable's value is put in upper case as with -p, so "com4" gives COM4. With -p present
    // even "nonsense" in the variable causes no error. Without it a bad value is an error, and the
    // message starts with the variable's name instead of "-p".
    const std::vector<Row> rows = {
        {{"listen"}, "com4", "COM4", ""},
        {{"listen"}, "/dev/ttyUSB1", "/dev/ttyUSB1", ""},
        {{"listen"}, "", "COM1", ""},
        {{"listen"}, std::nullopt, "COM1", ""},
        {{"-p", "COM2", "listen"}, "/dev/ttyUSB1", "COM2", ""},
        {{"-p", "COM2", "listen"}, "nonsense", "COM2", ""},
        {{"listen"}, "ttyUSB0", "COM1", "TARVEX_PORT: neither COM1 to COM10 nor a device path: ttyUSB0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.env.value_or("(unset)")));
        const ParsedCommandLine p = parse_command_line(row.args, row.env);
        EXPECT_EQ(p.error, row.error);
        // The port of a refused command line is not part of what is tested, so the COM1 in the
        // last row is never compared.
        if (row.error.empty()) {
            EXPECT_EQ(p.options.port, row.port);
        }
    }
}

TEST(CliOptions, helpNamesItsSubcommand) {
    struct Row {
        std::vector<std::string_view> args;
        Subcommand topic;
    };
    // The topic is found on either side of the help option: "-h inventory" and "ports --help" both
    // name their subcommand. Without one the topic is None, the general help.
    const std::vector<Row> rows = {
        {{"--help"}, Subcommand::None},
        {{"help"}, Subcommand::None},
        {{"help", "run"}, Subcommand::Run},
        {{"ports", "--help"}, Subcommand::Ports},
        {{"-h", "inventory", "--csv"}, Subcommand::Inventory},
        {{"send", "--help", "X"}, Subcommand::Send},
    };
    for (const Row& row : rows) {
        const ParsedCommandLine p = parse(row.args);
        EXPECT_TRUE(p.help) << row.args.front();
        EXPECT_EQ(p.help_topic, row.topic) << row.args.front();
        // Compares a subcommand's text with the general one, which catches a topic that falls back
        // to the general help. None is compared with Send instead, as it would always equal
        // itself.
        EXPECT_NE(usage_text(row.topic), usage_text(row.topic == Subcommand::None
                                                        ? Subcommand::Send
                                                        : Subcommand::None));
    }
}

TEST(CliScript, itemsAreReadLineByLine) {
    // Seven lines give five items, because the comment and the empty line are skipped. The input
    // mixes CRLF and LF endings, and the expected bytes contain no carriage return.
    const Script s = parse_script("# head\r\n\n  VERSION\r\nGET_CONTROL_UID \nwait 250\n"
                                  "expect -t 1.5 ^:\\d+ OK M_AUTO\n\texpect x\n");
    ASSERT_EQ(s.error, "");
    // Has to stop the test on a wrong count, since the indexing below would otherwise run past the
    // end of the items.
    ASSERT_EQ(s.items.size(), 5u);
    using K = ScriptItem::Kind;
    EXPECT_EQ(s.items[0].kind, K::Command);
    EXPECT_EQ(s.items[0].bytes, "VERSION") << "indentation is not sent";
    EXPECT_EQ(s.items[0].line, 3);
    // A trailing blank belongs to the command and is kept, unlike the indentation before it.
    EXPECT_EQ(s.items[1].bytes, "GET_CONTROL_UID ");
    EXPECT_EQ(s.items[2].kind, K::Wait);
    EXPECT_EQ(s.items[2].wait_ms, 250);
    EXPECT_EQ(s.items[3].kind, K::Expect);
    EXPECT_EQ(s.items[3].seconds, 1.5);
    // The pattern is anchored with ^, and its \d+ takes all eight digits of 00000002.
    EXPECT_TRUE(std::regex_search(":00000002 OK M_AUTO 0;", s.items[3].regex));
    // Without -t the limit is unset, which is different from a limit of 0; the parser refuses 0.
    EXPECT_FALSE(s.items[4].seconds.has_value());
}

TEST(CliScript, aMalformedLineIsNamed) {
    // Each message begins with the number of the script line. The word after "-t" is read as the
    // time whatever it is, so "expect -t OK M_AUTO" complains about "OK", while "expect -t 2" has
    // a valid time but no pattern left and gets the usage message. The bytes C4 80 are UTF-8 for
    // U+0100, which is 256 and so one more than a single byte can hold.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"VERSION\nwait\n", "2: wait takes a whole number of milliseconds"},
        {"wait -5\n", "1: wait takes a whole number of milliseconds"},
        {"wait 10 20\n", "1: wait takes a whole number of milliseconds"},
        {"expect\n", "1: expect takes [-t SEC] REGEX"},
        {"expect -t 2\n", "1: expect takes [-t SEC] REGEX"},
        {"expect -t OK M_AUTO\n", "1: expect -t: not a number of seconds above 0: OK"},
        {"expect -t 0 OK\n", "1: expect -t: not a number of seconds above 0: 0"},
        {"expect -t\n", "1: expect -t: not a number of seconds above 0: "},
        {"expect [\n", "1: expect: not a regular expression: ["},
        {"expect \xc4\x80\n", "1: expect: REGEX U+0100 has no byte on the line"},
        {"GET_\xc4\x80\n", "1: cannot send: U+0100 has no byte on the line"},
    };
    for (const auto& [text, error] : rows)
        EXPECT_EQ(parse_script(text).error, error) << text;
}

// A piece of a received line past the link's bound says so; a whole line
// does not.
TEST(JsonLine, aPieceOfAnOverlongLineSaysItIsCut) {
    // The text has no leading ":N", so no number is written, and "cut" follows the text. The
    // comparison covers the order of the keys and the closing newline as well.
    EXPECT_EQ(json_line("T", Log::Rec, "AAAA", true),
              "{\"time\":\"T\",\"dir\":\"<\",\"text\":\"AAAA\",\"cut\":true}\n");
    // The 1 after the colon is repeated as a number of its own, and the text still holds the whole
    // line. When the line is not cut the key is left out rather than written as false.
    EXPECT_EQ(json_line("T", Log::Rec, ":1 OK;", false),
              "{\"time\":\"T\",\"dir\":\"<\",\"text\":\":1 OK;\",\"number\":1}\n");
}

TEST(CliScript, expectTakesTheRestOfTheLineAndItsTimeLimitBeforeIt) {
    struct Row {
        std::string line;
        std::string pattern;
        std::optional<double> seconds;
        std::string matches; // a received line the pattern finds
        std::string misses;  // one it does not
    };
    // A number in the pattern is not taken for a time limit unless "-t" stands before it: "expect
    // OK 2" looks for "OK 2". Tabs separate words as blanks do, and the blank after "REC_ID 1 " is
    // dropped, which a command line would keep. "-tx" is not the option but the pattern itself.
    const std::vector<Row> rows = {
        {"expect OK M_AUTO 100", "OK M_AUTO 100", {}, ":00000002 OK M_AUTO 100;", ":2 OK M_AUTO 1;"},
        {"expect OK 2", "OK 2", {}, ":00000002 OK 2;", ":00000002 OK;"},
        {"expect -t 2 OK M_AUTO 0", "OK M_AUTO 0", 2, ":1 OK M_AUTO 0;", ":1 OK M_AUTO;"},
        {"expect\t-t\t0.5\tREC_ID 1 ", "REC_ID 1", 0.5, ":1 REC_ID 1 U;", ":1 REC_ID 2 U;"},
        {"expect -tx", "-tx", {}, "a-tx", "a-t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // One script line per row, so exactly one item is expected.
        const Script s = parse_script(row.line + "\n");
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(s.items.size(), 1u);
        EXPECT_EQ(s.items[0].kind, ScriptItem::Kind::Expect);
        EXPECT_EQ(s.items[0].pattern, row.pattern);
        // Compares optionals, so a row with {} passes only when no limit was set at all.
        EXPECT_EQ(s.items[0].seconds, row.seconds);
        EXPECT_TRUE(std::regex_search(row.matches, s.items[0].regex));
        // The misses differ from the pattern in its last part, so a pattern cut short would find
        // them: "OK M_AUTO" without its 0 would match ":1 OK M_AUTO;".
        EXPECT_FALSE(std::regex_search(row.misses, s.items[0].regex));
    }
}

} // namespace
} // namespace tarvex::cli
