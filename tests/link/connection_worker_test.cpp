#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "link/connection_worker.h"
#include "link/serial_port.h"
#include "tests/link/fake_window.h"
#include "tests/support/pty_pair.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::FakeWindow;
using test::PtyPair;

// The reader is the master side of a pty; COM1 maps to its slave.
class Worker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    void TearDown() override { stop(); }

    std::unique_ptr<TARMCOM> make(const std::string& port = "COM1",
                                  TermiosAccess* termios = nullptr,
                                  std::chrono::milliseconds gather = TARMCOM::kGatherTime,
                                  std::chrono::milliseconds stream_gather = TARMCOM::kStreamGatherTime,
                                  std::chrono::milliseconds stream_gap = EventQueue::kStreamGap) {
        return std::make_unique<TARMCOM>(
            window.mailbox, window, window.connect(), port,
            [this](const std::string& name) {
                return name == "COM1" ? pty.path() : "/dev/tarvex-absent-" + name;
            },
            termios, gather, stream_gather, stream_gap);
    }

    // Connects and waits for the open line.
    void connect(std::chrono::milliseconds gather = TARMCOM::kGatherTime,
                 std::chrono::milliseconds stream_gather = TARMCOM::kStreamGatherTime,
                 std::chrono::milliseconds stream_gap = EventQueue::kStreamGap) {
        window.clear(Log::Info); // forget the previous connection's lines
        worker = make("COM1", nullptr, gather, stream_gather, stream_gap);
        worker->start();
        ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.log(Log::Info).size() >= 2; }));
        ASSERT_NE(window.log(Log::Info)[1].find("ARM Open"), std::string::npos);
    }

    void stop() {
        if (!worker)
            return;
        window.disconnect();
        worker->wait();
        worker.reset();
    }

    bool finished(std::chrono::milliseconds timeout = 2s) {
        return window.wait_for([this](const FakeWindow&) { return worker->finished(); }, timeout);
    }

    // What the peer receives, read for as many bytes as `expected` holds.
    std::string at_peer(const std::string& expected) { return pty.read(expected.size(), 2s); }

    std::vector<std::string> info() const { return window.log(Log::Info); }

    PtyPair pty;
    FakeWindow window;
    std::unique_ptr<TARMCOM> worker;
};

// "[HH:MM:SS]" + message: the C locale's time of day, no space after "]".
::testing::AssertionResult isStatusLine(const std::string& line, const std::string& message) {
    const std::string shape = "[99:99:99]";
    bool stamped = line.size() >= shape.size();
    for (std::size_t i = 0; stamped && i < shape.size(); ++i)
        stamped = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i];
    if (!stamped)
        return ::testing::AssertionFailure() << "no time stamp: " << line;
    if (line.substr(shape.size()) != message)
        return ::testing::AssertionFailure() << "message of '" << line << "' is not " << message;
    return ::testing::AssertionSuccess();
}

TEST_F(Worker, goodStartLogsStartAndOpenThenStopWhenNoLongerWanted) {
    connect();
    const auto lines = info();
    EXPECT_TRUE(isStatusLine(lines[0], "arm port service start.."));
    EXPECT_TRUE(isStatusLine(lines[1], "ARM Open COM1: baud=115200 parity=N data=8 stop=2"));
    window.disconnect();
    // The worker wakes on the mailbox, not on a pass of its own.
    ASSERT_TRUE(finished(1s));
    ASSERT_EQ(info().size(), 3u);
    EXPECT_TRUE(isStatusLine(info()[2], "arm port service stop"));
    EXPECT_EQ(window.ended(), 1);
    // The port is released.
    SerialPort again;
    EXPECT_EQ(again.open(pty.path()), 0);
}

TEST_F(Worker, failedOpenMakesOnePassAndReportsThePort) {
    worker = make("COM7");
    worker->start();
    ASSERT_TRUE(finished(1s));
    const auto lines = info();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(isStatusLine(lines[0], "arm port service start.."));
    EXPECT_TRUE(isStatusLine(lines[1], "ARM Error COM7"));
    EXPECT_TRUE(isStatusLine(lines[2], "arm port service stop"));
    EXPECT_EQ(window.failed_error(), ENOENT);
    EXPECT_EQ(window.failed_connection(), window.connection());
}

