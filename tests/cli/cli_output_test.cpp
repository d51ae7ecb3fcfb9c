// tarvex-cli as a child process against a pty playing the reader: whose
// reply a line is, a reader's refusal, and what becomes of the output when
// its reader stalls, goes away or cannot take it, or when the bytes are bad.

#include "tests/cli/cli_child.h"
#include "tests/cli/temp_dir.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cli/script.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::CliChild;
using test::CliEnding;
using test::TempDir;

// A program's end on a busy machine, with room to spare.
constexpr auto kEndDeadline = 20s;

// "\r\n" + a REC_ID line numbered `number` for tag `n`.
std::string rec_line(const std::string& number, unsigned n) {
    char uid[17];
    std::snprintf(uid, sizeof uid, "E0040000%08X", n);
    return "\r\n:" + number + " REC_ID " + std::to_string(n) + " U" + uid + " 0001;";
}

// True when `text` is well-formed UTF-8.
bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                 : c >= 0xF0 && c <= 0xF4     ? 4
                                                              : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

std::vector<std::string> journal_lines(const fs::path& state) {
    std::vector<std::string> lines;
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(state / "tarvex" / "journal", error))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// A value in kB from /proc/PID/status ("VmHWM"); -1 when not there.
long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

class CliOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // Our own descriptor on the terminal: the master sees no hang-up
        // while the program has it closed.
        slave = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
    }
    void TearDown() override {
        if (slave >= 0)
            ::close(slave);
    }

    // The program with its own settings and journal folders; `numbered`:
    // its first command is numbered 1 (else as it draws it). `stdout_fd`
    // stands in for the pipe the output is gathered from.
    std::unique_ptr<CliChild> start(const std::vector<std::string>& args,
                                    const std::string& input = {}, bool numbered = true,
                                    int stdout_fd = -1) {
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path().string(),
                                        "XDG_STATE_HOME=" + state.path().string(), "TZ=UTC",
                                        "LC_ALL=C"};
        env.push_back(numbered ? "TARVEX_FIRST_NUMBER=1" : "TARVEX_FIRST_NUMBER=");
        std::vector<std::string> all = {"-p", pty.path()};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<CliChild>(TARVEX_CLI, all, env, input, -1, stdout_fd);
    }

    // The next frame on the wire, without its start byte ("" when none
    // comes within `timeout`).
    std::string next_frame(std::chrono::milliseconds timeout = 10s) {
        std::string frame;
        while (frame.empty() || frame.back() != ';') {
            const std::string b = pty.read(1, timeout);
            if (b.empty())
                return "";
            if (frame.empty() && b == "\x01")
                continue;
            frame += b;
        }
        return frame;
    }

    std::string wire_for(std::chrono::milliseconds wait) { return pty.read(1 << 20, wait); }

    test::PtyPair pty;
    TempDir config;
    TempDir state;
    int slave = -1;
};

// A reader still streaming lines numbered by an earlier run's command: its
// lines are printed, but none of them is taken for this run's reply.
TEST_F(CliOutput, aLineNumberedByAnEarlierRunIsNoReply) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        bool answered; // the reader answers the frame's own number after the stream
        int exit_code;
    };
    const std::vector<Row> rows = {
        {"the reply with this run's number ends it", {"send", "VERSION"}, true, 0},
        {"a stream alone is no reply", {"-t", "0.5", "send", "VERSION"}, false, 3},
        {"the same for a script", {"-t", "0.5", "run", "-"}, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<CliChild> child = start(row.args, "VERSION\n", false);
        ASSERT_TRUE(child->started());
        const std::string frame = next_frame();
        ASSERT_TRUE(frame.ends_with(" VERSION;")) << frame;
        const std::string number = frame.substr(1, frame.find(' ') - 1);
        EXPECT_NE(number, "00000001");
        // The earlier run's stream goes on, then (maybe) the reply.
        std::string lines;
        for (unsigned i = 1; i <= 3; ++i)
            lines += rec_line("00000001", i);
        if (row.answered)
            lines += "\r\n:" + number + " VERSION SIM-1.0;";
        ASSERT_TRUE(pty.write(lines));
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, row.exit_code) << child->err();
        EXPECT_NE(child->out().find(":00000001 REC_ID 3 "), std::string::npos) << child->out();
    }
}

