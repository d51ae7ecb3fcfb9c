// tarvex-cli as a child process against a pty playing the reader: what goes
// on the wire, what is printed, and how it ends.

#include "tests/cli/cli_child.h"
#include "tests/cli/cli_text.h"
#include "tests/cli/temp_dir.h"
#include "tests/support/holding_child.h"
#include "tests/support/process_stats.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <iterator>
#include <poll.h>
#include <thread>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>

namespace tarvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::CliChild;
using test::lines_of;
using test::CliEnding;

// A program's end on a busy machine, with room to spare.
constexpr auto kEndDeadline = 20s;

using test::TempDir;

// One exchange with the program: the frame it must write, whether nothing
// more may follow it before the reply, and the lines the reader answers.
struct Exchange {
    // Written with the number and the closing ";", as in ":00000001 VERSION;". play() puts the
    // start byte in front before it compares, so a frame given here with its own start byte would
    // not match.
    std::string frame; // without the start byte
    // Lines without their leading "\r\n", which play() adds. An empty list leaves the command
    // unanswered, which is how the tests of time-outs and signals keep the program waiting.
    std::vector<std::string> replies;
    // Costs 300 ms for each exchange that sets it, so it is set where a test is about order: the
    // program must hold back its next command until this one has its reply.
    bool quiet_until_reply = false;
};

// Each test gets a fresh terminal and fresh settings and journal folders, since gtest builds a new
// fixture for every test. The rows of one table share them, though: a test that counts or reads
// journal lines removes the "tarvex" folder under `state` after each row, or the next row would
// find the lines of the one before.
class CliProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // An empty XDG_CONFIG_HOME or XDG_STATE_HOME counts as unset under the XDG rules, so a
        // folder that could not be made must stop the test here, before a program is pointed at
        // the user's own settings and journal.
        ASSERT_FALSE(config.path().empty());
        ASSERT_FALSE(state.path().empty());
        // Our own descriptor on the terminal: the master sees no hang-up
        // while the program has it closed.
        slave = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // A fatal failure in SetUp keeps the test body from running. The descriptor is
        // close-on-exec, so the program under test does not inherit a second hold on the terminal,
        // and O_NOCTTY keeps it from becoming the test's controlling terminal.
        ASSERT_GE(slave, 0);
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp failed, so `slave` may still be -1 here.
        if (slave >= 0)
            ::close(slave);
    }

    // `env` adds or replaces variables ("NAME=value"; TARVEX_PORT is unset
    // unless given there); `out_fd` stands in for the standard output pipe.
    std::unique_ptr<CliChild> start(const std::vector<std::string>& args,
                                    const std::string& input = {},
                                    const std::vector<std::string>& env = {}, int out_fd = -1) {
        // The tables depend on these values: the first number makes the first frame ":00000001
        // ...", UTC makes the stamps end in "+00:00", and the C locale keeps system messages such
        // as "No such file" in English. The port is not added here; a test gives it with -p,
        // --port, a mapped COM name or TARVEX_PORT.
        std::vector<std::string> set{"XDG_CONFIG_HOME=" + config.path().string(),
                                     "XDG_STATE_HOME=" + state.path().string(), "TZ=UTC",
                                     "LC_ALL=C", "TARVEX_FIRST_NUMBER=1", "TARVEX_WRITE_CODE=",
                                     "TARVEX_PORT="};
        for (const std::string& e : env) {
            // The name keeps its "=", so "TARVEX_PORT=" cannot match a longer name that begins the
            // same way. Each entry must hold a "=": without one, find() gives npos, npos + 1 wraps
            // to 0, the name is empty, and an empty prefix matches and erases all the defaults.
            const std::string name = e.substr(0, e.find('=') + 1);
            // The default is taken out before the new value goes in, so the list never holds one
            // name twice and the result does not depend on which of two entries would win.
            std::erase_if(set, [&name](const std::string& s) { return s.rfind(name, 0) == 0; });
            set.push_back(e);
        }
        // With `out_fd` at -1 the child's output is gathered for out() and wait_output(). A test
        // that passes its own descriptor reads the other end itself and must close its copy of the
        // write end, or it would never see the end of the stream.
        return std::make_unique<CliChild>(TARVEX_CLI, args, set, input, -1, out_fd);
    }

    void map_port(const std::string& port, const std::string& device) {
        // Writes the whole settings file anew, so a second call replaces the first mapping instead
        // of adding to it. Call it before start(). The temporary stream closes at the end of its
        // statement, which puts the text in the file before a program can read it.
        fs::create_directories(config.path() / "tarvex");
        std::ofstream(config.path() / "tarvex" / "tarvex.conf")
            << "[ports]\n" << port << "=" << device << "\n";
    }

    // Plays the reader's side of `exchanges`; stops at the first frame that
    // does not come as expected.
    void play(const std::vector<Exchange>& exchanges) {
        // A failed ASSERT in here leaves play() but not the test that called it. The test then
        // goes on to wait for the program, so a wrong frame is often followed by further failures;
        // the first one reported is the cause.
        for (const Exchange& x : exchanges) {
            const std::string want = "\x01" + x.frame;
            // Asks for exactly as many bytes as the wanted frame has. What the program sent beyond
            // it stays in the terminal, where the next exchange or a later wire_for() finds it, so
            // a surplus frame is not lost.
            const std::string got = pty.read(want.size(), 10s);
            ASSERT_EQ(got, want);
            if (x.quiet_until_reply) {
                // A byte that comes here is taken off the wire, but the test has failed by then.
                // The 300 ms are a bound on how long an early frame is looked for, not proof that
                // none would come later.
                ASSERT_EQ(pty.read(1, 300ms), "") << "a frame before the reply";
            }
            // The reader's lines begin with "\r\n" and end with ";". They go out back to back, so
            // the program may get several in one read and has to split them itself.
            for (const std::string& line : x.replies)
                ASSERT_TRUE(pty.write("\r\n" + line));
        }
    }

    // The bytes on the wire from now until `wait` passes.
    std::string wire_for(std::chrono::milliseconds wait) { return pty.read(1 << 20, wait); }

    test::PtyPair pty;
    TempDir config;
    TempDir state;
    int slave = -1;
};

// Every line of the journal files under `state`, file after file.
std::vector<std::string> journal_lines(const fs::path& state) {
    std::vector<std::string> lines;
    // With an error code, a journal folder that does not exist gives an empty list and no
    // exception. That is what a run with --no-journal leaves behind, and what a test sees when it
    // looks before the program has made the folder.
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(state / "tarvex" / "journal", error))
        files.push_back(entry.path());
    // Directory order is unspecified. Day files are named like 2026-01-31.log, so sorting by path
    // is sorting by date, and back() is the newest line even when a run crosses midnight.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::ifstream in(f);
        // getline() also returns a last line that has no newline yet, so a test that reads the
        // journal while the program runs may see a line only half written. Those tests look again
        // until the text they want is there.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// The size of the journal files under `state` together.
std::uintmax_t journal_bytes(const fs::path& state) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    // Sizes alone are asked for, no file is read: the test that waits on this calls it every 10 ms
    // while the journal grows past 100 MiB. A missing folder gives 0.
    for (const auto& entry : fs::directory_iterator(state / "tarvex" / "journal", error))
        bytes += entry.file_size(error);
    return bytes;
}

std::string path_of(const fs::path& p) {
    return p.string();
}