TEST_F(Worker, failedOpenTakesAPendingRequestButLogsNothingAsSent) {
    window.request_send("VERSION");
    worker = make("COM7");
    worker->start();
    ASSERT_TRUE(finished(1s));
    EXPECT_TRUE(window.log(Log::Send).empty());
    EXPECT_TRUE(window.send_taken());
    EXPECT_FALSE(window.mailbox.pending());
}

TEST_F(Worker, framesAreByteExactAndNumberedFromOneOnEveryConnection) {
    window.request_send("VERSION"); // made before connecting: goes out first
    connect();
    EXPECT_EQ(at_peer("\x01:00000001 VERSION;"), "\x01:00000001 VERSION;");
    window.request_send("GET_CONTROL_UID ");
    EXPECT_EQ(at_peer("\x01:00000002 GET_CONTROL_UID ;"), "\x01:00000002 GET_CONTROL_UID ;");
    EXPECT_TRUE(window.wait_for([](const FakeWindow& w) { return w.send_taken(); }));
    EXPECT_EQ(window.log(Log::Send),
              (std::vector<std::string>{":00000001 VERSION;", ":00000002 GET_CONTROL_UID ;"}));

    stop();
    connect();
    EXPECT_TRUE(window.log(Log::Send).empty()) << "logs are cleared on every connection";
    window.request_send("VERSION");
    EXPECT_EQ(at_peer("\x01:00000001 VERSION;"), "\x01:00000001 VERSION;");
}

TEST_F(Worker, requestsMadeBeforeAPassCoalesceIntoOneFrame) {
    window.request_send("FIRST");
    window.request_send("SECOND");
    connect();
    EXPECT_EQ(pty.read(100, 300ms), "\x01:00000001 SECOND;");
}

TEST_F(Worker, writeEnableCodeGoesOutWholeButIsMaskedInTheLog) {
    connect();
    window.request_send("ARM_WR_EN 381 ");
    EXPECT_EQ(at_peer("\x01:00000001 ARM_WR_EN 381 ;"), "\x01:00000001 ARM_WR_EN 381 ;");
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.send_taken(); }));
    EXPECT_EQ(window.log(Log::Send), std::vector<std::string>{":00000001 ARM_WR_EN *** ;"});
}

struct RefusedCase {
    const char* name;
    std::string bytes;
    char32_t refused;
    const char* message;
};

class WorkerRefuses : public Worker, public ::testing::WithParamInterface<RefusedCase> {};

