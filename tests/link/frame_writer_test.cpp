/*
 * Pins down the two steps that turn a command into what goes over the wire: frame_text builds the
 * readable frame from a number and a command, and frame_bytes puts a 0x01 byte before that text
 * and copies both into a caller's buffer. The byte tests feed the first into the second, except
 * where raw bytes matter, and also cover the largest command that fits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/frame_writer.h"

namespace tarvex {
namespace {

struct FrameCase {
    const char* name;
    int32_t number;
    std::string command;
    std::string text;
};

class FrameText : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameText, isColonPaddedNumberSpaceCommandSemicolon) {
    EXPECT_EQ(frame_text(GetParam().number, GetParam().command), GetParam().text);
}

// The number is padded to at least eight digits but never cut, so 123456789 makes the frame one
// character longer. The command goes in untouched, even when it is empty or ends in a space. Each
// name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameText,
    ::testing::Values(
        FrameCase{"firstCommand", 1, "VERSION", ":00000001 VERSION;"},
        FrameCase{"fourDigits", 1234, "GET_TEMPERATURE", ":00001234 GET_TEMPERATURE;"},
        FrameCase{"eightDigits", 99999999, "X", ":99999999 X;"},
        FrameCase{"moreThanEightDigitsInFull", 123456789, "X", ":123456789 X;"},
        FrameCase{"trailingSpaceKept", 3, "GET_CONTROL_UID ", ":00000003 GET_CONTROL_UID ;"},
        FrameCase{"innerDoubleSpaceKept", 7, "RD_CURRENT_UID  20 E0",
                  ":00000007 RD_CURRENT_UID  20 E0;"},
        FrameCase{"emptyCommand", 2, "", ":00000002 ;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameBytes, versionExampleIsNineteenBytes) {
    uint8_t buf[kFrameBufferSize];
    // The text is 1 + 8 + 1 + 7 + 1 = 18 characters, and the leading 0x01 makes 19.
    const std::size_t n = frame_bytes(frame_text(1, "VERSION"), buf, sizeof buf);
    const std::vector<uint8_t> expected{0x01, 0x3A, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31,
                                        0x20, 0x56, 0x45, 0x52, 0x53, 0x49, 0x4F, 0x4E, 0x3B};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), expected);
}

TEST(FrameBytes, bytesOfTheTextGoOutAsGiven) {
    uint8_t buf[kFrameBufferSize];
    // A Latin-1 command (é, ÿ) keeps its bytes.
    const std::size_t n = frame_bytes("\xE9\xFF", buf, sizeof buf);
    // Stops the test here on a wrong length, as the bytes compared below would otherwise be
    // uninitialised.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(buf[1], 0xE9);
    EXPECT_EQ(buf[2], 0xFF);
}

TEST(FrameBytes, longestCommandFillsTheBufferExactlyAndOneMoreDoesNotFit) {
    uint8_t buf[kFrameBufferSize];
    const std::string longest(kMaxCommandLength, 'A');
    // With an eight-digit number the frame adds 12 bytes to the command: 0x01, colon, eight
    // digits, space and semicolon.
    EXPECT_EQ(frame_bytes(frame_text(1, longest), buf, sizeof buf), kFrameBufferSize);
    // The call above left 0x01 here, so a different value is needed to show whether the failing
    // call writes anything.
    buf[0] = 0x77;
    EXPECT_EQ(frame_bytes(frame_text(1, longest + "A"), buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 0x77) << "a frame that does not fit must not touch the buffer";
}

} // namespace
} // namespace tarvex
