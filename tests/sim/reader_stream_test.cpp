/*
 * Checks the replies a ReaderModel sends by itself after a command has started a stream. A start
 * command is answered with OK, then each call of pump_stream may add a REC_ID line, and the stream
 * closes with an END line that gives the number of lines sent. Stream lines carry the number of
 * the frame that started them. Lines wait in the model until take_lines, so several tests empty it
 * first to see just what the next step adds.
 */
#include "sim/number_text.h"
#include "tests/sim/program_frames.h"
#include "sim/reader_model.h"
#include "link/reply_lines.h"

#include <gtest/gtest.h>

namespace tarvex::sim {
namespace {

using testing::program_frame;

// Fields count from 1: the frame number with its colon, then the keyword, then the running count
// in a REC_ID line.
std::string field(const std::string& line, int n) {
    return tarvex::get_field(line, n);
}

// Pumps the running stream until it ends or `limit` lines were asked for.
std::vector<std::string> pump(ReaderModel& model, std::size_t limit) {
    // The call in the condition does the work. The limit is needed because a stream such as M_AUTO
    // goes on until it is stopped.
    for (std::size_t i = 0; i < limit && model.pump_stream(); ++i) {
    }
    return model.take_lines();
}

struct CycleCase {
    std::size_t tags;
    int cycles;
};

class SimInventoryOfCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(SimInventoryOfCycles, yieldsCyclesTimesTagsNumberedLinesThenStops) {
    const auto [tags, cycles] = GetParam();
    ReaderModel model{ModelOptions{tags, 3, "381"}};
    model.feed(program_frame(4, "TROV_EPC_INVENTORY_N_TIME 20 5 15 " + std::to_string(cycles)));
    const std::size_t want = tags * static_cast<std::size_t>(cycles);
    EXPECT_EQ(model.take_lines(),
              std::vector<std::string>{":00000004 OK TROV_EPC_INVENTORY_N_TIME " +
                                       std::to_string(want) + ";"});
    // Asking for ten more than needed lets a stream that runs too long show up as extra lines.
    const auto lines = pump(model, want + 10);
    ASSERT_EQ(lines.size(), want + 1);
    for (std::size_t i = 0; i < want; ++i) {
        const Tag& tag = model.tags().at(i % tags);
        EXPECT_EQ(lines[i], ":00000004 REC_ID " + std::to_string(i + 1) + " U" + uid_hex(tag.uid) +
                                " " + hex_word(tag.number) + ";");
    }
    EXPECT_EQ(lines.back(), ":00000004 END " + std::to_string(want) + ";");
    // After END the model must be idle, with nothing ready and nothing left to pump.
    EXPECT_FALSE(model.stream_ready());
    EXPECT_FALSE(model.pump_stream());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimInventoryOfCycles,
                         ::testing::Values(CycleCase{1, 1}, CycleCase{5, 1}, CycleCase{5, 3},
                                           CycleCase{100, 10}));

// A command that starts a stream, the one that stops it, and the reply to the stopping one.
struct StopCase {
    const char* start;
    const char* stop;
    const char* stop_reply;
};

class SimStreamStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(SimStreamStop, endsTheStreamAfterTheLinesSent) {
    ReaderModel model{ModelOptions{}};
    model.feed(program_frame(1, GetParam().start));
    EXPECT_EQ(field(model.take_lines().at(0), 2), "OK");
    const auto streamed = pump(model, 7);
    ASSERT_EQ(streamed.size(), 7u);
    EXPECT_EQ(field(streamed.back(), 3), "7");
    model.feed(program_frame(2, GetParam().stop));
    // The END of frame 1 comes before the reply to frame 2 and counts the seven lines really sent.
    EXPECT_EQ(model.take_lines(),
              (std::vector<std::string>{":00000001 END 7;", GetParam().stop_reply}));
    EXPECT_FALSE(model.pump_stream());
    EXPECT_TRUE(model.take_lines().empty());
}

// M_AUTO 0 stops a stream and doesn't start one. The last row would send 50 lines, 10 cycles of 5
// tags, so stopping after 7 cuts it short.
INSTANTIATE_TEST_SUITE_P(
    Stops, SimStreamStop,
    ::testing::Values(
        StopCase{"TROV_EPC_INVENTORY_TIME 20 5 15", "EPC_STOP", ":00000002 OK EPC_STOP;"},
        StopCase{"M_AUTO 100", "M_AUTO 0", ":00000002 OK M_AUTO 0;"},
        StopCase{"M_AUTO 100", "EPC_STOP", ":00000002 OK EPC_STOP;"},
        StopCase{"TROV_EPC_INVENTORY_N_TIME 20 5 15 10", "EPC_STOP", ":00000002 OK EPC_STOP;"}));

TEST(SimReaderStream, commandsAreAnsweredWhileAStreamRuns) {
    ReaderModel model{ModelOptions{}};
    model.feed(program_frame(1, "M_AUTO 10"));
    EXPECT_EQ(model.take_lines(), std::vector<std::string>{":00000001 OK M_AUTO 10;"});
    pump(model, 3);
    model.feed(program_frame(2, "VERSION"));
    EXPECT_EQ(model.take_lines(), std::vector<std::string>{":00000002 VERSION SIM-1.0;"});
    const auto more = pump(model, 1);
    ASSERT_EQ(more.size(), 1u);
    // The answer to VERSION must not use up a number: three lines went before, so this is the
    // fourth.
    EXPECT_EQ(field(more[0], 3), "4");
}

TEST(SimReaderStream, newStreamEndsTheRunningOne) {
    ReaderModel model{ModelOptions{}};
    model.feed(program_frame(1, "M_AUTO 10"));
    pump(model, 2);
    model.take_lines();
    model.feed(program_frame(2, "TROV_EPC_INVENTORY_TIME 20 5 15"));
    // The old stream is closed before the new one is confirmed, so lines of the two never mix. The
    // count then starts again at 1 under the new frame number.
    EXPECT_EQ(
        model.take_lines(),
        (std::vector<std::string>{":00000001 END 2;", ":00000002 OK TROV_EPC_INVENTORY_TIME;"}));
    const auto lines = pump(model, 1);
    EXPECT_EQ(field(lines.at(0), 1), ":00000002");
    EXPECT_EQ(field(lines.at(0), 3), "1");
}

TEST(SimReaderStream, closingTheLineStopsTheStreamSilently) {
    ReaderModel model{ModelOptions{}};
    // The second frame is left half sent, so closing has to drop both a running stream and an
    // unfinished frame.
    model.feed(program_frame(1, "M_AUTO 10") + "\x01:00000002 VERS");
    pump(model, 2);
    model.take_lines();
    model.line_closed();
    EXPECT_FALSE(model.pump_stream());
    EXPECT_TRUE(model.take_lines().empty());
    // Had the model kept "VERS", this would complete frame 2. Instead the rest counts as bytes
    // without a start byte, and the next whole frame works again.
    model.feed("ION;" + program_frame(1, "VERSION"));
    EXPECT_EQ(model.take_lines(),
              (std::vector<std::string>{":00000000 ERROR BAD_FRAME NO_START_BYTE;",
                                        ":00000001 VERSION SIM-1.0;"}));
}

// The stream does exist, as END 0 shows on stopping, but with no tags it never has a line ready.
TEST(SimReaderStream, emptyFieldStreamsNothingUntilStopped) {
    ReaderModel model{ModelOptions{0, 1, "381"}};
    model.feed(program_frame(1, "M_AUTO 10"));
    EXPECT_FALSE(model.stream_ready());
    model.feed(program_frame(2, "EPC_STOP"));
    EXPECT_EQ(model.take_lines(),
              (std::vector<std::string>{":00000001 OK M_AUTO 10;", ":00000001 END 0;",
                                        ":00000002 OK EPC_STOP;"}));
}

} // namespace
} // namespace tarvex::sim