// Nothing reaches the reader, no number is used, and the next command goes
// out as the first.
TEST_P(WorkerRefuses, commandWithoutWritingOrNumbering) {
    connect();
    window.request_send(GetParam().bytes, GetParam().refused);
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.send_taken(); }));
    ASSERT_EQ(info().size(), 3u);
    EXPECT_TRUE(isStatusLine(info()[2], GetParam().message));
    EXPECT_TRUE(window.log(Log::Send).empty());
    EXPECT_EQ(pty.read(1, 100ms), "");
    window.request_send("VERSION");
    EXPECT_EQ(at_peer("\x01:00000001 VERSION;"), "\x01:00000001 VERSION;");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerRefuses,
    ::testing::Values(
        RefusedCase{"tooLong", std::string(9990, 'A'), 0, "ARM Error command too long 9990"},
        // "Ё" would go out as 0x01 (a frame start), "Ļ" as ";" (a frame end).
        RefusedCase{"cyrillicIo", "VERSION ", U'\u0401', "ARM Error command character U+0401"},
        RefusedCase{"latvianL", "VERSION ", U'\u013B', "ARM Error command character U+013B"},
        RefusedCase{"beyondTheBasicPlane", "X", U'\U0001F600',
                    "ARM Error command character U+1F600"},
        // A ";" or a control byte would put a second frame on the line.
        RefusedCase{"smuggledSecondFrame", "VERSION;\x01:00000099 ARM_WR_EN 381", 0,
                    "ARM Error command character U+003B"},
        RefusedCase{"frameStartByte", "VERSION\x01", 0, "ARM Error command character U+0001"},
        RefusedCase{"leadingTab", "\tVERSION", 0, "ARM Error command character U+0009"},
        RefusedCase{"nulByte", std::string("VER\0SION", 8), 0, "ARM Error command character U+0000"},
        RefusedCase{"lineFeed", "VERSION\n", 0, "ARM Error command character U+000A"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EchoCase {
    const char* name;
    std::string reply;
    std::string shown;
};

class WorkerEcho : public Worker, public ::testing::WithParamInterface<EchoCase> {};

// A reader that echoes the command puts the code in the received line: the
// log gets it masked as a sent frame is.
TEST_P(WorkerEcho, receivedLineHasTheWriteEnableCodeMasked) {
    connect();
    ASSERT_TRUE(pty.write("\r\n" + GetParam().reply));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 1; }));
    EXPECT_EQ(window.log(Log::Rec), std::vector<std::string>{GetParam().shown});
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WorkerEcho,
    ::testing::Values(
        EchoCase{"echoedCommand", ":00000001 ARM_WR_EN 381;", ":00000001 ARM_WR_EN ***;"},
        EchoCase{"refusalNamingTheCommand", ":00000001 ERROR UNKNOWN_COMMAND ARM_WR_EN=381;",
                 ":00000001 ERROR UNKNOWN_COMMAND ARM_WR_EN=***;"},
        EchoCase{"colonSpelling", "ARM_WR_EN:381;", "ARM_WR_EN:***;"},
        EchoCase{"otherReplyUnchanged", ":00000001 OK ARM_WR_EN;", ":00000001 OK ARM_WR_EN;"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line longer than the bound goes on in pieces of kMaxLine bytes, each
// said to be cut (its last, with the ";", too); the next line is whole.
TEST_F(Worker, overlongLineIsHandedOnInCutPiecesAndTheNextLineIsWhole) {
    connect();
    const std::size_t max = ReplyAssembler::kMaxLine;
    const std::string line = ":00000001 X " + std::string(2 * max, 'A') + ";";
    ASSERT_TRUE(pty.write("\r\n" + line + "\r\n:00000002 OK;"));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 4; }, 20s))
        << "got " << window.rec_total();
    const auto rec = window.log(Log::Rec);
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0], line.substr(0, max));
    EXPECT_EQ(rec[1], line.substr(max, max));
    EXPECT_EQ(rec[2], line.substr(2 * max));
    EXPECT_EQ(rec[3], ":00000002 OK;");
    EXPECT_EQ(window.rec_cut(), (std::vector<bool>{true, true, true, false}));
}

TEST_F(Worker, nineDigitNumberLeavesOneCharacterLessForTheCommand) {
    worker = make();
    worker->NumCommand = 99999999; // the next frame carries 100000000
    worker->start();
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.log(Log::Info).size() >= 2; }));

    window.request_send(std::string(kMaxCommandLength, 'A'));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.send_taken(); }));
    ASSERT_EQ(info().size(), 3u);
    EXPECT_TRUE(isStatusLine(info()[2], "ARM Error command too long 9989"));
    EXPECT_TRUE(window.log(Log::Send).empty());
    EXPECT_EQ(pty.read(1, 100ms), "");

    // One character less fits the buffer exactly, under the unused number.
    const std::string frame = "\x01:100000000 " + std::string(kMaxCommandLength - 1, 'A') + ";";
    ASSERT_EQ(frame.size(), kFrameBufferSize);
    window.request_send(std::string(kMaxCommandLength - 1, 'A'));
    EXPECT_EQ(at_peer(frame), frame);
}

TEST_F(Worker, replyArrivingTenBytesAtATimeFormsOneLineAndSetsTheUid) {
    connect();
    const std::string reply = "\r\n:00000005 REC_ID 1 UE0040000C2656D01;";
    for (std::size_t i = 0; i < reply.size(); i += 10) {
        ASSERT_TRUE(pty.write(reply.substr(i, 10)));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return !w.log(Log::Rec).empty(); }));
    EXPECT_EQ(window.log(Log::Rec), std::vector<std::string>{":00000005 REC_ID 1 UE0040000C2656D01;"});
    EXPECT_EQ(window.uid(), "E0 04 00 00 C2 65 6D 01");
}

std::string numbered(int i) {
    char line[64];
    std::snprintf(line, sizeof line, ":%08d REC_ID %d UE0040000%08X;", i, i, i);
    return line;
}