TEST_F(CliProgram, subcommandsPutFramesOnTheWireAndPrintTheReplies) {
    const std::string rec = ":00000001 REC_ID 1 UE004000089025CC1 0001;";
    struct Row {
        std::string name;
        std::vector<std::string> args; // the port is added
        std::vector<Exchange> exchanges;
        // Compared whole, so a line too many fails as surely as one missing. Plain output holds
        // received lines; the frames sent do not appear in it.
        std::string out;   // stdout exactly
        std::string input = {}; // standard input
    };
    // In the first row ":00000000 STRAY;" is printed but does not end the command, as its number
    // is not 1. In the third, ":00000002 EARLY;" comes before command 2 has been sent: it is
    // printed, and command 2 must still wait for a reply of its own. The bytes 7F, "\" and E9 come
    // out as "\x7F", "\\" and the UTF-8 form of U+00E9, C3 A9. In the script, comment and blank
    // lines put nothing on the wire, and the last expect is met by a line that follows the reply.
    const std::vector<Row> rows = {
        {"send prints every line up to the reply",
         {"send", "VERSION"},
         {{":00000001 VERSION;", {":00000000 STRAY;", ":00000001 VERSION SIM-1.0;"}}},
         ":00000000 STRAY;\n:00000001 VERSION SIM-1.0;\n"},
        {"the second command goes out only after the first reply",
         {"send", "POWER_ON", "GET_CONTROL_UID "},
         {{":00000001 POWER_ON;", {":00000001 OK POWER_ON;"}, true},
          {":00000002 GET_CONTROL_UID ;", {":00000002 CONTROL_UID UE004000089025CC1;"}, true}},
         ":00000001 OK POWER_ON;\n:00000002 CONTROL_UID UE004000089025CC1;\n"},
        {"a reply to another number is no reply",
         {"send", "VERSION", "GET_TEMPERATURE"},
         {{":00000001 VERSION;", {":00000002 EARLY;", ":00000001 VERSION SIM-1.0;"}},
          {":00000002 GET_TEMPERATURE;", {":00000002 TEMPERATURE 25;"}}},
         ":00000002 EARLY;\n:00000001 VERSION SIM-1.0;\n:00000002 TEMPERATURE 25;\n"},
        {"options may follow the subcommand",
         {"send", "VERSION", "-t", "5"},
         {{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}}},
         ":00000001 VERSION SIM-1.0;\n"},
        {"control bytes are printed as the journal writes them",
         {"send", "VERSION"},
         {{":00000001 VERSION;", {":00000001 A\x7f\\\xe9;"}}},
         ":00000001 A\\x7F\\\\\xc3\xa9;\n"},
        {"run sends each command after the reply and passes its expects",
         {"run", "-"},
         {{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}, true},
          {":00000002 M_AUTO 100;", {":00000002 OK M_AUTO 100;", rec}}},
         ":00000001 VERSION SIM-1.0;\n:00000002 OK M_AUTO 100;\n" + rec + "\n",
         "# a script\nVERSION\n\nexpect -t 1 SIM-1\\.0;$\nM_AUTO 100\nexpect  REC_ID 1 \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        // Put in front of the row's arguments, so the port is an option before the subcommand.
        // Rows that want an option after it carry that option themselves.
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args, row.input);
        ASSERT_TRUE(child->started());
        // The exchange has to be played before the wait: the program blocks on each reply, and
        // waiting first would run into its time-out.
        play(row.exchanges);
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0) << child->err();
        EXPECT_EQ(child->out(), row.out);
        EXPECT_EQ(child->err(), "");
        // Looked at after the program has ended, so a frame sent after the last reply shows up
        // here. It also leaves the terminal empty for the next row.
        EXPECT_EQ(wire_for(50ms), "") << "nothing more on the wire";
    }
}

TEST_F(CliProgram, jsonGivesEveryLineWithTimeDirectionTextNumberAndUid) {
    const std::unique_ptr<CliChild> child =
        start({"--json", "-p", pty.path(), "send", "GET_SNGL_UID"});
    ASSERT_TRUE(child->started());
    play({{":00000001 GET_SNGL_UID;", {":00000001 REC_ID 1 UE004000089025CC1 0001;"}}});
    const CliEnding e = child->wait(kEndDeadline);
    ASSERT_EQ(e.exit_code, 0) << child->err();
    std::vector<std::string> lines;
    std::istringstream in(child->out());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Indices 0 to 4 are used below, so a wrong count must end the test here. JSON output also
    // holds the sent frame and the port's own messages, which plain output leaves out.
    ASSERT_EQ(lines.size(), 5u) << child->out(); // start, open, sent, received, stop
    struct Row {
        std::size_t line;
        std::string tail; // what follows the time stamp
    };
    const std::vector<Row> rows = {
        {0, R"("dir":"-","text":"arm port service start.."})"},
        {2, R"("dir":">","text":":00000001 GET_SNGL_UID;","number":1})"},
        {3, R"("dir":"<","text":":00000001 REC_ID 1 UE004000089025CC1 0001;","number":1,)"
            R"("uid":"E0 04 00 00 89 02 5C C1"})"},
        {4, R"("dir":"-","text":"arm port service stop"})"},
    };
    for (const Row& row : rows) {
        const std::string& line = lines[row.line];
        // {"time":"2026-12-15T09:00:30.123+00:00", then the rest
        const std::string head = R"({"time":")";
        ASSERT_EQ(line.substr(0, head.size()), head) << line;
        // The head is 9 characters and the stamp 29: ten of date, "T", twelve of time with
        // milliseconds, six of offset. So the stamp fills positions 9 to 37, its closing quote and
        // comma are at 38 and 39, and the row's text starts at 40, which is head.size() + 31.
        const std::string stamp = line.substr(head.size(), 29);
        EXPECT_EQ(stamp.size(), 29u);
        EXPECT_EQ(stamp.substr(10, 1), "T") << line;
        EXPECT_EQ(stamp.substr(23), "+00:00") << line;
        EXPECT_EQ(line.substr(head.size() + 29, 2), "\",") << line;
        EXPECT_EQ(line.substr(head.size() + 31, row.tail.size()), row.tail) << line;
    }
    EXPECT_NE(lines[1].find("ARM Open " + pty.path()), std::string::npos) << lines[1];
    EXPECT_NE(lines[4].find("arm port service stop\"}"), std::string::npos) << lines[4];
}

TEST_F(CliProgram, badInputEndsWithItsStatusAndAMessageAndNothingOnTheWire) {
    const fs::path bad_script = config.path() / "bad.txt";
    // The fault is on the third line while the first is a good command. As the test wants an empty
    // wire, this shows that a script is read to its end and checked before its first command is
    // sent.
    std::ofstream(bad_script) << "VERSION\n# fine so far\nwait soon\n";
    const fs::path bad_regex = config.path() / "regex.txt";
    std::ofstream(bad_regex) << "expect (\n";
    const fs::path smuggled = config.path() / "smuggled.txt";
    std::ofstream(smuggled) << "VERSION\nGET_TEMPERATURE;ARM_WR_EN 381\n";
    struct Row {
        std::vector<std::string> args; // "PTY" stands for the pty's path
        int exit_code;
        std::string err; // what standard error holds
    };
    // Status 2 is for what can be judged from arguments, environment and script alone; status 1 is
    // for a port that will not open. The edges are close on purpose: COM11 is one past COM10,
    // U+0100 is one past the last character that fits in a byte, and 9990 characters are one more
    // than the limit. /dev/null can be opened but is no terminal, so it gets a message other than
    // that of an absent device.
    const std::vector<Row> rows = {
        {{"-p", "PTY"}, 2, "no subcommand"},
        {{"-p", "PTY", "sing", "VERSION"}, 2, "unknown subcommand: sing"},
        {{"-p", "PTY", "send"}, 2, "send: no command"},
        {{"-p", "PTY", "--bogus", "send", "VERSION"}, 2, "unknown option: --bogus"},
        {{"-p", "COM11", "send", "VERSION"}, 2, "-p: neither COM1 to COM10 nor a device path: COM11"},
        {{"-p", "PTY", "-t", "0", "send", "VERSION"}, 2, "-t: not a number of seconds above 0: 0"},
        {{"-p", "PTY", "send", "VERSION", "--timeout"}, 2, "--timeout needs a value"},
        {{"-p", "PTY", "listen", "--csv"}, 2, "--csv is for inventory"},
        {{"-p", "PTY", "send", "VERSION", "GET_\xc4\x80"}, 2, "U+0100 has no byte on the line"},
        {{"-p", "PTY", "send", std::string(9990, 'A')}, 2, "longer than 9989 characters (9990)"},
        // A second frame smuggled in, or a control byte: never on the wire.
        {{"-p", "PTY", "send", "VERSION;\x01:00000099 ARM_WR_EN 381"}, 2,
         "command cannot be sent: U+003B"},
        {{"-p", "PTY", "send", "\tVERSION"}, 2, "command cannot be sent: U+0009"},
        {{"-p", "PTY", "send", "VERSION\r"}, 2, "command cannot be sent: U+000D"},
        {{"-p", "PTY", "inventory", "--stop", "M_AUTO 0;M_AUTO 1"}, 2, "--stop cannot be sent: U+003B"},
        {{"-p", "PTY", "run", path_of(smuggled)}, 2, path_of(smuggled) + ":2: cannot send: U+003B"},
        {{"-p", "PTY", "send", "ARM_WR_EN"}, 2, "TARVEX_WRITE_CODE is not a write-enable code"},
        {{"-p", "PTY", "inventory", "--start", "\xff"}, 2, "--start cannot be sent: not UTF-8 text"},
        {{"-p", "PTY", "run", path_of(bad_script)}, 2,
         path_of(bad_script) + ":3: wait takes a whole number of milliseconds"},
        {{"-p", "PTY", "run", path_of(bad_regex)}, 2,
         path_of(bad_regex) + ":1: expect: not a regular expression: ("},
        {{"-p", "PTY", "run", path_of(config.path() / "absent.txt")}, 2, "No such file"},
        {{"-p", "/dev/tarvex-absent", "send", "VERSION"}, 1,
         "could not open /dev/tarvex-absent: No such device: /dev/tarvex-absent."},
        {{"-p", "/dev/null", "send", "VERSION"}, 1, "/dev/null is not a serial port."},
        {{"-p", "COM7", "send", "VERSION"}, 1, "could not open COM7: "},
    };
    // Maps COM7 to a device that does not exist, so its row fails at opening on every machine,
    // whatever serial ports are there.
    map_port("COM7", "/dev/tarvex-absent-7");
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        for (std::string& a : args)
            if (a == "PTY")
                a = pty.path();
        SCOPED_TRACE(args.size() > 2 ? args[2] : args.back());
        // Not a code: a space may not stand in one.
        const std::unique_ptr<CliChild> child = start(args, {}, {"TARVEX_WRITE_CODE=38 1"});
        ASSERT_TRUE(child->started());
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, row.exit_code);
        EXPECT_NE(child->err().find(row.err), std::string::npos) << child->err();
        // The message must begin with the program's name, so nothing else may be written to
        // standard error before it.
        EXPECT_EQ(child->err().rfind("tarvex-cli: ", 0), 0u) << child->err();
        EXPECT_EQ(child->out(), "");
        // Two rows have the code 381 in a command or script that is refused. The message names the
        // offending character and must not quote the code with it.
        EXPECT_EQ(child->err().find("381"), std::string::npos) << child->err();
        // No waiting is needed: the program has ended, so what it wrote is already in the
        // terminal.
        EXPECT_EQ(wire_for(0ms), "");
    }
}

