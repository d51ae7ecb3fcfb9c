/*
 * Checks how a list of arguments becomes a CommandLine, without starting the program. The parsing
 * tests pass their arguments through one small helper and compare the action, connect flag, port
 * number or error text that comes back. Tables hold the accepted spellings and the refused ones
 * with their exact messages, while the last test searches the usage text for key words. The tests
 * share no state.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

using Action = CommandLine::Action;

// The list starts after the program name, so an empty one stands for a bare start.
CommandLine parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

TEST(CommandLine, noArgumentsOpensTheWindowWithoutConnecting) {
    const CommandLine c = parse({});
    EXPECT_EQ(c.action, Action::Run);
    EXPECT_FALSE(c.connect);
    // Port 0 means that no port was named; a bare --connect gives it too, so only the connect flag
    // tells the two apart.
    EXPECT_EQ(c.port, 0);
}

TEST(CommandLine, connectTakesAnOptionalPortInBothSpellings) {
    struct Row {
        std::vector<std::string_view> args;
        int port;
    };
    const std::vector<Row> rows = {
        {{"--connect"}, 0},
        {{"--connect", "COM3"}, 3},
        {{"--connect=COM10"}, 10},
        {{"--connect", "com1"}, 1},
        {{"--connect=Com7"}, 7},
        {{"--connect=COM2", "--connect"}, 0}, // the last one counts
    };
    for (const Row& row : rows) {
        const CommandLine c = parse(row.args);
        EXPECT_EQ(c.action, Action::Run) << c.error;
        EXPECT_TRUE(c.connect);
        EXPECT_EQ(c.port, row.port) << row.args.front();
    }
}

TEST(CommandLine, helpAndVersionEndTheParsing) {
    EXPECT_EQ(parse({"--help"}).action, Action::Help);
    EXPECT_EQ(parse({"--version"}).action, Action::Version);
    // The unknown option after --help goes unreported, because parsing has already stopped there.
    EXPECT_EQ(parse({"--connect", "--help", "--bogus"}).action, Action::Help);
    EXPECT_EQ(parse({"--version", "--help"}).action, Action::Version);
    // --connect does not take an option for its port.
    EXPECT_EQ(parse({"--connect", "--version"}).action, Action::Version);
}

TEST(CommandLine, wrongArgumentsAreNamed) {
    // An empty message marks a row that must parse. Errors stop the parsing as well:
    // "--connect=COM" is refused although --help follows it.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> rows = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-h"}, "unknown option: -h"},
        {{"--help=1"}, "unknown option: --help=1"},
        {{"--connected"}, "unknown option: --connected"},
        {{"COM1"}, "unexpected argument: COM1"},
        {{"--connect", "COM11"}, "--connect: not a port from COM1 to COM10: COM11"},
        {{"--connect", "COM0"}, "--connect: not a port from COM1 to COM10: COM0"},
        {{"--connect", "COM01"}, "--connect: not a port from COM1 to COM10: COM01"},
        {{"--connect", "/dev/ttyUSB0"}, "--connect: not a port from COM1 to COM10: /dev/ttyUSB0"},
        {{"--connect="}, "--connect: not a port from COM1 to COM10: "},
        {{"--connect", ""}, "--connect: not a port from COM1 to COM10: "},
        {{"--connect=COM", "--help"}, "--connect: not a port from COM1 to COM10: COM"},
        {{"--connect", "COM2x"}, "--connect: not a port from COM1 to COM10: COM2x"},
        {{"--help", "x"}, ""}, // --help came first
    };
    for (const auto& [args, error] : rows) {
        const CommandLine c = parse(args);
        EXPECT_EQ(c.error, error) << args.front();
        // Compares two booleans, so a message without Action::Error fails just as Action::Error
        // without a message does.
        EXPECT_EQ(c.action == Action::Error, !error.empty()) << args.front();
    }
}

TEST(CommandLine, helpNamesEveryOptionAndTheExitStatus) {
    const std::string text = usage_text();
    // The search is case-sensitive and ignores order, so the text around these words may change
    // freely.
    for (const char* word : {"--connect [COMn]", "--help", "--version", "SIGTERM", "SIGINT",
                             "SIGHUP", "Exit status"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

} // namespace
} // namespace tarvex
