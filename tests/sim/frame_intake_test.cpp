/*
 * Checks the two stages that turn a byte stream into commands. FrameIntake cuts frames out of the
 * bytes, each running from a 0x01 byte to a ';', and parse_frame_text splits one frame's text into
 * number, keyword and parameters. Both report through FrameItem, which holds either a Command or a
 * FrameFault, so bad input comes out as a named item in its place in the stream. The parsing cases
 * pass text without the 0x01 or ';', while the intake tests feed raw bytes, whole or split.
 */
#include "sim/frame_intake.h"

#include <gtest/gtest.h>

namespace tarvex::sim {
namespace {

// is_command decides how keyword_or_reason is read: the keyword of a Command, or the reason of a
// FrameFault. params is compared for commands only.
struct TextCase {
    const char* text;
    const char* number;
    const char* keyword_or_reason;
    std::vector<std::string> params;
    bool is_command;
};

class SimFrameTextParsing : public ::testing::TestWithParam<TextCase> {};

TEST_P(SimFrameTextParsing, givesCommandOrNamedFault) {
    const TextCase& c = GetParam();
    const FrameItem item = parse_frame_text(c.text);
    if (c.is_command) {
        const auto* cmd = std::get_if<Command>(&item);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->number, c.number);
        EXPECT_EQ(cmd->keyword, c.keyword_or_reason);
        EXPECT_EQ(cmd->params, c.params);
    } else {
        const auto* f = std::get_if<FrameFault>(&item);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->number, c.number);
        EXPECT_EQ(f->reason, c.keyword_or_reason);
    }
}

// Numbers stay text, so leading zeros survive and nine digits pass, while nineteen are BAD_NUMBER.
// A fault carries the number only once it has parsed: NO_COMMAND keeps "00000007", BAD_NUMBER
// leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, SimFrameTextParsing,
    ::testing::Values(TextCase{":00000001 VERSION", "00000001", "VERSION", {}, true},
                      TextCase{
                          ":00000003 GET_CONTROL_UID ", "00000003", "GET_CONTROL_UID", {}, true},
                      TextCase{":00000004 RD_CURRENT_UID  20 E0 04",
                               "00000004",
                               "RD_CURRENT_UID",
                               {"20", "E0", "04"},
                               true},
                      TextCase{":123456789   SET_MODE   2  ", "123456789", "SET_MODE", {"2"}, true},
                      TextCase{"VERSION", "", "NO_COLON", {}, false},
                      TextCase{": VERSION", "", "NO_NUMBER", {}, false},
                      TextCase{":0000000X VERSION", "", "BAD_NUMBER", {}, false},
                      TextCase{":1234567890123456789 VERSION", "", "BAD_NUMBER", {}, false},
                      TextCase{":00000007", "00000007", "NO_COMMAND", {}, false},
                      TextCase{":00000007    ", "00000007", "NO_COMMAND", {}, false}));

std::vector<FrameItem> feed_all(FrameIntake& intake, std::string_view bytes) {
    std::vector<FrameItem> out;
    intake.feed(bytes, out);
    return out;
}

// The "command " prefix keeps a keyword from being mistaken for a fault reason in the compared
// lists.
std::string reason_of(const FrameItem& item) {
    const auto* f = std::get_if<FrameFault>(&item);
    return f ? f->reason : "command " + std::get<Command>(item).keyword;
}

TEST(SimFrameIntake, frameSplitAtEveryByteIsJoined) {
    const std::string bytes = "\x01:00000009 SET_RF_KHZ 867000;";
    FrameIntake intake;
    std::vector<FrameItem> items;
    // One intake must take all the bytes, since it holds the unfinished frame between calls; items
    // gathers across them.
    for (char c : bytes)
        intake.feed(std::string_view(&c, 1), items);
    ASSERT_EQ(items.size(), 1u);
    const auto& cmd = std::get<Command>(items[0]);
    EXPECT_EQ(cmd.number, "00000009");
    EXPECT_EQ(cmd.params, std::vector<std::string>{"867000"});
}

TEST(SimFrameIntake, strayTextUnfinishedFramesAndControlBytesAreReportedInOrder) {
    FrameIntake intake;
    // The second 0x01 ends the open frame "VERS" as UNTERMINATED and starts the next one. The
    // closing CR LF yields no item.
    const auto items = feed_all(intake, "\r\n  ; junk\x01:00000001 VERS\x01:00000002 VERSION;\r\n");
    std::vector<std::string> reasons;
    for (const auto& i : items)
        reasons.push_back(reason_of(i));
    EXPECT_EQ(reasons, (std::vector<std::string>{"NO_START_BYTE", "NO_START_BYTE", "UNTERMINATED",
                                                 "command VERSION"}));
    EXPECT_EQ(std::get<FrameFault>(items[2]).number, "00000001");
}

// ":00000005 X" is 11 characters, so adding kMaxFrameText - 10 gives kMaxFrameText + 1; the 0x01
// and ';' are not counted.
TEST(SimFrameIntake, frameLongerThanTheProgramsBufferIsDroppedAndReported) {
    FrameIntake intake;
    // One character more than the longest frame text.
    std::string big = "\x01:00000005 X" + std::string(kMaxFrameText - 10, 'A') + ";";
    // A normal frame behind the oversized one shows that intake recovers at the next start byte.
    big += "\x01:00000006 VERSION;";
    const auto items = feed_all(intake, big);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(reason_of(items[0]), "TOO_LONG");
    EXPECT_EQ(std::get<FrameFault>(items[0]).number, "00000005");
    EXPECT_EQ(reason_of(items[1]), "command VERSION");
}

TEST(SimFrameIntake, longestFrameTheProgramSendsIsTaken) {
    FrameIntake intake;
    // ":", 8 digits, " " and ";" leave 9989 characters for the command.
    const std::string cmd = "X" + std::string(9988, 'Y');
    // The lengths are literals, so lowering kMaxFrameText below this 9999-character text fails
    // here.
    const auto items = feed_all(intake, "\x01:00000005 " + cmd + ";");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(reason_of(items[0]), "command " + cmd);
}

} // namespace
} // namespace tarvex::sim