TEST_F(CliProgram, noReplyInTimeEndsWithThreeAndNamesTheMaskedCommand) {
    struct Row {
        std::vector<std::string> args;
        std::string frame;
        std::string err;
        std::string input = {};
    };
    const std::vector<Row> rows = {
        {{"-t", "0.3", "send", "VERSION"}, ":00000001 VERSION;",
         "tarvex-cli: no reply to VERSION within 0.3 s\n"},
        {{"send", "ARM_WR_EN 381", "-t", "0.2"}, ":00000001 ARM_WR_EN 381;",
         "tarvex-cli: no reply to ARM_WR_EN *** within 0.2 s\n"},
        {{"-t", "0.2", "run", "-"}, ":00000001 GET_TEMPERATURE;",
         "tarvex-cli: -:2: no reply to GET_TEMPERATURE within 0.2 s\n",
         "# the script's line is named\nGET_TEMPERATURE\nVERSION\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args, row.input);
        ASSERT_TRUE(child->started());
        // The frame is awaited and no reply given, so the status of 3 comes from the time-out of a
        // command that did go out.
        play({{row.frame, {}}});
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 3);
        EXPECT_EQ(child->err(), row.err);
        EXPECT_EQ(wire_for(50ms), "") << "no command after the one unanswered";
    }
}

TEST_F(CliProgram, aFailedExpectNamesFileAndLineAndEndsWithFour) {
    const fs::path script = config.path() / "check.txt";
    std::ofstream(script) << "VERSION\nexpect SIM-1\\.0\nexpect -t 0.2 ERROR 0\nGET_TEMPERATURE\n";
    const std::unique_ptr<CliChild> child = start({"-p", pty.path(), "run", path_of(script)});
    ASSERT_TRUE(child->started());
    play({{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}}});
    const CliEnding e = child->wait(kEndDeadline);
    EXPECT_EQ(e.exit_code, 4);
    EXPECT_EQ(child->err(), "tarvex-cli: " + path_of(script) + ":3: expected ERROR 0\n");
    EXPECT_EQ(wire_for(50ms), "") << "the script stops at the failed expect";
}

TEST_F(CliProgram, aPortHeldByAnotherProgramIsBusy) {
    const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock() locks belong to the open file, not to the process or the path, so this separate open
    // stands for another program. LOCK_NB makes a terminal that is already locked fail the test at
    // once instead of hanging it.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::unique_ptr<CliChild> child = start({"-p", pty.path(), "send", "VERSION"});
    ASSERT_TRUE(child->started());
    const CliEnding e = child->wait(kEndDeadline);
    ::close(holder);
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(child->err(), "tarvex-cli: could not open " + pty.path() + ": " + pty.path() +
                                " is in use by another program.\n");
    EXPECT_EQ(wire_for(0ms), "");
}

// A program that opened the device without a lock (cat, say) would take
// the replies: refused as busy, naming it.
TEST_F(CliProgram, aPortHeldOpenByAnotherProgramWithoutALockIsBusyNamingIt) {
    // The holder has to be a process of its own: the fixture's `slave` has the terminal open too,
    // and the other tests expect the program to open it all the same. The name given here is the
    // one the message shows in brackets after the PID.
    test::HoldingChild holder(pty.path(), "holder");
    ASSERT_TRUE(holder.ok());
    const std::unique_ptr<CliChild> child = start({"-p", pty.path(), "send", "VERSION"});
    ASSERT_TRUE(child->started());
    const CliEnding e = child->wait(kEndDeadline);
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(child->err(), "tarvex-cli: could not open " + pty.path() + ": " + pty.path() +
                                " is busy: held by PID " + std::to_string(holder.pid()) +
                                " (holder).\n");
    EXPECT_EQ(wire_for(0ms), "");
}

// With --reconnect a port another program holds is tried again until it is
// let go (nothing about its path changes then), told once.
TEST_F(CliProgram, aBusyPortIsTakenOnceTheOtherProgramLetsItGo) {
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "held with a lock" : "held open without a lock");
        int lock_holder = -1;
        std::unique_ptr<test::HoldingChild> open_holder;
        if (locked) {
            lock_holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(lock_holder, 0);
            ASSERT_EQ(::flock(lock_holder, LOCK_EX | LOCK_NB), 0);
        } else {
            open_holder = std::make_unique<test::HoldingChild>(pty.path(), "holder");
            ASSERT_TRUE(open_holder->ok());
        }
        const std::unique_ptr<CliChild> child = start({"-p", pty.path(), "listen", "--reconnect"});
        ASSERT_TRUE(child->wait_error("waiting for " + pty.path() + " to return\n", 10s))
            << child->err();
        // Long enough for a try or two while it is still held.
        std::this_thread::sleep_for(2500ms);
        if (locked)
            ::close(lock_holder);
        else
            open_holder->release();
        ASSERT_TRUE(child->wait_error(" is back: ", 10s)) << child->err();
        ASSERT_TRUE(pty.write("\r\n:00000001 REC_ID 1 UE004000089025CC1 0001;"));
        EXPECT_TRUE(child->wait_output("REC_ID 1 ", 10s)) << child->err();
        ::kill(child->pid(), SIGTERM);
        EXPECT_EQ(child->wait(kEndDeadline).exit_code, 0) << child->err();
        const std::vector<std::string> err = lines_of(child->err());
        ASSERT_EQ(err.size(), 3u) << child->err();
        EXPECT_TRUE(err[0].starts_with("tarvex-cli: could not open " + pty.path() + ": ")) << err[0];
        EXPECT_EQ(err[1], "tarvex-cli: waiting for " + pty.path() + " to return");
        EXPECT_EQ(err[2], "tarvex-cli: " + pty.path() + " is back: " + pty.path() + " open again");
    }
}

TEST_F(CliProgram, aComNameIsMappedAsTheWindowMapsIt) {
    map_port("COM3", pty.path());
    // The name is in lower case and the option in its long form, after the command. Both must lead
    // to the COM3 entry written above.
    const std::unique_ptr<CliChild> child = start({"send", "VERSION", "--port", "com3"});
    ASSERT_TRUE(child->started());
    play({{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}}});
    const CliEnding e = child->wait(kEndDeadline);
    EXPECT_EQ(e.exit_code, 0) << child->err();
    EXPECT_EQ(child->out(), ":00000001 VERSION SIM-1.0;\n");
}