TEST_F(Worker, burstOfFiftyKilobytesArrivesWholeAndInOrder) {
    connect();
    std::string burst;
    int lines = 0;
    while (burst.size() < 50 * 1024)
        burst += "\r\n" + numbered(lines++);
    ASSERT_TRUE(pty.write(burst));
    ASSERT_TRUE(window.wait_for(
        [lines](const FakeWindow& w) { return w.rec_total() == static_cast<std::size_t>(lines); },
        10s))
        << "got " << window.rec_total() << " of " << lines;
    const auto rec = window.log(Log::Rec);
    for (int i = 0; i < lines; ++i)
        ASSERT_EQ(rec[static_cast<std::size_t>(i)], numbered(i));
}

// The reader streams numbered lines in pieces of `chunk` bytes (0: whole
// lines) while commands go out: every line arrives whole and in order, and
// every command reaches the reader.
class WorkerDuringAStream : public Worker, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WorkerDuringAStream, commandsLoseAndGarbleNoReplyLine) {
    connect();
    const std::size_t chunk = GetParam();
    constexpr int kLines = 400;
    constexpr int kCommands = 40;
    std::thread reader([&] {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "\r\n" + numbered(i);
            const std::size_t piece = chunk == 0 ? line.size() : chunk;
            for (std::size_t at = 0; at < line.size(); at += piece) {
                if (!pty.write(line.substr(at, piece)))
                    return;
                // As an adapter hands them on: a piece at a time.
                std::this_thread::sleep_for(chunk == 0 ? 1ms : 50us);
            }
        }
    });
    std::string frames;
    for (int c = 1; c <= kCommands; ++c) {
        // Spread over the stream: one command every ten lines received.
        ASSERT_TRUE(window.wait_for([c](const FakeWindow& w) { return w.rec_total() >= 10u * c; }));
        window.request_send("INVENTORY_STOP");
        char expected[32];
        std::snprintf(expected, sizeof expected, "\x01:%08d INVENTORY_STOP;", c);
        frames += at_peer(expected);
        ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.send_taken(); }));
    }
    reader.join();
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() >= kLines; }, 10s))
        << "got " << window.rec_total() << " of " << kLines;
    const auto rec = window.log(Log::Rec);
    ASSERT_EQ(rec.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(rec[static_cast<std::size_t>(i)], numbered(i)) << "line " << i;
    std::string expected_frames;
    for (int c = 1; c <= kCommands; ++c) {
        char f[32];
        std::snprintf(f, sizeof f, "\x01:%08d INVENTORY_STOP;", c);
        expected_frames += f;
    }
    EXPECT_EQ(frames, expected_frames);
}

INSTANTIATE_TEST_SUITE_P(ReaderPieces, WorkerDuringAStream, ::testing::Values(1, 8, 0),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("wholeLines")
                                                    : std::to_string(info.param) + "Bytes";
                         });

// Gathering. These workers gather for far longer than the real one, so that
// what happens during a gather shows however slowly the machine runs.
constexpr auto kLongGather = 3s;

// A whole line and the start of the next: the worker reads it, hands on the
// line and gathers.
bool start_a_gather(PtyPair& pty, FakeWindow& window) {
    return pty.write("\r\n:00000001 REC_ID 1 UE0040000C2656D01;\r\n:000") &&
           window.wait_for([](const FakeWindow& w) { return w.rec_total() == 1; });
}

TEST_F(Worker, commandPostedDuringAGatherGoesOutAtOnce) {
    connect(kLongGather);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_a_gather(pty, window));
    window.request_send("VERSION");
    EXPECT_EQ(pty.read(20, kLongGather - 1s), "\x01:00000001 VERSION;");
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLongGather)
        << "the frame waited for the gather to end";
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.send_taken(); }));
}

TEST_F(Worker, stopDuringAGatherEndsTheWorkerAtOnce) {
    connect(kLongGather);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_a_gather(pty, window));
    worker->request_stop();
    EXPECT_TRUE(finished(kLongGather - 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLongGather)
        << "the stop waited for the gather to end";
    EXPECT_TRUE(isStatusLine(info().back(), "arm port service stop"));
}

