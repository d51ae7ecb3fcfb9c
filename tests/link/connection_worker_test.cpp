#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "link/connection_worker.h"
#include "tests/link/fake_view.h"
#include "tests/support/pty_pair.h"
#include "link/serial_port.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::FakeView;
using test::PtyPair;
using Flag = FakeView::Flag;

std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// The reader is the master side of a pty; COM1 maps to its slave.
class Worker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    void TearDown() override { stop(); }

    std::unique_ptr<TARMCOM> make() {
        return std::make_unique<TARMCOM>(view, [this](const std::u16string& name) {
            return name == u"COM1" ? pty.path() : std::string("/dev/tarvex-absent-") + narrow(name);
        });
    }

    // Connects and waits for the open line.
    void connect() {
        view.clear_log(Log::Info); // forget the previous connection's lines
        view.run = Flag::Red;
        worker = make();
        worker->start();
        ASSERT_TRUE(view.wait_for([](const FakeView& v) { return v.log(Log::Info).size() >= 2; }));
        ASSERT_NE(view.log(Log::Info)[1].find(u"ARM Open"), std::u16string::npos);
    }

    void stop() {
        if (!worker)
            return;
        if (view.run == Flag::Red)
            view.run = Flag::Blue;
        worker->wait();
        worker.reset();
    }

    // What the peer receives, read for as many bytes as `expected` holds.
    std::string at_peer(const std::string& expected) { return pty.read(expected.size(), 2s); }

    std::vector<std::string> info() const {
        std::vector<std::string> out;
        for (const auto& line : view.log(Log::Info))
            out.push_back(narrow(line));
        return out;
    }

    PtyPair pty;
    FakeView view;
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

TEST_F(Worker, goodStartLogsStartAndOpenThenStopOnBlue) {
    connect();
    const auto lines = info();
    EXPECT_TRUE(isStatusLine(lines[0], "arm port service start.."));
    EXPECT_TRUE(isStatusLine(lines[1], "ARM Open COM1: baud=115200 parity=N data=8 stop=2"));
    const auto blue = std::chrono::steady_clock::now();
    view.run = Flag::Blue;
    ASSERT_TRUE(view.wait_for([this](const FakeView&) { return worker->finished(); }, 1s));
    // One pass is some 31 ms; leave room for a loaded machine under sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - blue, 500ms) << "more than one pass to stop";
    ASSERT_EQ(info().size(), 3u);
    EXPECT_TRUE(isStatusLine(info()[2], "arm port service stop"));
    // The port is released.
    SerialPort again;
    EXPECT_EQ(again.open(pty.path()), 0);
}

TEST_F(Worker, failedOpenMakesOnePassAndTurnsTheRunFlagBlack) {
    view.set_port(u"COM7");
    view.run = Flag::Red;
    worker = make();
    worker->start();
    ASSERT_TRUE(view.wait_for([this](const FakeView&) { return worker->finished(); }, 1s));
    const auto lines = info();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(isStatusLine(lines[0], "arm port service start.."));
    EXPECT_TRUE(isStatusLine(lines[1], "ARM Error COM7"));
    EXPECT_TRUE(isStatusLine(lines[2], "arm port service stop"));
    EXPECT_EQ(view.run.load(), Flag::Black);
    EXPECT_EQ(view.failed_error(), ENOENT);
}

TEST_F(Worker, failedOpenStillTakesAPendingRequest) {
    view.set_port(u"COM7");
    view.request_send(u"VERSION");
    view.run = Flag::Red;
    worker = make();
    worker->start();
    ASSERT_TRUE(view.wait_for([this](const FakeView&) { return worker->finished(); }, 1s));
    EXPECT_EQ(view.log(Log::Send), std::vector<std::u16string>{u":00000001 VERSION;"});
    EXPECT_EQ(view.send.load(), Flag::Black);
}

TEST_F(Worker, framesAreByteExactAndNumberedFromOneOnEveryConnection) {
    view.request_send(u"VERSION"); // made before connecting: goes out first
    connect();
    EXPECT_EQ(at_peer("\x01:00000001 VERSION;"), "\x01:00000001 VERSION;");
    view.request_send(u"GET_CONTROL_UID ");
    EXPECT_EQ(at_peer("\x01:00000002 GET_CONTROL_UID ;"), "\x01:00000002 GET_CONTROL_UID ;");
    // The flag turns black once the write has returned.
    EXPECT_TRUE(view.wait_for([](const FakeView& v) { return v.send == Flag::Black; }));
    EXPECT_EQ(view.log(Log::Send),
              (std::vector<std::u16string>{u":00000001 VERSION;", u":00000002 GET_CONTROL_UID ;"}));

    stop();
    connect();
    EXPECT_TRUE(view.log(Log::Send).empty()) << "logs are cleared on every connection";
    view.request_send(u"VERSION");
    EXPECT_EQ(at_peer("\x01:00000001 VERSION;"), "\x01:00000001 VERSION;");
}

TEST_F(Worker, requestsMadeBeforeAPassCoalesceIntoOneFrame) {
    view.request_send(u"FIRST");
    view.request_send(u"SECOND");
    connect();
    EXPECT_EQ(pty.read(100, 300ms), "\x01:00000001 SECOND;");
}

TEST_F(Worker, writeEnableCodeGoesOutWholeButIsMaskedInTheLog) {
    connect();
    view.request_send(u"ARM_WR_EN 381 ");
    EXPECT_EQ(at_peer("\x01:00000001 ARM_WR_EN 381 ;"), "\x01:00000001 ARM_WR_EN 381 ;");
    EXPECT_EQ(view.log(Log::Send), std::vector<std::u16string>{u":00000001 ARM_WR_EN *** ;"});
}