TEST_F(CliProgram, aQuitSignalEndsTheRunCleanlyAndGivesThePortBack) {
    const int own = slave;
    // Terminal settings belong to the terminal, not to a descriptor. The program's changes can
    // therefore be seen through the test's own descriptor, and so can their being undone.
    termios before{};
    ASSERT_EQ(::tcgetattr(own, &before), 0);
    struct Row {
        std::vector<std::string> args;
        int sig;
        int exit_code;
        std::string input = {};
    };
    // listen has no work to leave unfinished, so a signal is a normal end and gives 0. send and
    // run are cut short and give 128 plus the signal: 130 for SIGINT, 143 for SIGTERM. The 60 s
    // they would otherwise wait are far beyond the deadline of 20 s, so without the signal the row
    // fails.
    const std::vector<Row> rows = {
        {{"listen"}, SIGTERM, 0},
        {{"listen", "-d", "60"}, SIGINT, 0},
        {{"listen"}, SIGHUP, 0},
        {{"send", "VERSION", "-t", "60"}, SIGINT, 128 + SIGINT},
        {{"run", "-"}, SIGTERM, 128 + SIGTERM, "wait 60000\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + strsignal(row.sig));
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"--json", "-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args, row.input);
        ASSERT_TRUE(child->started());
        // The signal must find the port open, since the settings checked below are those the
        // program changes on opening. --json is used because the "ARM Open" line is not in plain
        // output.
        ASSERT_TRUE(child->wait_output("ARM Open", 10s)) << child->err();
        if (row.args.front() == "send") {
            // Reads the frame and does not reply, so the signal comes while the command is still
            // waiting.
            play({{":00000001 VERSION;", {}}});
        } else {
            ASSERT_TRUE(pty.write("\r\n:00000000 HELLO;"));
        }
        if (row.args.front() == "listen") {
            // A line printed shows that the stream is being read when the signal comes.
            ASSERT_TRUE(child->wait_output("HELLO", 10s));
        }
        ::kill(child->pid(), row.sig);
        const CliEnding e = child->wait(kEndDeadline);
        // The program must catch the signal and exit by itself. A status of 130 is an exit code
        // here, not death by signal 2, which would skip the stop line and the giving back of the
        // port.
        EXPECT_EQ(e.signal, 0);
        EXPECT_EQ(e.exit_code, row.exit_code);
        const std::string& out = child->out();
        EXPECT_NE(out.find("arm port service stop\"}\n"), std::string::npos) << out;
        EXPECT_EQ(out.back(), '\n');
        const std::vector<std::string> journal = journal_lines(state.path());
        ASSERT_FALSE(journal.empty());
        EXPECT_TRUE(journal.back().ends_with("]arm port service stop")) << journal.back();
        fs::remove_all(state.path() / "tarvex");
        termios after{};
        ASSERT_EQ(::tcgetattr(own, &after), 0);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        // The local flags hold echo and line mode, which a raw terminal has switched off; a shell
        // or another program using the port next would notice if they stayed so.
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the port's settings are back";
    }
}

TEST_F(CliProgram, theWriteEnableCodeIsMaskedInOutputAndJournalNeverOnTheWire) {
    struct Row {
        std::vector<std::string> args;
        std::string frame; // on the wire, in clear
        std::string shown; // printed and kept
    };
    // A code no time stamp or number can hold, so that finding it means a leak.
    // The reader may echo the command, as a line of its own or within a
    // reply, the code joined to the keyword in any way.
    const std::vector<std::string> echo = {":00000000 ECHO ARM_WR_EN=Q38Z;",
                                           ":00000000 ARM_WR_EN:Q38Z;",
                                           ":00000001 OK ARM_WR_EN Q38Z;"};
    // The script line has a blank after the code, and the blank goes out with it: "ARM_WR_EN Q38Z
    // ;" on the wire, "ARM_WR_EN *** ;" where it is shown. Only the code is replaced, not the text
    // around it.
    const std::vector<Row> rows = {
        {{"--json", "send", "ARM_WR_EN Q38Z"}, ":00000001 ARM_WR_EN Q38Z;", "ARM_WR_EN ***;"},
        {{"--json", "run", "-"}, ":00000001 ARM_WR_EN Q38Z ;", "ARM_WR_EN *** ;"},
        {{"send", "ARM_WR_EN Q38Z"}, ":00000001 ARM_WR_EN Q38Z;", "ARM_WR_EN ***;"},
        {{"run", "-"}, ":00000001 ARM_WR_EN Q38Z ;", "ARM_WR_EN *** ;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args, "ARM_WR_EN Q38Z \n");
        ASSERT_TRUE(child->started());
        // The frame is compared with the code in clear: masking applies to what is printed and
        // kept, and the reader must get the real code. The third echo line bears number 1 and so
        // is also the reply that ends the command.
        play({{row.frame, echo}});
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0) << child->err();
        // Sent frames appear in JSON output but not in plain output, so the plain rows are judged
        // by the echoed lines and the journal.
        if (row.args.front() == "--json") {
            EXPECT_NE(child->out().find(row.shown), std::string::npos) << child->out();
        }
        // The separator the reader used, "=" or ":", stays, and the code after it is replaced.
        EXPECT_NE(child->out().find("ARM_WR_EN=***;"), std::string::npos) << child->out();
        EXPECT_NE(child->out().find("ARM_WR_EN:***;"), std::string::npos) << child->out();
        EXPECT_EQ(child->out().find("Q38Z"), std::string::npos) << child->out();
        const std::vector<std::string> journal = journal_lines(state.path());
        ASSERT_FALSE(journal.empty());
        bool sent_kept = false;
        for (const std::string& line : journal) {
            EXPECT_EQ(line.find("Q38Z"), std::string::npos) << line;
            // A journal line is the stamp, a tab, the direction, a tab and the text; ">" marks
            // what was sent. Without this check, a journal that left the command out altogether
            // would pass the search for the code.
            sent_kept = sent_kept || line.find("\t>\t:00000001 " + row.shown) != std::string::npos;
        }
        EXPECT_TRUE(sent_kept) << "the sent line is in the journal, masked";
        fs::remove_all(state.path() / "tarvex");
    }
}

// The code need never stand on a command line (where every local user reads
// it): ARM_WR_EN written without one takes TARVEX_WRITE_CODE, else the
// window's stored code.
TEST_F(CliProgram, aWriteEnableCommandWithoutItsCodeTakesTheEnvironmentsOrTheStoredOne) {
    struct Row {
        std::string stored; // [reader] write_enable_code; empty: none
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::string input;
        std::string frame; // on the wire
        std::string code;  // never printed or kept
    };
    // The rows give the order of precedence: a typed code, then TARVEX_WRITE_CODE, then the stored
    // one, and 381 when there is neither. "***" counts as no code, so a masked line copied from
    // the output can be sent again. The keyword is known in lower case too, and goes out as
    // written.
    const std::vector<Row> rows = {
        {"4711", {}, {"send", "ARM_WR_EN"}, "", ":00000001 ARM_WR_EN 4711;", "4711"},
        {"4711", {"TARVEX_WRITE_CODE=5150"}, {"send", "ARM_WR_EN"}, "", ":00000001 ARM_WR_EN 5150;", "5150"},
        {"", {}, {"send", "ARM_WR_EN"}, "", ":00000001 ARM_WR_EN 381;", "381"},
        {"4711", {}, {"send", "ARM_WR_EN ***"}, "", ":00000001 ARM_WR_EN 4711;", "4711"},
        {"4711", {}, {"--json", "run", "-"}, "arm_wr_en\n", ":00000001 arm_wr_en 4711;", "4711"},
        // A typed code goes as typed.
        {"4711", {}, {"send", "ARM_WR_EN 999"}, "", ":00000001 ARM_WR_EN 999;", "999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        fs::create_directories(config.path() / "tarvex");
        // Truncates the file in every row. For a row with nothing stored it ends up empty, so the
        // code of the row before cannot be found in it.
        std::ofstream(config.path() / "tarvex" / "tarvex.conf")
            << (row.stored.empty() ? "" : "[reader]\nwrite_enable_code=" + row.stored + "\n");
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args, row.input, row.env);
        ASSERT_TRUE(child->started());
        // The reply does not repeat the code, so a code found in the output below would be the
        // program's own doing, not an echo.
        play({{row.frame, {":00000001 OK ARM_WR_EN;"}}});
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0) << child->err();
        EXPECT_NE(child->out().find(":00000001 OK ARM_WR_EN;"), std::string::npos) << child->out();
        EXPECT_EQ(child->out().find(row.code), std::string::npos) << child->out();
        EXPECT_EQ(child->err().find(row.code), std::string::npos) << child->err();
        // Past the time stamp, whose milliseconds may read like a code.
        for (const std::string& line : journal_lines(state.path()))
            EXPECT_EQ(line.find(row.code, line.find('\t')), std::string::npos) << line;
        fs::remove_all(state.path() / "tarvex");
    }
}