TEST_F(CliOutput, eachRunDrawsItsOwnFirstNumber) {
    std::vector<std::string> numbers;
    for (int run = 0; run < 2; ++run) {
        const std::unique_ptr<CliChild> child = start({"send", "VERSION"}, {}, false);
        ASSERT_TRUE(child->started());
        const std::string frame = next_frame();
        ASSERT_FALSE(frame.empty());
        numbers.push_back(frame.substr(1, frame.find(' ') - 1));
        ASSERT_TRUE(pty.write("\r\n:" + numbers.back() + " VERSION SIM-1.0;"));
        EXPECT_EQ(child->wait(kEndDeadline).exit_code, 0) << child->err();
        EXPECT_EQ(numbers.back().size(), 8u) << numbers.back();
    }
    EXPECT_NE(numbers[0], numbers[1]);
}

TEST_F(CliOutput, aRefusedCommandEndsWithFiveAndIsNamed) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        // The frames and the reader's answer to each, in turn.
        std::vector<std::pair<std::string, std::string>> exchanges;
        int exit_code;
        std::string err; // what standard error holds
        std::string out_has = {};
    };
    const std::vector<Row> rows = {
        {"send", {"send", "VERSION"}, "",
         {{":00000001 VERSION;", ":00000001 ERROR UNKNOWN_COMMAND;"}}, 5,
         "tarvex-cli: VERSION refused: :00000001 ERROR UNKNOWN_COMMAND;\n"},
        {"send stops at the refusal", {"send", "NO_SUCH_CMD", "VERSION"}, "",
         {{":00000001 NO_SUCH_CMD;", ":00000001 ERROR UNKNOWN_COMMAND NO_SUCH_CMD;"}}, 5,
         "tarvex-cli: NO_SUCH_CMD refused: :00000001 ERROR UNKNOWN_COMMAND NO_SUCH_CMD;\n"},
        {"ERROR later in the reply is no refusal", {"send", "VERSION"}, "",
         {{":00000001 VERSION;", ":00000001 VERSION ERROR;"}}, 0, ""},
        {"the start of inventory", {"inventory", "--start", "M_AUTO 99999999"}, "",
         {{":00000001 M_AUTO 99999999;", ":00000001 ERROR BAD_PARAMETER;"}}, 5,
         "tarvex-cli: M_AUTO 99999999 refused: :00000001 ERROR BAD_PARAMETER;\n"},
        {"the stop of inventory", {"inventory", "-d", "0.2", "--stop", "HALT"}, "",
         {{":00000001 M_AUTO 100;", ":00000001 OK M_AUTO 100;"},
          {":00000002 HALT;", ":00000002 ERROR UNKNOWN_COMMAND;"}},
         5, "tarvex-cli: HALT refused: :00000002 ERROR UNKNOWN_COMMAND;\n", "0 tags, 0 reads\n"},
        {"run stops at the refusal", {"run", "-"}, "VERSION\nGET_TEMPERATURE\n",
         {{":00000001 VERSION;", ":00000001 ERROR BUSY;"}}, 5,
         "tarvex-cli: -:1: VERSION refused: :00000001 ERROR BUSY;\n"},
        {"run goes on when told to, and still ends with five", {"run", "-"},
         "on-error continue\nVERSION\nGET_TEMPERATURE\n",
         {{":00000001 VERSION;", ":00000001 ERROR BUSY;"},
          {":00000002 GET_TEMPERATURE;", ":00000002 TEMPERATURE 25;"}},
         5, "tarvex-cli: -:2: VERSION refused: :00000001 ERROR BUSY;\n",
         ":00000002 TEMPERATURE 25;\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<CliChild> child = start(row.args, row.input);
        ASSERT_TRUE(child->started());
        for (const auto& [frame, reply] : row.exchanges) {
            ASSERT_EQ(next_frame(), frame);
            ASSERT_TRUE(pty.write("\r\n" + reply));
        }
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, row.exit_code);
        EXPECT_EQ(child->err(), row.err);
        EXPECT_NE(child->out().find(row.out_has), std::string::npos) << child->out();
        EXPECT_EQ(wire_for(50ms), "") << "nothing sent after a refusal";
    }
}