TEST_F(Worker, tooLongCommandIsRefusedWithoutWritingOrNumbering) {
    connect();
    view.request_send(std::u16string(9990, u'A'));
    ASSERT_TRUE(view.wait_for([](const FakeView& v) { return v.send == Flag::Black; }));
    ASSERT_EQ(info().size(), 3u);
    EXPECT_TRUE(isStatusLine(info()[2], "ARM Error command too long 9990"));
    EXPECT_TRUE(view.log(Log::Send).empty());
    EXPECT_EQ(pty.read(1, 100ms), "");
    view.request_send(u"VERSION");
    EXPECT_EQ(at_peer("\x01:00000001 VERSION;"), "\x01:00000001 VERSION;");
}

TEST_F(Worker, nineDigitNumberLeavesOneCharacterLessForTheCommand) {
    view.run = Flag::Red;
    worker = make();
    worker->NumCommand = 99999999; // the next frame carries 100000000
    worker->start();
    ASSERT_TRUE(view.wait_for([](const FakeView& v) { return v.log(Log::Info).size() >= 2; }));

    view.request_send(std::u16string(kMaxCommandLength, u'A'));
    ASSERT_TRUE(view.wait_for([](const FakeView& v) { return v.send == Flag::Black; }));
    ASSERT_EQ(info().size(), 3u);
    EXPECT_TRUE(isStatusLine(info()[2], "ARM Error command too long 9989"));
    EXPECT_TRUE(view.log(Log::Send).empty());
    EXPECT_EQ(pty.read(1, 100ms), "");

    // One character less fits the buffer exactly, under the unused number.
    const std::string frame = "\x01:100000000 " + std::string(kMaxCommandLength - 1, 'A') + ";";
    ASSERT_EQ(frame.size(), kFrameBufferSize);
    view.request_send(std::u16string(kMaxCommandLength - 1, u'A'));
    EXPECT_EQ(at_peer(frame), frame);
}

TEST_F(Worker, replyArrivingTenBytesAtATimeFormsOneLineAndSetsTheUid) {
    connect();
    const std::string reply = "\r\n:00000005 REC_ID 1 UE0040000C2656D01;";
    for (std::size_t i = 0; i < reply.size(); i += 10) {
        ASSERT_TRUE(pty.write(reply.substr(i, 10)));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(view.wait_for([](const FakeView& v) { return !v.log(Log::Rec).empty(); }));
    EXPECT_EQ(view.log(Log::Rec),
              std::vector<std::u16string>{u":00000005 REC_ID 1 UE0040000C2656D01;"});
    EXPECT_EQ(view.uid(), u"E0 04 00 00 C2 65 6D 01");
}

TEST_F(Worker, burstOfFiftyKilobytesArrivesWholeAndInOrder) {
    connect();
    std::string burst;
    int lines = 0;
    while (burst.size() < 50 * 1024) {
        char line[64];
        std::snprintf(line, sizeof line, "\r\n:%08d REC_ID %d UE0040000%08X;", lines, lines, lines);
        burst += line;
        ++lines;
    }
    ASSERT_TRUE(pty.write(burst));
    ASSERT_TRUE(view.wait_for(
        [lines](const FakeView& v) { return v.rec_total() == static_cast<std::size_t>(lines); },
        10s))
        << "got " << view.rec_total() << " of " << lines;
    const auto rec = view.log(Log::Rec);
    for (int i = 0; i < lines; ++i) {
        char expected[64];
        std::snprintf(expected, sizeof expected, ":%08d REC_ID %d UE0040000%08X;", i, i, i);
        ASSERT_EQ(narrow(rec[static_cast<std::size_t>(i)]), expected);
    }
}

TEST_F(Worker, vanishedDeviceEndsTheConnectionLikeAFailedOpen) {
    connect();
    ASSERT_TRUE(pty.write("\r\n:1 A;"));
    ASSERT_TRUE(view.wait_for([](const FakeView& v) { return v.rec_total() == 1; }));
    pty.close_master();
    ASSERT_TRUE(view.wait_for([this](const FakeView&) { return worker->finished(); }, 2s));
    const auto lines = info();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isStatusLine(lines[2], "ARM Error COM1"));
    EXPECT_TRUE(isStatusLine(lines[3], "arm port service stop"));
    EXPECT_EQ(view.run.load(), Flag::Black);
    EXPECT_EQ(view.failed_error(), EIO);
}

TEST_F(Worker, stopRequestEndsTheWorkerEvenWhileTheRunFlagIsRed) {
    connect();
    worker->request_stop();
    worker->wait();
    EXPECT_TRUE(worker->finished());
    EXPECT_TRUE(isStatusLine(info().back(), "arm port service stop"));
}

TEST_F(Worker, successorOpensThePortAfterThePredecessorHasClosedIt) {
    connect();
    view.clear_log(Log::Info); // so that the open line below is the second worker's
    auto second = make();
    second->start(std::move(worker)); // old one never saw blue: run flag stays red
    ASSERT_TRUE(view.wait_for(
        [](const FakeView& v) {
            const auto info = v.log(Log::Info);
            return info.size() >= 2 && info[1].find(u"ARM Open") != std::u16string::npos;
        },
        2s));
    view.run = Flag::Blue;
    second->wait();
    EXPECT_EQ(view.run.load(), Flag::Blue) << "the successor's open must not have failed";
}

} // namespace
} // namespace tarvex