// 100 MiB without a terminator: the line goes on in cut pieces, and the
// program's memory stays within 16 MiB of what it was once connected. The
// reader here is as fast as the program takes the pieces (the next MiB goes
// once the piece before it is printed and in the journal file): a feed that
// outruns it fills the queues made for that (the journal's holds up to 64
// MiB), which at the line's 11.5 kB/s never happens.
TEST_F(CliProgram, aStreamWithoutATerminatorIsPassedOnInCutPiecesInBoundedMemory) {
    // The test reads this pipe itself and counts newlines. Gathering over 100 MiB of output as
    // text is not needed, and the reading sets the pace of the feed.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::unique_ptr<CliChild> child = start({"-p", pty.path(), "listen"}, {}, {}, out[1]);
    ::close(out[1]);
    ASSERT_TRUE(child->started());
    // The lines printed so far, waited for up to `count` of them.
    std::size_t printed = 0;
    // `count` is the total since the start, not a number of new lines, because `printed` keeps
    // growing between calls. False means the deadline passed, the pipe ended or a read failed. The
    // deadline is set anew for each call, so a slow machine has 20 s per piece.
    const auto wait_printed = [&](std::size_t count) {
        char buf[65536];
        const auto until = std::chrono::steady_clock::now() + kEndDeadline;
        while (printed < count) {
            // Rounded up, so that a last fraction of a millisecond becomes a wait of 1 ms and not
            // a zero that is taken for the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                return false;
            // The stream itself is nothing but "A", so each newline is the end of one printed
            // piece.
            printed += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
        }
        // The journal writer gathers for a moment before it writes.
        const std::uintmax_t want = std::uintmax_t{count > 0 ? count - 1 : 0} << 20;
        while (journal_bytes(state.path()) < want) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            // No event is asked for, so this serves as a pause of about 10 ms between two looks at
            // the journal.
            pollfd p{pty.master(), 0, 0};
            ::poll(&p, 1, 10);
        }
        return true;
    };
    // Connected once the program has made the terminal raw.
    const auto until = std::chrono::steady_clock::now() + kEndDeadline;
    termios t{};
    // The speed is read through the test's own descriptor on the same terminal. It becomes 115200
    // when the program sets up the port; bytes written earlier could still be echoed or gathered
    // by a terminal in line mode.
    while (::tcgetattr(slave, &t) == 0 && cfgetospeed(&t) != B115200 &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{pty.master(), POLLIN, 0};
        ::poll(&p, 1, 5);
    }
    // The loop above also ends at its deadline, so the speed has to be checked before the stream
    // starts.
    ASSERT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // The first pieces settle what any line costs; then the measure starts.
    // A piece goes on when the first byte past it comes.
    const std::string mib(1 << 20, 'A');
    // After i MiB written, i - 1 pieces can be expected, as the last one is held until a byte
    // follows it. The first turn thus waits for none and the third for two.
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(pty.write(mib, kEndDeadline));
        ASSERT_TRUE(wait_printed(i - 1)) << "piece " << i - 1 << " never printed";
    }
    // Taken after the first pieces, so buffers that are allocated once and kept do not count as
    // growth.
    const long before = test::status_kib(child->pid(), "VmRSS:");
    ASSERT_GT(before, 0);
    // 4 to 103 are a hundred pieces of 1 MiB. A program that kept what it had passed on would grow
    // by about 100 MiB here, far over the bound of 16.
    for (std::size_t i = 4; i <= 103; ++i) {
        ASSERT_TRUE(pty.write(mib, kEndDeadline));
        ASSERT_TRUE(wait_printed(i - 1)) << "piece " << i - 1 << " never printed";
    }
    ASSERT_TRUE(pty.write(";\r\n:00000001 OK;", kEndDeadline));
    ASSERT_TRUE(wait_printed(104));
    // VmHWM is the highest resident size since the process began. It catches a peak between two
    // pieces that reading VmRSS at the end would miss. It must be read before the signal, while
    // the process still exists.
    const long peak = test::status_kib(child->pid(), "VmHWM:");
    RecordProperty("rss_kib_once_connected", static_cast<int>(before));
    RecordProperty("rss_kib_peak", static_cast<int>(peak));
    ::kill(child->pid(), SIGTERM);
    const CliEnding e = child->wait(kEndDeadline);
    ::close(out[0]);
    EXPECT_EQ(e.exit_code, 0) << child->err();
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory in quarantine, 256 MiB of it: the
    // bound is the program's as built, not the sanitizer's.)
    EXPECT_LE(peak - before, 16 * 1024)
        << "KiB: " << before << " once connected, " << peak << " at the peak";
#endif
    // The journal keeps the pieces, each a line of its own (103 MiB and the
    // ";" in 103 lines), the next reply whole after them.
    const std::vector<std::string> journal = journal_lines(state.path());
    std::size_t pieces = 0;
    for (const std::string& line : journal)
        pieces += line.find("\t<\tAAAA") != std::string::npos;
    EXPECT_EQ(pieces, 103u);
    // The last line is the port's stop line, so the reply is the one before it. The check keeps
    // size() - 2 from wrapping when the journal is empty or has a single line.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_NE(journal[journal.size() - 2].find("\t<\t:00000001 OK;"), std::string::npos);
}

TEST_F(CliProgram, theJournalKeepsEveryLineUpToTheStopLineOrNoneWithNoJournal) {
    struct Row {
        std::vector<std::string> args;
        std::size_t lines; // start, open, sent, received, stop; or none
    };
    const std::vector<Row> rows = {
        {{"send", "VERSION"}, 5},
        {{"send", "VERSION", "--no-journal"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args);
        ASSERT_TRUE(child->started());
        play({{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}}});
        EXPECT_EQ(child->wait(kEndDeadline).exit_code, 0) << child->err();
        const std::vector<std::string> journal = journal_lines(state.path());
        ASSERT_EQ(journal.size(), row.lines);
        if (row.lines == 0)
            continue;
        EXPECT_NE(journal[2].find("\t>\t:00000001 VERSION;"), std::string::npos) << journal[2];
        EXPECT_NE(journal[3].find("\t<\t:00000001 VERSION SIM-1.0;"), std::string::npos) << journal[3];
        EXPECT_TRUE(journal[4].ends_with("]arm port service stop")) << journal[4];
        fs::remove_all(state.path() / "tarvex");
    }
}

TEST_F(CliProgram, inventorySendsStartAndStopAndPrintsEachTagOnce) {
    const std::unique_ptr<CliChild> child =
        start({"inventory", "-p", pty.path(), "--csv", "--start", "M_AUTO 10"});
    ASSERT_TRUE(child->started());
    play({{":00000001 M_AUTO 10;",
           {":00000001 OK M_AUTO 10;", ":00000001 REC_ID 1 UE004000089025CC1 0001;",
            ":00000001 REC_ID 2 UE004000065000001 0002;",
            ":00000001 REC_ID 3 UE004000089025CC1 0001;"}}});
    // The tally runs until the signal; then the stop command and its reply.
    ::kill(child->pid(), SIGTERM);
    // The signal may overtake tag lines still in the terminal. Lines read up to the stop's reply
    // count, so the tally comes out the same. The first tag has REC_ID 1 and 3, which makes 2; the
    // second has 2 and 4, which makes 2 as well, and REC_ID 5 comes after the reply and would make
    // it 3.
    play({{":00000002 M_AUTO 0;",
           {":00000001 REC_ID 4 UE004000065000001 0002;", ":00000002 OK M_AUTO 0;",
            ":00000001 REC_ID 5 UE004000065000001 0002;"}}});
    const CliEnding e = child->wait(kEndDeadline);
    EXPECT_EQ(e.exit_code, 0) << child->err();
    const std::string& out = child->out();
    // The header is 48 characters and "\r\n" makes 50. Rows end the same way, so the searches
    // below begin with "\r\n" to find a UID at the start of a row.
    ASSERT_EQ(out.substr(0, 50), "uid,count,first_seen,last_seen,reads_per_s,age_s\r\n") << out;
    EXPECT_NE(out.find("\r\nE0 04 00 00 89 02 5C C1,2,"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nE0 04 00 00 65 00 00 01,2,"), std::string::npos)
        << "read before the stop's reply counts, after it not: " << out;
}

// The signal that ended the tally does not count again: a stop command
// without a reply is still told, and ends with 3.
TEST_F(CliProgram, inventoryStoppedBySignalStillTellsAStopWithoutReply) {
    const std::unique_ptr<CliChild> child =
        start({"inventory", "-p", pty.path(), "-t", "0.5", "--start", "M_AUTO 10"});
    ASSERT_TRUE(child->started());
    play({{":00000001 M_AUTO 10;",
           {":00000001 OK M_AUTO 10;", ":00000001 REC_ID 1 UE004000089025CC1 0001;"}}});
    ::kill(child->pid(), SIGTERM);
    play({{":00000002 M_AUTO 0;", {}}}); // and no reply
    const CliEnding e = child->wait(kEndDeadline);
    // Not 128 + SIGTERM and not 0: the signal is the normal way to end a tally, and what went
    // wrong afterwards decides the status.
    EXPECT_EQ(e.exit_code, 3) << child->err();
    EXPECT_NE(child->err().find("no reply to M_AUTO 0 within 0.5 s"), std::string::npos)
        << child->err();
}

// The environment start() gives the program.
std::vector<std::string> program_env(const TempDir& config, const TempDir& state) {
    // For the tests that construct CliChild themselves, because they need a file-size limit,
    // another program in front or the object itself. It sets no first number, which those tests
    // can do without: they only listen and send no command.
    return {"XDG_CONFIG_HOME=" + config.path().string(),
            "XDG_STATE_HOME=" + state.path().string(), "TZ=UTC", "LC_ALL=C"};
}

// The name of the UTC day file `days` days from today.
std::string utc_day_file(int days) {
    // UTC has no summer time, so a day is 86400 s and the sum lands on the right date. Negative
    // days give files of the past. The date is that of the moment of the call.
    const std::time_t t = std::time(nullptr) + std::time_t{days} * 86400;
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d.log", &utc);
    return name;
}

// Milliseconds into the day of a stamp "YYYY-MM-DDTHH:MM:SS.mmm+00:00" at
// `at` in `text`.
int64_t ms_of_stamp(const std::string& text, std::size_t at) {
    // Skips the 11 characters "YYYY-MM-DDT" and takes the 12 of the time. "09:00:30.123" gives ((9
    // * 60 + 0) * 60 + 30) * 1000 + 123 = 32430123. The date is left out, so two results can be
    // compared only when their stamps are of the same day.
    const std::string t = text.substr(at + 11, 12);
    return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 +
            std::stoll(t.substr(6, 2))) * 1000 + std::stoll(t.substr(9, 3));
}

// A file-size limit (ulimit -f, a full quota) fails the journal's writes,
// not the program: whole lines up to the limit, the error and the lines
// lost on stderr, and the run ends with 1 instead of a success.
TEST_F(CliProgram, aFileSizeLimitIsAJournalErrorAndExitOneNotADeath) {
    constexpr long kLimit = 4096;
    // Built directly because start() has no parameter for the limit. The limit applies to regular
    // files, so the output pipe is not held by it and the journal is.
    CliChild child(TARVEX_CLI, {"--json", "-p", pty.path(), "listen"}, program_env(config, state),
                   {}, -1, -1, kLimit);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_output("ARM Open", 10s)) << child.err();
    std::string burst;
    // A journal line of this burst is at least 91 bytes: 29 of stamp, 3 for the direction and its
    // tabs, 58 of text and a newline. Two hundred of them are over 18 kB, more than four times the
    // limit.
    for (int i = 0; i < 200; ++i)
        burst += "\r\n:00000000 LINE " + std::to_string(i) + " " + std::string(40, 'x') + ";";
    ASSERT_TRUE(pty.write(burst));
    // The last line must still be printed after the journal has hit its limit: the failure is told
    // at the end and does not stop the run.
    ASSERT_TRUE(child.wait_output("LINE 199 ", 10s)) << child.err();
    ::kill(child.pid(), SIGTERM);
    const CliEnding e = child.wait(kEndDeadline);
    EXPECT_TRUE(e.ended);
    // By default a write past the limit kills the process with SIGXFSZ. A signal of 0 shows that
    // the program gets the write error instead and can report it.
    EXPECT_EQ(e.signal, 0) << strsignal(e.signal);
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_NE(child.err().find("File too large"), std::string::npos) << child.err();
    EXPECT_NE(child.err().find("lines were not written to the journal"), std::string::npos)
        << child.err();
    const fs::path day = state.path() / "tarvex" / "journal" / utc_day_file(0);
    std::ifstream in(day, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), static_cast<std::size_t>(kLimit));
    // The limit will hardly fall on a line's end, so a write can stop in the middle of a line.
    // What is left in the file must end at the last whole one.
    EXPECT_EQ(kept.back(), '\n') << "whole lines only";
}