// Standard output a pipe that nobody reads: the run still ends at a signal,
// says how many lines it could not print, and its memory stays bounded.
TEST_F(CliOutput, aStalledOutputNeitherHoldsTheRunNorGrowsItsMemory) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::unique_ptr<CliChild> child = start({"--json", "listen"}, {}, true, out[1]);
    ::close(out[1]);
    ASSERT_TRUE(child->started());
    // Three rounds of some 6 MiB of lines each, 25 MiB as JSON: far past
    // the pipe and the queue. Memory taken in the first round (the pipe,
    // the queue, the link's backlog of a flat-out stream) serves the later
    // ones; output kept in full would take 50 MiB more by the third.
    constexpr unsigned kLines = 150000;
    std::vector<long> rss_kb;
    for (int round = 1; round <= 3; ++round) {
        std::string stream;
        for (unsigned i = 1; i <= kLines; ++i)
            stream += rec_line("00000001", i);
        const std::string last = ":00000001 LAST " + std::to_string(round) + ";";
        stream += "\r\n" + last;
        ASSERT_TRUE(pty.write(stream));
        // Every line reaches the journal all the same.
        bool kept = false;
        for (const auto until = std::chrono::steady_clock::now() + kEndDeadline;
             !kept && std::chrono::steady_clock::now() < until;) {
            const std::vector<std::string> journal = journal_lines(state.path());
            kept = std::any_of(journal.begin(), journal.end(),
                               [&](const std::string& l) { return l.ends_with(last); });
            if (!kept)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(kept) << "the journal keeps every line; round " << round;
        rss_kb.push_back(status_kb(child->pid(), "VmRSS"));
        RecordProperty("rss_kb_" + std::to_string(round), static_cast<int>(rss_kb.back()));
    }
    ::kill(child->pid(), SIGTERM);
    const CliEnding e = child->wait(kEndDeadline);
    ::close(out[0]);
    EXPECT_TRUE(e.ended) << "the signal ended the run";
    EXPECT_EQ(e.exit_code, 1);
    ASSERT_NE(child->err().find(" lines not printed: standard output did not take them\n"),
              std::string::npos)
        << child->err();
    EXPECT_GT(rss_kb[0], 0);
    EXPECT_LT(rss_kb[2], rss_kb[0] + 32 * 1024) << "RSS in kB after the third round";
    // Of the 450,003 JSON lines at most the queue's and the pipe's worth
    // (8 MiB, some 60,000 lines) can have been taken: the rest was dropped.
    const std::string& err = child->err();
    ASSERT_EQ(err.rfind("tarvex-cli: ", 0), 0u) << err;
    EXPECT_GT(std::atol(err.c_str() + 12), 300000L) << err;
}

// Standard output a pipe whose reader is gone before anything is printed:
// the run ends with 141 all the same, its stop line in the journal.
TEST_F(CliOutput, anOutputWhoseReaderWentAwayEndsTheRunWhileNothingIsPrinted) {
    const std::vector<std::vector<std::string>> rows = {
        {"listen"},
        {"--json", "listen"},
        {"inventory"},
        {"-t", "60", "send", "VERSION"},
    };
    for (const std::vector<std::string>& args : rows) {
        SCOPED_TRACE(args.back());
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ::close(out[0]);
        const std::unique_ptr<CliChild> child = start(args, {}, true, out[1]);
        ::close(out[1]);
        ASSERT_TRUE(child->started());
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.exit_code, 141) << child->err();
        EXPECT_EQ(child->err(), "");
        const std::vector<std::string> journal = journal_lines(state.path());
        ASSERT_FALSE(journal.empty());
        EXPECT_TRUE(journal.back().ends_with("]arm port service stop")) << journal.back();
        fs::remove_all(state.path() / "tarvex");
        wire_for(50ms);
    }
}