TEST_F(Worker, lineArrivingInPiecesIsHandedOnWholeWithinOneGather) {
    constexpr auto gather = 300ms;
    connect(gather);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_a_gather(pty, window));
    // The rest of the second line, in pieces as an adapter hands them on.
    for (const char* piece : {"00002 REC_ID", " 2 UE00400", "00C2656D02;"}) {
        ASSERT_TRUE(pty.write(piece));
        std::this_thread::sleep_for(20ms);
    }
    // Held at most one gather after its last piece (and some slack for a
    // slow machine), not until more bytes come.
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 2; },
                                gather + 2s));
    // The pieces were gathered: the first read that could take them was one
    // gather after the read of the first line.
    EXPECT_GE(std::chrono::steady_clock::now() - began, gather);
    EXPECT_EQ(window.log(Log::Rec),
              (std::vector<std::string>{":00000001 REC_ID 1 UE0040000C2656D01;",
                                        ":00000002 REC_ID 2 UE0040000C2656D02;"}));
    EXPECT_EQ(window.uid(), "E0 04 00 00 C2 65 6D 02");
}

// The stream gather, scaled up like the gathers above: 100 ms, 1.5 s while
// lines stream, a stream gap of 2 s.
constexpr auto kScaledGather = 100ms;
constexpr auto kScaledStreamGather = 1500ms;
constexpr auto kScaledStreamGap = 2s;

TEST_F(Worker, lineSoonAfterTheLastIsGatheredForTheStreamGather) {
    connect(kScaledGather, kScaledStreamGather, kScaledStreamGap);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(pty.write("\r\n:00000001 REC_ID 1 UE0040000C2656D01;\r\n"));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 1; }));
    ASSERT_TRUE(pty.write(":00000002 REC_ID 2 UE0040000C2656D02;\r\n"));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 2; },
                                kScaledStreamGather + 2s));
    // The first line's read started the stream gather: the second line
    // waited for its end, not for the ordinary gather's.
    EXPECT_GE(std::chrono::steady_clock::now() - began, kScaledStreamGather);
}

TEST_F(Worker, lineAfterAPauseInTheStreamWaitsOnlyTheOrdinaryGather) {
    connect(kScaledGather, kScaledStreamGather, kScaledStreamGap);
    ASSERT_TRUE(pty.write("\r\n:00000001 REC_ID 1 UE0040000C2656D01;\r\n"));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 1; }));
    // The pause (the stimulus, nothing is waited for): the next line comes
    // a stream gap or more after the first.
    std::this_thread::sleep_for(kScaledStreamGap);
    const auto began = std::chrono::steady_clock::now();
    // In two pieces: the first read starts a gather, the second ends the line.
    ASSERT_TRUE(pty.write(":00000002 REC_ID"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(pty.write(" 2 UE0040000C2656D02;\r\n"));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 2; },
                                kScaledStreamGather + 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, kScaledStreamGather)
        << "a line after a pause waited for the stream gather";
    EXPECT_EQ(window.log(Log::Rec).back(), ":00000002 REC_ID 2 UE0040000C2656D02;");
}

TEST_F(Worker, vanishedDeviceEndsTheConnectionLikeAFailedOpen) {
    connect();
    ASSERT_TRUE(pty.write("\r\n:1 A;"));
    ASSERT_TRUE(window.wait_for([](const FakeWindow& w) { return w.rec_total() == 1; }));
    pty.close_master();
    ASSERT_TRUE(finished());
    const auto lines = info();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isStatusLine(lines[2], "ARM Error COM1"));
    EXPECT_TRUE(isStatusLine(lines[3], "arm port service stop"));
    EXPECT_EQ(window.failed_error(), EIO);
}

TEST_F(Worker, stopRequestEndsTheWorkerEvenWhileTheConnectionIsWanted) {
    connect();
    worker->request_stop();
    worker->wait();
    EXPECT_TRUE(worker->finished());
    EXPECT_TRUE(isStatusLine(info().back(), "arm port service stop"));
}

TEST_F(Worker, successorOpensThePortAfterThePredecessorHasClosedIt) {
    connect();
    window.clear(Log::Info); // so that the open line below is the second worker's
    auto second = make();    // a new connection: the first one is no longer wanted
    second->start(std::move(worker));
    ASSERT_TRUE(window.wait_for(
        [](const FakeWindow& w) {
            const auto info = w.log(Log::Info);
            return info.size() >= 2 && info[1].find("ARM Open") != std::string::npos;
        },
        2s));
    window.disconnect();
    second->wait();
    EXPECT_EQ(window.failed_error(), 0) << "the successor's open must not have failed";
}

} // namespace
} // namespace tarvex