// A settings file that is there but cannot be taken is named, and the
// run ends with 1 before anything is opened; a FIFO holds nothing up.
TEST_F(CliProgram, aSettingsFileThatCannotBeTakenIsNamedAndEndsWithOne) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& file)> make;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "not a regular file"},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
        {"a section never closed",
         [](const fs::path& f) { std::ofstream(f) << "[ports\nCOM1=/dev/null\n"; },
         "does not parse"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row before left a FIFO or a folder under the same name, which would make the next
        // one fail to create its own.
        fs::remove_all(config.path() / "tarvex");
        fs::create_directories(config.path() / "tarvex");
        const fs::path file = config.path() / "tarvex" / "tarvex.conf";
        row.make(file);
        const std::unique_ptr<CliChild> child = start({"-p", pty.path(), "listen"});
        ASSERT_TRUE(child->started());
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_NE(child->err().find(file.string() + ": "), std::string::npos) << child->err();
        EXPECT_NE(child->err().find(row.reason), std::string::npos) << child->err();
        EXPECT_EQ(child->out(), "");
    }
}

// While standard output is stalled, the journal takes every line at once;
// and every line, in the journal and on the output, carries the moment it
// arrived, not the moment it was printed.
TEST_F(CliProgram, theJournalTakesEveryLineAtOnceWhileTheOutputStallsAndStampsAreArrivals) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    CliChild child(TARVEX_CLI, {"--json", "-p", pty.path(), "listen"}, program_env(config, state),
                   {}, -1, out[1]);
    ::close(out[1]);
    ASSERT_TRUE(child.started());
    // Reads the journal again every 20 ms until the text is there or 20 s are over. This needs
    // nothing from standard output, which is blocked for most of the test.
    const auto journal_holds = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& line : journal_lines(state.path()))
                if (line.find(text) != std::string::npos)
                    return true;
            pollfd p{-1, 0, 0};
            ::poll(&p, 0, 20); // the journal gives no word of a new line
        }
        return false;
    };
    ASSERT_TRUE(journal_holds("ARM Open")) << child.err();
    // Far more than a pipe holds; nothing reads standard output meanwhile.
    std::string burst;
    // About 155 kB of lines, and more as JSON, against the 64 KiB a Linux pipe holds by default.
    // The writer of standard output is therefore stuck well before line A299.
    for (int i = 0; i < 300; ++i)
        burst += "\r\n:00000000 A" + std::to_string(i) + " " + std::string(500, 'a') + ";";
    ASSERT_TRUE(pty.write(burst));
    EXPECT_TRUE(journal_holds(":00000000 A299 ")) << "the journal waits behind the output";
    // A second burst more than a second later.
    std::this_thread::sleep_for(1200ms); // the gap between the two arrivals, not a wait
    // Comes at least 1.2 s after A299 was seen in the journal. As the output is still not read, a
    // program that stamped lines on printing would give both bursts nearly the same time later on.
    ASSERT_TRUE(pty.write("\r\n:00000000 B0;\r\n:00000000 B1;"));
    EXPECT_TRUE(journal_holds(":00000000 B1;"));

    // Now the output is read: it gives the stamps of arrival too.
    std::string printed;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (printed.find("B1;") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        // Waits at most a second at a time, so the deadline in the loop's condition is looked at
        // even when nothing comes.
        if (::poll(&p, 1, 1000) > 0) {
            char buf[65536];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            printed.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::kill(child.pid(), SIGTERM);
    ::close(out[0]);
    // The status is not checked: the read end is closed already, so the stop line may meet a
    // closed pipe. The wait is there so that the process has ended before the journal is read.
    child.wait(kEndDeadline);

    // The time between the last line of the first burst and the first of the second, in
    // milliseconds. `stamp_at` is where the stamp begins: 0 in the journal, after "time":" in
    // JSON. When either line is missing the result is -1, which fails the comparison with 1000.
    const auto gap_of = [](const std::vector<std::string>& lines, std::size_t stamp_at) {
        int64_t last_a = -1, first_b = -1;
        for (const std::string& line : lines) {
            if (line.find("A299 ") != std::string::npos)
                last_a = ms_of_stamp(line, stamp_at);
            if (line.find("B0;") != std::string::npos)
                first_b = ms_of_stamp(line, stamp_at);
        }
        return last_a < 0 || first_b < 0 ? int64_t{-1} : first_b - last_a;
    };
    EXPECT_GE(gap_of(journal_lines(state.path()), 0), 1000);
    std::vector<std::string> json;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);)
        json.push_back(line);
    ASSERT_FALSE(json.empty());
    const std::size_t time_at = json.front().find("\"time\":\"");
    ASSERT_NE(time_at, std::string::npos) << json.front();
    // "time":" is 8 characters, so the stamp starts at time_at + 8. The position found in the
    // first object holds for the others, as each begins with its time. The bound is 1000 for a gap
    // of 1200, which leaves room for a slow arrival of the first burst.
    EXPECT_GE(gap_of(json, time_at + 8), 1000) << "stamped when printed, not when read";
}

// Under a clock 60 days ahead of every day file, nothing is removed, and
// stderr says why.
TEST_F(CliProgram, underAClockSixtyDaysAheadTheJournalRemovesNothing) {
    if (::access("/usr/bin/faketime", X_OK) != 0)
        GTEST_SKIP() << "faketime is not installed (scripts/install-deps.sh)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // faketime's preloaded library would come before the sanitizer's runtime,
    // which refuses to start so; the plain build runs this.
    GTEST_SKIP() << "faketime cannot preload into a sanitized program";
#endif
    const fs::path folder = state.path() / "tarvex" / "journal";
    fs::create_directories(folder);
    fs::permissions(state.path() / "tarvex", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // By the shifted clock these files are 100, 61 and 60 days old, though by the real one the
    // newest is today's. A removal by age alone would see them all as old.
    const std::vector<std::string> names = {utc_day_file(-40), utc_day_file(-1), utc_day_file(0)};
    for (const std::string& name : names)
        std::ofstream(folder / name) << "2026-01-01T00:00:00.000+00:00\t-\tkept\n";
    // The child is faketime, which runs the program with its clock moved. -d 1 lets the program
    // end by itself, so no signal has to find its way through the wrapper.
    CliChild child("/usr/bin/faketime", {"-f", "+60d", TARVEX_CLI, "-p", pty.path(), "listen", "-d", "1"},
                   program_env(config, state));
    ASSERT_TRUE(child.started());
    const CliEnding e = child.wait(kEndDeadline);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.exit_code, 0) << child.err();
    for (const std::string& name : names)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_NE(child.err().find("Journal kept whole"), std::string::npos) << child.err();
    // The file named for 60 days from now shows that the shifted clock did reach the program.
    // Without this, the old files would also survive a run under the real clock.
    EXPECT_TRUE(fs::exists(folder / utc_day_file(60))) << "the run's own lines went in";
}

