// Whether a stream runs, from a connection's sent frames and reply lines.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "link/stream_watch.h"

namespace {

using tarvex::StreamWatch;

struct Exchange {
    const char* name;
    // ">" a sent frame, "<" a received line, "reset" a new connection.
    std::vector<std::string> steps;
    // The command text of the running stream, without its number and semicolon; nullopt when no
    // stream runs.
    std::optional<std::string> running;
};

// Lets the test framework print a failing case by its name rather than by its steps, some of which
// are 100,000 characters long.
std::ostream& operator<<(std::ostream& os, const Exchange& e) {
    return os << e.name;
}

// Far longer than any reply. Below the size from which the allocator maps
// memory of its own: freeing such a block at start-up would raise its
// thresholds for the whole program, and the memory checks of other tests
// in it would see heap growth that is not theirs.
constexpr std::size_t kLong = 100'000;

class StreamRuns : public testing::TestWithParam<Exchange> {};

// The received lines given as the bytes they are, or as text (one
// character a byte, as the window holds them).
void run(StreamWatch& watch, const std::vector<std::string>& steps, bool as_text) {
    for (const std::string& step : steps) {
        // Compared as a whole word first, because a step without ">" in front would otherwise be
        // passed on as a received line.
        if (step == "reset") {
            watch.reset();
        } else if (step[0] == '>') {
            // Removes the direction mark, which belongs to the table and not to the frame.
            watch.sent(step.substr(1));
        } else if (!as_text) {
            watch.received(step.substr(1));
        } else {
            std::u16string text;
            // The cast to unsigned char comes first: where char is signed, the byte 0xE9 would
            // otherwise widen to 0xFFE9 instead of 0x00E9.
            for (const char c : step.substr(1))
                text += static_cast<char16_t>(static_cast<unsigned char>(c));
            watch.received(text);
        }
    }
}

TEST_P(StreamRuns, afterTheseLines) {
    StreamWatch watch;
    run(watch, GetParam().steps, false);
    EXPECT_EQ(watch.running(), GetParam().running);
}

// Repeats every exchange through the text overload of received, which must come to the same answer
// as the one for bytes.
TEST_P(StreamRuns, afterTheseLinesAsText) {
    StreamWatch watch;
    run(watch, GetParam().steps, true);
    EXPECT_EQ(watch.running(), GetParam().running);
}

// A sent start command only waits; the OK with its number makes it the running stream, and an END
// with that number stops it. An ERROR drops the waiting command, so an OK that follows finds
// nothing to start. Numbers match by their text: 5000 zeros before the 4 make another number. One
// space after the number is the separator and the rest is kept, so three spaces before M_AUTO
// leave two in the result. OK must be a whole word, so OKAY and OKKK do not count.
const Exchange kExchanges[] = {
    {"inventoryAnsweredRuns",
     {">:00000003 TROV_EPC_INVENTORY_TIME 20 5 15;", "<:00000003 OK TROV_EPC_INVENTORY_TIME;",
      "<:00000003 REC_ID 1 UE004000089025CC1 0001;"},
     "TROV_EPC_INVENTORY_TIME 20 5 15"},
    {"inventorySentButNotYetAnsweredDoesNotRun",
     {">:00000003 TROV_EPC_INVENTORY_TIME 20 5 15;"},
     std::nullopt},
    {"inventoryRefusedDoesNotRun",
     {">:00000003 TROV_EPC_INVENTORY_TIME 20 5;",
      "<:00000003 ERROR BAD_PARAMETER TROV_EPC_INVENTORY_TIME;"},
     std::nullopt},
    {"endOfTheStreamStopsIt",
     {">:00000007 TROV_EPC_INVENTORY_N_TIME 20 5 15 1;",
      "<:00000007 OK TROV_EPC_INVENTORY_N_TIME 5;", "<:00000007 END 5;"},
     std::nullopt},
    {"endOfAnotherNumberLeavesItRunning",
     {">:00000002 M_AUTO 100;", "<:00000002 OK M_AUTO 100;", "<:00000001 END 3;"},
     "M_AUTO 100"},
    {"autoModeZeroIsNoStream",
     {">:00000002 M_AUTO 0;", "<:00000002 OK M_AUTO 0;"},
     std::nullopt},
    {"autoModeZerosAreNoStream",
     {">:00000002 M_AUTO 000;", "<:00000002 OK M_AUTO 0;"},
     std::nullopt},
    {"aSecondStreamReplacesTheFirst",
     {">:00000001 M_AUTO 100;", "<:00000001 OK M_AUTO 100;",
      ">:00000002 TROV_EPC_INVENTORY_TIME 20 5 15;", "<:00000001 END 4;",
      "<:00000002 OK TROV_EPC_INVENTORY_TIME;"},
     "TROV_EPC_INVENTORY_TIME 20 5 15"},
    {"aStopAnsweredAfterItsEndLeavesNoStream",
     {">:00000001 M_AUTO 100;", "<:00000001 OK M_AUTO 100;", ">:00000002 EPC_STOP;",
      "<:00000001 END 9;", "<:00000002 OK EPC_STOP;"},
     std::nullopt},
    {"otherCommandsAnsweredStartNothing",
     {">:00000001 VERSION;", "<:00000001 OK VERSION;", ">:00000002 GET_SNGL_UID;",
      "<:00000002 REC_ID 1 UE004000089025CC1 0001;"},
     std::nullopt},
    {"lowerCaseKeywordIsNoCommandTheReaderKnows",
     {">:00000001 m_auto 100;", "<:00000001 OK m_auto 100;"},
     std::nullopt},
    {"aNewConnectionForgetsTheStream",
     {">:00000001 M_AUTO 100;", "<:00000001 OK M_AUTO 100;", "reset"},
     std::nullopt},
    {"aFrameOfTheOldConnectionIsNotAnsweredByTheNewOne",
     {">:00000001 M_AUTO 100;", "reset", "<:00000001 OK M_AUTO 100;"},
     std::nullopt},
    {"leadingSpacesAndNoSemicolonAreTaken",
     {">:00000004   M_AUTO 10", "<:00000004 OK M_AUTO 10;"},
     "  M_AUTO 10"},
    // Lines far longer than any reply: only their start tells, however far
    // their first word lies.
    {"anAnswerAfterManySpacesStartsIt",
     {">:00000004 M_AUTO 10;", "<:00000004" + std::string(5000, ' ') + "OK M_AUTO 10;"},
     "M_AUTO 10"},
    {"aLongerWordThanTheAnswerStartsNothing",
     {">:00000004 M_AUTO 10;", "<:00000004 OK" + std::string(kLong, 'K') + ";"},
     std::nullopt},
    {"anAnswerWithAVeryLongTailStartsIt",
     {">:00000004 M_AUTO 10;", "<:00000004 OK " + std::string(kLong, 'x')},
     "M_AUTO 10"},
    {"anEndWithAVeryLongTailStopsIt",
     {">:00000004 M_AUTO 10;", "<:00000004 OK M_AUTO 10;",
      "<:00000004 END" + std::string(kLong, ' ')},
     std::nullopt},
    {"aNumberOfManyDigitsIsNotAnother",
     {">:00000004 M_AUTO 10;", "<:" + std::string(5000, '0') + "4 OK M_AUTO 10;"},
     std::nullopt},
    {"aWordBeginningWithTheAnswerStartsNothing",
     {">:00000004 M_AUTO 10;", "<:00000004 OKAY M_AUTO 10;"},
     std::nullopt},
    {"aRefusalWithAVeryLongTailForgetsTheFrame",
     {">:00000004 M_AUTO 10;", "<:00000004 ERROR " + std::string(kLong, 'x'),
      "<:00000004 OK M_AUTO 10;"},
     std::nullopt},
    {"anAnswerWithoutSpaceAfterItsNumberStartsNothing",
     {">:00000004 M_AUTO 10;", "<:00000004"},
     std::nullopt},
};

// Both tests of the suite run over the whole table, so a row added there is checked as bytes and
// as text.
INSTANTIATE_TEST_SUITE_P(Exchanges, StreamRuns, testing::ValuesIn(kExchanges),
                         [](const testing::TestParamInfo<Exchange>& info) {
                             return std::string(info.param.name);
                         });

TEST(StreamWatch, forgetsTheOldestUnansweredStartPastItsBound) {
    StreamWatch watch;
    // Pads to eight digits, so 2 becomes ":00000002". The subtraction is unsigned, so i may have
    // at most eight digits.
    const auto number = [](std::size_t i) {
        std::string digits = std::to_string(i);
        return ":" + std::string(8 - digits.size(), '0') + digits;
    };
    // One start more than the watch keeps, so exactly the first has to give way.
    const std::size_t last = StreamWatch::kMaxWaiting + 1;
    for (std::size_t i = 1; i <= last; ++i)
        watch.sent(number(i) + " M_AUTO " + std::to_string(i) + ";");
    // The answer to the dropped start must have no effect, although its number and its text are
    // right.
    watch.received(number(1) + " OK M_AUTO 1;");
    EXPECT_EQ(watch.running(), std::nullopt);
    // Shows that just one start was dropped: the second oldest is still waiting for its answer.
    watch.received(number(2) + " OK M_AUTO 2;");
    EXPECT_EQ(watch.running(), "M_AUTO 2");
    // The newest start was kept too, and its answer replaces the running stream without an END for
    // number 2 in between.
    watch.received(number(last) + " OK M_AUTO " + std::to_string(last) + ";");
    EXPECT_EQ(watch.running(), "M_AUTO " + std::to_string(last));
}

} // namespace