TEST_F(CliOutput, aWriteErrorOtherThanAClosedPipeIsToldAndEndsWithOne) {
    struct Row {
        std::vector<std::string> args;
        bool replies;
    };
    const std::vector<Row> rows = {
        {{"send", "VERSION"}, true},
        {{"--json", "listen", "-d", "0.5"}, false},
        {{"inventory", "-d", "0.2"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const std::unique_ptr<CliChild> child = start(row.args, {}, true, full);
        ::close(full);
        ASSERT_TRUE(child->started());
        if (row.replies) {
            const std::string frame = next_frame();
            ASSERT_FALSE(frame.empty());
            ASSERT_TRUE(pty.write("\r\n:00000001 OK;"));
            if (row.args.front() == "inventory") {
                ASSERT_EQ(next_frame(), ":00000002 M_AUTO 0;");
                ASSERT_TRUE(pty.write("\r\n:00000002 OK;"));
            }
        }
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_NE(child->err().find("tarvex-cli: standard output: No space left on device\n"),
                  std::string::npos)
            << child->err();
    }
}

// A UID of ESC c (a terminal's reset) and a device path that is not UTF-8.
TEST_F(CliOutput, everyOutputFormEscapesControlBytesAndJsonStaysUtf8) {
    const std::string rec = "\r\n:00000001 REC_ID 1 U\x1b" "cE004000089025C 0001;";
    struct Row {
        std::vector<std::string> args;
        std::string shown; // how the UID must appear
    };
    const std::vector<Row> rows = {
        {{"inventory", "-d", "0.3"}, "\\x1Bc E0 04 00 00 89 02 5C"},
        {{"inventory", "-d", "0.3", "--csv"}, "\\x1Bc E0 04 00 00 89 02 5C,1,"},
        {{"inventory", "-d", "0.3", "--json"}, "\"uid\":\"\\u001Bc E0 04 00 00 89 02 5C\""},
        {{"send", "GET_SNGL_UID"}, "REC_ID 1 U\\x1BcE004000089025C 0001;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        const std::unique_ptr<CliChild> child = start(row.args);
        ASSERT_TRUE(child->started());
        if (row.args.front() == "inventory") {
            ASSERT_EQ(next_frame(), ":00000001 M_AUTO 100;");
            ASSERT_TRUE(pty.write("\r\n:00000001 OK M_AUTO 100;" + rec));
            ASSERT_EQ(next_frame(), ":00000002 M_AUTO 0;");
            ASSERT_TRUE(pty.write("\r\n:00000002 OK M_AUTO 0;"));
        } else {
            ASSERT_EQ(next_frame(), ":00000001 GET_SNGL_UID;");
            ASSERT_TRUE(pty.write(rec));
        }
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0) << child->err();
        EXPECT_EQ(child->out().find('\x1b'), std::string::npos) << "no raw ESC";
        EXPECT_NE(child->out().find(row.shown), std::string::npos) << child->out();
        EXPECT_TRUE(is_utf8(child->out()));
    }
}

TEST_F(CliOutput, aDevicePathThatIsNotUtf8GivesValidJson) {
    const fs::path link = config.path() / "reader\xff";
    fs::create_symlink(pty.path(), link);
    const std::unique_ptr<CliChild> child =
        std::make_unique<CliChild>(TARVEX_CLI,
                                   std::vector<std::string>{"--json", "-p", link.string(), "listen",
                                                            "-d", "0.2"},
                                   std::vector<std::string>{"XDG_CONFIG_HOME=" + config.path().string(),
                                                            "XDG_STATE_HOME=" + state.path().string(),
                                                            "LC_ALL=C"});
    ASSERT_TRUE(child->started());
    const CliEnding e = child->wait(kEndDeadline);
    EXPECT_EQ(e.exit_code, 0) << child->err();
    EXPECT_TRUE(is_utf8(child->out())) << child->out();
    EXPECT_NE(child->out().find("reader\\uFFFD"), std::string::npos) << child->out();
}

TEST_F(CliOutput, aLineLongerThanSixtyFourKibIsCutWithItsLengthSaid) {
    const std::string body(100000, 'A');
    const std::string line = ":00000001 " + body + ";"; // 100011 bytes
    struct Row {
        std::vector<std::string> args;
        std::string tail; // what follows the first 65536 bytes of the line
    };
    const std::vector<Row> rows = {
        {{"send", "VERSION"}, " [cut: 100011 bytes]\n"},
        {{"--json", "send", "VERSION"}, "\",\"cut\":true,\"bytes\":100011,\"number\":1}\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        const std::unique_ptr<CliChild> child = start(row.args);
        ASSERT_TRUE(child->started());
        ASSERT_EQ(next_frame(), ":00000001 VERSION;");
        ASSERT_TRUE(pty.write("\r\n" + line));
        const CliEnding e = child->wait(kEndDeadline);
        EXPECT_EQ(e.exit_code, 0) << child->err();
        const std::string printed = line.substr(0, 65536) + row.tail;
        EXPECT_NE(child->out().find(printed), std::string::npos) << child->out().size();
        EXPECT_EQ(child->out().find(body), std::string::npos) << "not the whole line";
    }
}

TEST_F(CliOutput, aScriptLinesIndentationAndCommentAreNotSent) {
    const std::unique_ptr<CliChild> child =
        start({"run", "-"}, "\tVERSION\n  GET_TEMPERATURE  # the board's\nM_AUTO 0 # stop\n");
    ASSERT_TRUE(child->started());
    const std::vector<std::string> frames = {":00000001 VERSION;", ":00000002 GET_TEMPERATURE;",
                                             ":00000003 M_AUTO 0;"};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(next_frame(), frames[i]);
        ASSERT_TRUE(pty.write("\r\n:0000000" + std::to_string(i + 1) + " OK;"));
    }
    EXPECT_EQ(child->wait(kEndDeadline).exit_code, 0) << child->err();
}

TEST(CliScriptDirectives, onErrorTakesStopOrContinue) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"on-error\n", "1: on-error takes stop or continue"},
        {"on-error go\n", "1: on-error takes stop or continue"},
        {"on-error continue now\n", "1: on-error takes stop or continue"},
        {"on-error continue\non-error stop\n", ""},
    };
    for (const auto& [text, error] : rows)
        EXPECT_EQ(cli::parse_script(text).error, error) << text;
    const cli::Script s = cli::parse_script("on-error continue\n");
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_TRUE(s.items[0].continue_on_error);
}

} // namespace
} // namespace tarvex