TEST_F(CliProgram, listenStartsFollowsAndStopsAStreamAndEndsWhereAsked) {
    const std::string rec1 = ":00000001 REC_ID 1 UE004000089025CC1 0001;";
    const std::string rec2 = ":00000001 REC_ID 2 UE004000065000001 0002;";
    const std::string rec3 = ":00000001 REC_ID 3 UE004000065000001 0002;";
    struct Row {
        std::string name;
        std::vector<std::string> args; // the port is added
        std::vector<Exchange> exchanges;
        int exit_code;
        std::string out; // stdout exactly
        std::string err; // stderr exactly
    };
    // In the first row OK and OTHER are printed but not counted, so the second tag line meets the
    // count; REC_ID 3, already sent, is not printed, and neither is the stop's reply. "REC_ID 2 "
    // has a blank at its end so that REC_ID 20 would not match. A refused start sends no stop
    // although one was given, since no stream began. In the last row the reply is "OK;", which the
    // pattern "OK M_AUTO$" does not match, so the duration runs out with 4.
    const std::vector<Row> rows = {
        {"start awaited, count met, stop sent",
         {"listen", "--start", "M_AUTO 10", "--stop", "M_AUTO 0", "--count", "2"},
         {{":00000001 M_AUTO 10;", {":00000001 OK M_AUTO 10;", rec1, ":00000009 OTHER;", rec2, rec3}},
          {":00000002 M_AUTO 0;", {":00000002 OK M_AUTO 0;"}}},
         0,
         ":00000001 OK M_AUTO 10;\n" + rec1 + "\n:00000009 OTHER;\n" + rec2 + "\n",
         ""},
        {"until stops at the first matching line; no stop unless asked",
         {"listen", "--start", "M_AUTO 10", "--until", "REC_ID 2 "},
         {{":00000001 M_AUTO 10;", {":00000001 OK M_AUTO 10;", rec1, rec2, rec3}}},
         0,
         ":00000001 OK M_AUTO 10;\n" + rec1 + "\n" + rec2 + "\n",
         ""},
        {"a refused start ends with 5, naming command and reply, and sends no stop",
         {"listen", "--start", "NO_SUCH_CMD", "--stop", "M_AUTO 0"},
         {{":00000001 NO_SUCH_CMD;", {":00000001 ERROR UNKNOWN_COMMAND NO_SUCH_CMD;"}}},
         5,
         ":00000001 ERROR UNKNOWN_COMMAND NO_SUCH_CMD;\n",
         "tarvex-cli: --start: NO_SUCH_CMD refused: :00000001 ERROR UNKNOWN_COMMAND "
         "NO_SUCH_CMD;\n"},
        {"a refused stop ends with 5",
         {"listen", "--start", "M_AUTO 10", "--stop", "M_AUTO 0", "--count", "1"},
         {{":00000001 M_AUTO 10;", {":00000001 OK;", rec1}},
          {":00000002 M_AUTO 0;", {":00000002 ERROR M_AUTO;"}}},
         5,
         ":00000001 OK;\n" + rec1 + "\n",
         "tarvex-cli: --stop: M_AUTO 0 refused: :00000002 ERROR M_AUTO;\n"},
        {"a count not met within the duration ends with 4",
         {"listen", "--count", "3", "-d", "0.5", "--start", "M_AUTO 10"},
         {{":00000001 M_AUTO 10;", {":00000001 OK;", rec1}}},
         4,
         ":00000001 OK;\n" + rec1 + "\n",
         "tarvex-cli: 1 of 3 tag lines within 0.5 s\n"},
        {"an until not met within the duration ends with 4",
         {"listen", "--until", "OK M_AUTO$", "-d", "0.5", "--start", "M_AUTO 10"},
         {{":00000001 M_AUTO 10;", {":00000001 OK;", rec1}}},
         4,
         ":00000001 OK;\n" + rec1 + "\n",
         "tarvex-cli: no line matched OK M_AUTO$ within 0.5 s\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args);
        ASSERT_TRUE(child->started());
        // All the replies of an exchange are written before the next frame is read, so the lines
        // past the count or match are on their way when the program decides to stop.
        play(row.exchanges);
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, row.exit_code) << child->err();
        EXPECT_EQ(child->out(), row.out);
        EXPECT_EQ(child->err(), row.err);
        EXPECT_EQ(wire_for(50ms), "") << "nothing more on the wire";
    }
}

TEST_F(CliProgram, timestampsPutTheJournalsStampBeforeEachPlainLine) {
    const std::unique_ptr<CliChild> child =
        start({"listen", "--timestamps", "-p", pty.path(), "--start", "M_AUTO 10", "--count", "1"});
    ASSERT_TRUE(child->started());
    play({{":00000001 M_AUTO 10;",
           {":00000001 OK M_AUTO 10;", ":00000001 REC_ID 1 UE004000089025CC1 0001;"}}});
    const CliEnding e = child->wait(kEndDeadline);
    ASSERT_EQ(e.exit_code, 0) << child->err();
    const std::vector<std::string> lines = lines_of(child->out());
    // Two received lines and no others: the start command that was sent is not shown in plain
    // output, with stamps or without.
    ASSERT_EQ(lines.size(), 2u) << child->out();
    // The stamp is followed by one blank, and group 1 is the rest. It is compared whole below, so
    // the stamp must leave the line itself unchanged.
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00 (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, stamped)) << lines[0];
    EXPECT_EQ(m[1], ":00000001 OK M_AUTO 10;");
    ASSERT_TRUE(std::regex_match(lines[1], m, stamped)) << lines[1];
    EXPECT_EQ(m[1], ":00000001 REC_ID 1 UE004000089025CC1 0001;");
}

TEST_F(CliProgram, aTimeOutUnderJsonLeavesAStatusObject) {
    const fs::path script = config.path() / "wait.txt";
    std::ofstream(script) << "VERSION\nexpect -t 0.2 SIM 2\n";
    struct Row {
        std::vector<std::string> args; // the port is added
        std::vector<Exchange> exchanges;
        int exit_code;
        std::string last; // the status object of stdout after its time stamp
    };
    const std::vector<Row> rows = {
        {{"--json", "-t", "0.2", "send", "VERSION"},
         {{":00000001 VERSION;", {}}},
         3,
         R"("dir":"-","text":"no reply to VERSION within 0.2 s","event":"no-reply","status":3})"},
        {{"--json", "run", path_of(script)},
         {{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}}},
         4,
         R"("dir":"-","text":")" + path_of(script) +
             R"(:2: expected SIM 2","event":"expect-failed","status":4})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.last);
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", pty.path()});
        const std::unique_ptr<CliChild> child = start(args);
        ASSERT_TRUE(child->started());
        play(row.exchanges);
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, row.exit_code) << child->err();
        // The status object, among the lines the run printed (the port's
        // stop line may follow it).
        const std::vector<std::string> lines = lines_of(child->out());
        // In these runs no ordinary line has an "event" field, so the first object with one is the
        // status object.
        const auto found = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(R"("event":)") != std::string::npos;
        });
        ASSERT_NE(found, lines.end()) << child->out();
        const std::string& last = *found;
        const std::string head = R"({"time":")";
        ASSERT_EQ(last.substr(0, head.size()), head) << last;
        EXPECT_EQ(last.substr(head.size() + 29, 2), "\",") << last;
        // Compared to the end of the line, not just as a prefix, so a field added after "status"
        // would fail here.
        EXPECT_EQ(last.substr(head.size() + 31), row.last);
        EXPECT_NE(child->err(), "") << "and told on standard error";
    }
}

TEST_F(CliProgram, tarvexPortIsTheDefaultPortAndDashPWins) {
    struct Row {
        std::vector<std::string> args;
        std::string env_port;
        int exit_code;
        std::string err;
    };
    // In the second row the environment names a device that does not exist, so the run can succeed
    // only if -p is used. In the third the value has neither allowed form; the message names
    // TARVEX_PORT, where a bad -p would be named as "-p".
    const std::vector<Row> rows = {
        {{"send", "VERSION"}, pty.path(), 0, ""},
        {{"-p", pty.path(), "send", "VERSION"}, "/dev/no-such-tty", 0, ""},
        {{"send", "VERSION"}, "ttyUSB0", 2,
         "tarvex-cli: TARVEX_PORT: neither COM1 to COM10 nor a device path: ttyUSB0\n"
         "Try 'tarvex-cli --help'.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.env_port);
        const std::unique_ptr<CliChild> child =
            start(row.args, {}, {"TARVEX_PORT=" + row.env_port});
        ASSERT_TRUE(child->started());
        // The last row ends before a frame is sent; playing the exchange there would wait 10 s and
        // fail.
        if (row.exit_code == 0)
            play({{":00000001 VERSION;", {":00000001 VERSION SIM-1.0;"}}});
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, row.exit_code) << child->err();
        EXPECT_EQ(child->err(), row.err);
    }
}

TEST_F(CliProgram, helpComesForTheProgramAndForEachSubcommand) {
    struct Row {
        std::vector<std::string> args;
        std::string first_line;
    };
    // No row gives a port, so help must not need one. In the fifth, -h comes after a command and
    // help is still what happens, not a send.
    const std::vector<Row> rows = {
        {{"--help"}, "Usage: tarvex-cli [OPTION]... SUBCOMMAND [ARG]..."},
        {{"help"}, "Usage: tarvex-cli [OPTION]... SUBCOMMAND [ARG]..."},
        {{"help", "listen"}, "Usage: tarvex-cli [OPTION]... listen"},
        {{"listen", "--help"}, "Usage: tarvex-cli [OPTION]... listen"},
        {{"send", "X", "-h"}, "Usage: tarvex-cli [OPTION]... send COMMAND..."},
        {{"help", "inventory"}, "Usage: tarvex-cli [OPTION]... inventory"},
        {{"run", "--help"}, "Usage: tarvex-cli [OPTION]... run FILE"},
        {{"help", "ports"}, "Usage: tarvex-cli [OPTION]... ports"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front() + " " + row.args.back());
        const std::unique_ptr<CliChild> child = start(row.args);
        ASSERT_TRUE(child->started());
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0);
        const std::vector<std::string> lines = lines_of(child->out());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), row.first_line);
        EXPECT_LE(lines.size(), 24u) << "fits a terminal";
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), 80u) << line;
    }
    // The program's help names every exit status.
    const std::unique_ptr<CliChild> child = start({"--help"});
    ASSERT_TRUE(child->started());
    child->wait(kEndDeadline);
    std::string text = child->out();
    // Turns line ends into blanks, because the texts searched for begin with one: " 0 done" is
    // then found at the start of a line as well as within it.
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (const char* status : {" 0 done", " 1 the port", " 2 wrong usage", " 3 no reply",
                               " 4 an expect", " 5 the reader refused", " 141 standard output",
                               " 128 + signal"})
        EXPECT_NE(text.find(status), std::string::npos) << status;
    const std::unique_ptr<CliChild> wrong = start({"help", "bogus"});
    ASSERT_TRUE(wrong->started());
    EXPECT_EQ(wrong->wait(kEndDeadline).exit_code, 2);
    EXPECT_EQ(wrong->err(), "tarvex-cli: help: unknown subcommand: bogus\n"
                            "Try 'tarvex-cli --help'.\n");
}

TEST_F(CliProgram, portsListsTheTenComNamesWithTheirDevicesAndWhy) {
    map_port("COM3", pty.path());
    const std::unique_ptr<CliChild> json = start({"ports", "--json"});
    ASSERT_TRUE(json->started());
    ASSERT_EQ(json->wait(kEndDeadline).exit_code, 0) << json->err();
    const std::vector<std::string> lines = lines_of(json->out());
    // All ten names are listed though only COM3 is mapped here; the line for COMn has index n - 1.
    ASSERT_EQ(lines.size(), 10u) << json->out();
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with("{\"port\":\"COM" + std::to_string(i + 1) + "\",\"device\":"))
            << lines[i];
    // "node" equals "device" since the mapping names the terminal directly and not through a link.
    // A pseudo-terminal has no USB data, so the last four fields are null, and these are the four
    // "-" columns in the table.
    EXPECT_EQ(lines[2], "{\"port\":\"COM3\",\"device\":\"" + pty.path() +
                            "\",\"from\":\"setting\",\"exists\":true,\"node\":\"" + pty.path() +
                            "\",\"by_id\":null,\"maker\":null,\"product\":null,\"serial\":null}");

    const std::unique_ptr<CliChild> table = start({"ports"});
    ASSERT_TRUE(table->started());
    ASSERT_EQ(table->wait(kEndDeadline).exit_code, 0) << table->err();
    const std::vector<std::string> rows = lines_of(table->out());
    // The heading and ten ports, which puts COM3 at index 3 here, while in JSON it is at 2.
    ASSERT_EQ(rows.size(), 11u) << table->out();
    EXPECT_TRUE(rows[0].starts_with("PORT   DEVICE")) << rows[0];
    const std::regex com3("^COM3 +" + pty.path() + " +setting +yes +- +- +- +-$");
    EXPECT_TRUE(std::regex_match(rows[3], com3)) << rows[3];
}

// The frame written to `reader` up to its ";", and its number.
std::pair<std::string, std::string> read_frame(test::PtyPair& reader) {
    std::string frame;
    // One byte at a time, so nothing after the ";" is taken from the terminal. When 10 s pass
    // without a byte, what has come so far is returned and the caller's comparison shows it.
    while (!frame.ends_with(";")) {
        const std::string got = reader.read(1, 10s);
        if (got.empty())
            break;
        frame += got;
    }
    // In the frame below the start byte is 0, ":" is 1 and the blank is 10, so the number is the 8
    // characters from 2 on. It is read from the frame, not assumed, as the tests that use this
    // answer with whatever number the program chose.
    const std::size_t space = frame.find(' ');
    // "\x01:00000001 M_AUTO 10;"
    return {frame, frame.size() > 2 && space != std::string::npos ? frame.substr(2, space - 2)
                                                                   : std::string()};
}

TEST_F(CliProgram, listenReconnectWaitsForTheDeviceAndStartsItAgain) {
    // The device by a name of its own, as under /dev/serial/by-id; the
    // reader is unplugged (its master closed) and another comes under the
    // same name.
    const fs::path name = config.path() / "reader";
    auto point_name_at = [&](const std::string& target) {
        const fs::path fresh = config.path() / "reader.new";
        // The new link is made under another name and renamed over the old one, because a link
        // cannot be created where one exists, and removing it first would leave a moment with no
        // device.
        fs::create_symlink(target, fresh);
        fs::rename(fresh, name); // at once, as udev does
    };
    // Our own descriptor on each terminal until it is unplugged: the master
    // reads nothing but a hang-up while no one has the terminal open.
    auto plug_in = [&](std::unique_ptr<test::PtyPair>& pty, int& holder) {
        pty = std::make_unique<test::PtyPair>();
        // An ASSERT in this lambda leaves only the lambda. If plugging in fails, the test goes on
        // and fails at the frame it then reads.
        ASSERT_TRUE(pty->ok());
        // Not inherited by the program: its copy would keep the reader in.
        ASSERT_EQ(::fcntl(pty->master(), F_SETFD, FD_CLOEXEC), 0);
        holder = ::open(pty->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        point_name_at(pty->path());
    };
    std::unique_ptr<test::PtyPair> first;
    int first_holder = -1;
    plug_in(first, first_holder);
    // The second round starts on the terminal that the first one plugged in, so both forms of
    // output go through a full loss and return.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "plain");
        std::vector<std::string> args = {"listen", "--reconnect", "-p", name.string(), "--start",
                                         "M_AUTO 10"};
        if (json)
            args.push_back("--json");
        const std::unique_ptr<CliChild> child = start(args);
        ASSERT_TRUE(child->started());
        auto [frame, number] = read_frame(*first);
        ASSERT_EQ(frame, "\x01:" + number + " M_AUTO 10;");
        ASSERT_TRUE(first->write("\r\n:" + number + " OK M_AUTO 10;\r\n:" + number +
                                 " REC_ID 1 UE004000089025CC1 0001;"));
        // The tag line shows that the stream was running before the device is taken away.
        ASSERT_TRUE(child->wait_output("REC_ID 1 ", 10s)) << child->err();

        // Unplugged: udev takes the name away first, so the name never leads
        // to a terminal number another program may get next.
        fs::remove(name);
        ::close(first_holder);
        first->close_master();
        // Waits until the program has noticed the loss and says so. Plugging the second reader in
        // earlier could give the name back before the program had looked for it, and the three
        // messages below would not be certain.
        ASSERT_TRUE(child->wait_error("waiting for " + name.string() + " to return\n", 10s))
            << child->err();
        std::unique_ptr<test::PtyPair> second;
        int second_holder = -1;
        plug_in(second, second_holder);
        // Assigns to the names bound above. The number after the return may differ from the first,
        // so the reply must use the one just read.
        std::tie(frame, number) = read_frame(*second);
        ASSERT_EQ(frame, "\x01:" + number + " M_AUTO 10;") << "the start command again\n" << child->err();
        ASSERT_TRUE(second->write("\r\n:" + number + " OK M_AUTO 10;\r\n:" + number +
                                  " REC_ID 2 UE004000065000001 0002;"));
        ASSERT_TRUE(child->wait_output("REC_ID 2 ", 10s)) << child->err();
        ::kill(child->pid(), SIGTERM);
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0) << child->err();
        const std::vector<std::string> err = lines_of(child->err());
        // Exactly three messages in this order: lost, waiting, back. A program that told of each
        // attempt to open the device would give more.
        ASSERT_EQ(err.size(), 3u) << child->err();
        EXPECT_EQ(err[0], "tarvex-cli: lost " + name.string() + ": " + name.string() +
                              " went away (unplugged or failed).");
        EXPECT_EQ(err[1], "tarvex-cli: waiting for " + name.string() + " to return");
        EXPECT_EQ(err[2], "tarvex-cli: " + name.string() + " is back: " + name.string() +
                              " open again");
        if (json) {
            for (const char* event : {R"("event":"lost"})", R"("event":"waiting"})",
                                      R"("event":"back"})"})
                EXPECT_NE(child->out().find(event), std::string::npos) << event;
        } else {
            // The reply's line is followed directly by one that begins with ":", so the plain
            // output has no notice of the connection between them; those go to standard error.
            EXPECT_NE(child->out().find("OK M_AUTO 10;\n:"), std::string::npos) << child->out();
        }
        // Keeps the second reader, with its holder, for the next round. The link already points at
        // it, so nothing has to be plugged in again.
        first = std::move(second);
        first_holder = second_holder;
    }
    ::close(first_holder);
}

} // namespace
} // namespace tarvex
