/*
 * Feeds framed commands and broken bytes into a ReaderModel and compares the reply lines it gives
 * back. Bytes go in through feed, replies collect inside the model, and take_lines hands them
 * over. Most checks are tables of commands with their exact replies; the others cover split
 * frames, the round trip through the program's own reply parser, random input and the tag
 * population. Expected UIDs are not written out but read from a second model with the same default
 * options, which works because equal options give equal tags.
 */
#include "sim/number_text.h"
#include "tests/sim/program_frames.h"
#include "sim/reader_model.h"
#include "link/reply_lines.h"
#include "sim/reply_text.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tarvex::sim {
namespace {

using testing::program_frame;

// The UID of tag `i` (from 0) of the default population, as a REC_ID field.
std::string uid_field(std::size_t i) {
    // A fresh default model has the same tags as the one under test, so the expected text can be
    // built before that model exists.
    return "U" + uid_hex(ReaderModel(ModelOptions{}).tags().at(i).uid);
}

// The UID of tag `i` as the program's UID box shows it (E0 04 ...).
std::string uid_words(std::size_t i) {
    // The UID has to be copied out, because the temporary model is gone at the end of this
    // statement.
    const Uid uid = ReaderModel(ModelOptions{}).tags().at(i).uid;
    std::string out;
    for (uint8_t b : uid)
        out += (out.empty() ? "" : " ") + hex_byte(b);
    // Two hex digits for each byte with single spaces between them, the form in which UIDs are
    // also sent as command parameters and come back in DATA replies.
    return out;
}

// The UID of tag `i` as the four EPC words it starts with (E004 0000 ...).
std::string uid_as_words(std::size_t i) {
    const std::string hex = uid_hex(ReaderModel(ModelOptions{}).tags().at(i).uid);
    // Sixteen hex digits, which are the eight UID bytes, cut into four groups of four.
    return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4) + " " +
           hex.substr(12, 4);
}

// Frames the commands with numbers counted from 1 and feeds them in one piece, so the model has to
// find the frame borders itself. The replies of the whole batch come back together, in order.
std::vector<std::string> run(ReaderModel& model, const std::vector<std::string>& commands) {
    std::string bytes;
    int32_t n = 0;
    for (const auto& c : commands)
        bytes += program_frame(++n, c);
    model.feed(bytes);
    return model.take_lines();
}

// One row of the table: a batch sent to a new model and the complete list of lines it must answer
// with.
struct ReplyCase {
    const char* name;
    std::vector<std::string> commands; // framed and numbered from 1, as the program does
    std::vector<std::string> replies;
};

class SimRepliesToProgramFrames : public ::testing::TestWithParam<ReplyCase> {};

// Whole lists are compared, so a missing, extra or reordered line fails as well as a wrong one.
TEST_P(SimRepliesToProgramFrames, areTheDocumentedLines) {
    ReaderModel model{ModelOptions{}};
    EXPECT_EQ(run(model, GetParam().commands), GetParam().replies);
}

// Commands of one row share a model, so earlier ones affect later replies. The default field has
// five tags numbered 0001 to 0005: asking the arbitration for 9 finds 5, and 0006 is no tag.
// RD_SNGL_UID reads eight bytes, so from F9 it would run to 100 hex, past the two-digit addresses.
// User words go from 0 to F, which puts 10 outside. An unknown name is echoed with its control
// byte as "?" and cut to 32 characters. In "X;Y" the first semicolon ends the frame, and the rest
// lacks a start byte.
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, SimRepliesToProgramFrames,
    ::testing::Values(
        ReplyCase{"version", {"VERSION"}, {":00000001 VERSION SIM-1.0;"}},
        ReplyCase{"temperatureRisesWithCarrier",
                  {"GET_TEMPERATURE", "POWER_ON", "GET_TEMPERATURE", "POWER_OFF "},
                  {":00000001 TEMPERATURE 25;", ":00000002 OK POWER_ON;",
                   ":00000003 TEMPERATURE 33;", ":00000004 OK POWER_OFF;"}},
        ReplyCase{"singleUid", {"GET_SNGL_UID"}, {":00000001 REC_ID 1 " + uid_field(0) + " 0001;"}},
        ReplyCase{"queryAck",
                  {"F_TST_EPC_0_QUERY_ACK "},
                  {":00000001 REC_ID 1 " + uid_field(0) + " 0001;"}},
        ReplyCase{"controlUidLoadedSelectsTheSingleTag",
                  {"GET_CONTROL_UID ", "LOAD_CONTROL_UID " + uid_words(2), "GET_CONTROL_UID ",
                   "GET_SNGL_UID"},
                  {":00000001 CONTROL_UID NONE;", ":00000002 OK LOAD_CONTROL_UID;",
                   ":00000003 CONTROL_UID " + uid_field(2) + ";",
                   ":00000004 REC_ID 1 " + uid_field(2) + " 0003;"}},
        ReplyCase{"collisionFindsAtMostThePopulation",
                  {"COLLISION_ARBITRATION 2 20 20", "COLLISION_ARBITRATION 9 20 20"},
                  {":00000001 REC_ID 1 " + uid_field(0) + " 0001;",
                   ":00000001 REC_ID 2 " + uid_field(1) + " 0002;",
                   ":00000001 OK COLLISION_ARBITRATION 2;",
                   ":00000002 REC_ID 1 " + uid_field(0) + " 0001;",
                   ":00000002 REC_ID 2 " + uid_field(1) + " 0002;",
                   ":00000002 REC_ID 3 " + uid_field(2) + " 0003;",
                   ":00000002 REC_ID 4 " + uid_field(3) + " 0004;",
                   ":00000002 REC_ID 5 " + uid_field(4) + " 0005;",
                   ":00000002 OK COLLISION_ARBITRATION 5;"}},
        ReplyCase{"settingsChangeAndAreReported",
                  {"SET_MODE 2 ", "SET_RF_LINE 3", "SET_RF_KHZ 865000", "SET_ATT_OUT 7",
                   "WG_MODE 1  wiegand on  mode 1", "POWER_ON", "ARM_WR_EN 381 ",
                   "ARM_GET_DEF_STRUCT "},
                  {":00000001 OK SET_MODE 2;", ":00000002 OK SET_RF_LINE 3;",
                   ":00000003 OK SET_RF_KHZ 865000;", ":00000004 OK SET_ATT_OUT 7;",
                   ":00000005 OK WG_MODE 1;", ":00000006 OK POWER_ON;", ":00000007 OK ARM_WR_EN;",
                   ":00000008 DEF_STRUCT MODE 2 POWER 1 RF_LINE 3 RF_KHZ 865000 ATT_OUT 7 "
                   "WG_MODE 1 WR_EN 1 TAGS 5;"}},
        ReplyCase{"defaultSettings",
                  {"ARM_GET_DEF_STRUCT "},
                  {":00000001 DEF_STRUCT MODE 0 POWER 0 RF_LINE 1 RF_KHZ 867000 ATT_OUT 10 "
                   "WG_MODE 0 WR_EN 0 TAGS 5;"}},
        ReplyCase{"wrongWriteCodeIsRefusedAndDisablesWrites",
                  {"ARM_WR_EN 381 ", "ARM_WR_EN 318 ", "ARM_GET_DEF_STRUCT "},
                  {":00000001 OK ARM_WR_EN;", ":00000002 ERROR WRONG_CODE ARM_WR_EN;",
                   ":00000003 DEF_STRUCT MODE 0 POWER 0 RF_LINE 1 RF_KHZ 867000 ATT_OUT 10 "
                   "WG_MODE 0 WR_EN 0 TAGS 5;"}},
        ReplyCase{"unknownCommandIsNamed",
                  {"EQ_GET_SNGL_UID 1", "version"},
                  {":00000001 ERROR UNKNOWN_COMMAND EQ_GET_SNGL_UID;",
                   ":00000002 ERROR UNKNOWN_COMMAND version;"}},
        ReplyCase{"unknownCommandEchoIsMadeSafe",
                  {"A\x02" + std::string(40, 'C'), "X;Y"},
                  {":00000001 ERROR UNKNOWN_COMMAND A?" + std::string(30, 'C') + ";",
                   ":00000002 ERROR UNKNOWN_COMMAND X;",
                   ":00000000 ERROR BAD_FRAME NO_START_BYTE;"}},
        ReplyCase{"badParametersAreNamed",
                  {"SET_RF_KHZ ", "SET_ATT_OUT 99", "SET_MODE 1 ", "VERSION 2", "RD_SNGL_UID 2G",
                   "WR8_SNGL_UID 20 55 66", "TROV_EPC_INVENTORY_N_TIME 20 5 15 0", "ARM_WR_EN "},
                  {":00000001 ERROR BAD_PARAMETER SET_RF_KHZ;",
                   ":00000002 ERROR BAD_PARAMETER SET_ATT_OUT;",
                   ":00000003 ERROR BAD_PARAMETER SET_MODE;",
                   ":00000004 ERROR BAD_PARAMETER VERSION;",
                   ":00000005 ERROR BAD_PARAMETER RD_SNGL_UID;",
                   ":00000006 ERROR BAD_PARAMETER WR8_SNGL_UID;",
                   ":00000007 ERROR BAD_PARAMETER TROV_EPC_INVENTORY_N_TIME;",
                   ":00000008 ERROR BAD_PARAMETER ARM_WR_EN;"}},
        ReplyCase{
            "addressesOutsideMemoryAndLockedBytesAreRefused",
            {"RD_SNGL_UID F9", "WR_SNGL_UID 07 55", "TROV_WR_DATA_USER 10 1234", "RD_SNGL_UID 00"},
            {":00000001 ERROR BAD_ADDRESS RD_SNGL_UID;", ":00000002 ERROR LOCKED WR_SNGL_UID;",
             ":00000003 ERROR BAD_ADDRESS TROV_WR_DATA_USER;",
             ":00000004 DATA 00 " + uid_words(0) + ";"}},
        ReplyCase{"unknownTagsAreReported",
                  {"RD_CURRENT_UID  20 E0 04 00 00 00 00 00 00", "TROV_CURR_RD_DATA_EPC 0006"},
                  {":00000001 ERROR NO_TAG RD_CURRENT_UID;",
                   ":00000002 ERROR NO_TAG TROV_CURR_RD_DATA_EPC;"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Like ReplyCase, but the bytes go to the model exactly as written, since program_frame would only
// build correct frames.
struct RawCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> replies;
};

class SimRepliesToMalformedFrames : public ::testing::TestWithParam<RawCase> {};

TEST_P(SimRepliesToMalformedFrames, nameTheProblem) {
    ReaderModel model{ModelOptions{}};
    model.feed(GetParam().bytes);
    EXPECT_EQ(model.take_lines(), GetParam().replies);
}

// A reply carries the frame's number where that could be read, and 00000000 where it could not. In
// the unterminated row a new start byte ends the open frame 4 with an error, and frame 5 is still
// answered. A number of nine digits comes back as it was sent and is not cut to eight.
INSTANTIATE_TEST_SUITE_P(
    Frames, SimRepliesToMalformedFrames,
    ::testing::Values(
        RawCase{"noStartByte", "VERSION;", {":00000000 ERROR BAD_FRAME NO_START_BYTE;"}},
        RawCase{"noColon", "\x01VERSION;", {":00000000 ERROR BAD_FRAME NO_COLON;"}},
        RawCase{
            "letterInNumber", "\x01:0000000X VERSION;", {":00000000 ERROR BAD_FRAME BAD_NUMBER;"}},
        RawCase{"noCommand", "\x01:00000003 ;", {":00000003 ERROR BAD_FRAME NO_COMMAND;"}},
        RawCase{"unterminated",
                "\x01:00000004 VERS\x01:00000005 VERSION;",
                {":00000004 ERROR BAD_FRAME UNTERMINATED;", ":00000005 VERSION SIM-1.0;"}},
        RawCase{"longNumberKept", "\x01:123456789 VERSION;", {":123456789 VERSION SIM-1.0;"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A serial line may deliver a frame in pieces of any size, so the model has to keep an unfinished
// frame between two calls of feed.
TEST(SimReaderModel, frameSplitAnywhereGivesTheSameReply) {
    const std::string bytes = program_frame(7, "RD_CURRENT_UID  20 " + uid_words(1));
    ReaderModel whole{ModelOptions{}};
    whole.feed(bytes);
    const auto expected = whole.take_lines();
    // Fixing the expected line first keeps the loop from comparing one empty or wrong answer with
    // another.
    ASSERT_EQ(expected, std::vector<std::string>{":00000007 DATA 20 00 00 00 00 00 00 00 00;"});
    // Both pieces hold at least one byte. The last byte, which ends the frame, is always in the
    // second piece, so the first one must not give a reply yet.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        ReaderModel model{ModelOptions{}};
        model.feed(std::string_view(bytes).substr(0, cut));
        EXPECT_TRUE(model.take_lines().empty()) << "cut at " << cut;
        model.feed(std::string_view(bytes).substr(cut));
        EXPECT_EQ(model.take_lines(), expected) << "cut at " << cut;
    }
}

// A row for checking memory: the commands before the last must succeed, and the reply to the last
// one shows their effect.
struct WriteRead {
    const char* name;
    std::vector<std::string> commands; // writes, then one read
    std::string read_reply;            // the last reply
};

class SimWriteThenRead : public ::testing::TestWithParam<WriteRead> {};

TEST_P(SimWriteThenRead, returnsWhatWasWritten) {
    ReaderModel model{ModelOptions{}};
    const auto replies = run(model, GetParam().commands);
    // Each of these commands gives exactly one line, which lets the loop below match replies to
    // writes by position.
    ASSERT_EQ(replies.size(), GetParam().commands.size());
    // The last reply is left out because it belongs to the read. A colon and eight digits fill
    // positions 0 to 8, so " OK " has to start at 9.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i)
        EXPECT_EQ(replies[i].find(" OK "), 9u) << replies[i];
    EXPECT_EQ(replies.back(), GetParam().read_reply);
}

// No row sends ARM_WR_EN first, so these writes succeed with the default WR_EN 0. In the
// eight-byte row the read from 2F returns the AA written there, then seven of the eight bytes
// written from 30 on; the lower-case aa comes back in capitals. EPC words 0 to 3 hold the UID and
// words count from 0, so word 5 is the sixth one shown. After TROV_INIT_LABEL the tag answers to
// number 0042, while its EPC still starts with the same UID.
INSTANTIATE_TEST_SUITE_P(
    Memories, SimWriteThenRead,
    ::testing::Values(
        WriteRead{"singleByte",
                  {"WR_SNGL_UID 20 55", "RD_SNGL_UID 20"},
                  ":00000002 DATA 20 55 00 00 00 00 00 00 00;"},
        WriteRead{
            "eightBytesWithTrailingSpace",
            {"WR8_SNGL_UID 30 55 66 66 66 77 00 00 00 ", "WR_SNGL_UID 2F aa", "RD_SNGL_UID 2F"},
            ":00000003 DATA 2F AA 55 66 66 66 77 00 00;"},
        WriteRead{"byteOfTagNamedByUid",
                  {"WR_CURRENT_UID 40 99 " + uid_words(3), "RD_CURRENT_UID  40 " + uid_words(3)},
                  ":00000002 DATA 40 99 00 00 00 00 00 00 00;"},
        WriteRead{"otherTagsUntouched",
                  {"WR_CURRENT_UID 40 99 " + uid_words(3), "RD_CURRENT_UID  40 " + uid_words(4)},
                  ":00000002 DATA 40 00 00 00 00 00 00 00 00;"},
        WriteRead{"epcWordOfTheSingleTag",
                  {"TROV_WR_DATA_EPC 5 BEEF", "TROV_RD_DATA_EPC "},
                  ":00000002 EPC " + uid_as_words(0) + " 0000 BEEF 0000 0000;"},
        WriteRead{"userWordsOfTheSingleTag",
                  {"TROV_WR_DATA_USER 1 0000", "TROV_WR_DATA_USER F 1234", "TROV_RD_DATA_USER "},
                  ":00000003 USER 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 "
                  "0000 0000 0000 1234;"},
        WriteRead{"userWordOfNumberedTag",
                  {"TROV_CURR_WR_DATA_USER 0002 1 1234", "TROV_CURR_RD_DATA_USER 0002"},
                  ":00000002 USER 0000 1234 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 "
                  "0000 0000 0000 0000;"},
        WriteRead{"labelRenumbersTheSingleTag",
                  {"TROV_INIT_LABEL 3008 0042", "TROV_CURR_WR_DATA_EPC 0042 7 ABCD",
                   "TROV_CURR_RD_DATA_EPC 0042"},
                  ":00000003 EPC " + uid_as_words(0) + " 0000 0000 0000 ABCD;"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the replies through the link's own ReplyAssembler and rec_id_uid, so a change of the reply
// format on one side alone is noticed here. Loading the control UID first makes GET_SNGL_UID
// answer with tag i and not with the first tag.
TEST(SimReaderModel, programTakesTheUidOfEveryRecIdReply) {
    ReaderModel model{ModelOptions{}};
    for (std::size_t i = 0; i < model.tags().size(); ++i) {
        model.feed(program_frame(static_cast<int32_t>(i + 1), "LOAD_CONTROL_UID " + uid_words(i)));
        model.feed(program_frame(static_cast<int32_t>(i + 1), "GET_SNGL_UID"));
        const auto lines = model.take_lines();
        // The first line confirms the load and the second is the REC_ID reply used below.
        ASSERT_EQ(lines.size(), 2u);
        tarvex::ReplyAssembler assembler;
        std::optional<std::string> line;
        // The result is overwritten for each byte, so what counts is the one for the last byte.
        // The assembler must complete the line exactly there, not earlier and not later.
        for (char c : wire_line(lines[1]))
            line = assembler.take(static_cast<uint8_t>(c));
        ASSERT_TRUE(line);
        const auto uid = tarvex::rec_id_uid(*line);
        ASSERT_TRUE(uid);
        // The parser gives the UID as spaced bytes, although the reply carried it as one word
        // after "U".
        EXPECT_EQ(*uid, uid_words(i));
    }
}

// With the code set to 1234, the usual 381 must be refused, which shows that the default is not
// accepted next to the chosen code.
TEST(SimReaderModel, writeCodeComesFromTheOptions) {
    ReaderModel model{ModelOptions{5, 1, "1234"}};
    EXPECT_EQ(run(model, {"ARM_WR_EN 381 ", "ARM_WR_EN 1234 "}),
              (std::vector<std::string>{":00000001 ERROR WRONG_CODE ARM_WR_EN;",
                                        ":00000002 OK ARM_WR_EN;"}));
    EXPECT_TRUE(model.settings().write_enabled);
    // Closing the line takes the write permission back, so whoever opens it next has to send the
    // code again.
    model.line_closed();
    EXPECT_FALSE(model.settings().write_enabled);
}

// With no tags there is no single tag to fall back on, and the commands that need one must answer
// with an error.
TEST(SimReaderModel, emptyFieldAnswersNoTag) {
    ReaderModel model{ModelOptions{0, 1, "381"}};
    EXPECT_EQ(run(model, {"GET_SNGL_UID", "TROV_RD_DATA_EPC "}),
              (std::vector<std::string>{":00000001 ERROR NO_TAG GET_SNGL_UID;",
                                        ":00000002 ERROR NO_TAG TROV_RD_DATA_EPC;"}));
}

// Whatever arrives, every reply is one well-formed line: ":" and digits, a
// keyword, ";" at the end and nowhere else, no control bytes.
TEST(SimReaderModel, randomBytesOnlyEverGiveWellFormedLines) {
    // A fixed seed gives the same bytes on every run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 rng(7);
    // The start byte, the semicolon and the space are listed twice and so drawn twice as often.
    // That yields more pieces that look like frames and reach further into the parser.
    const std::string alphabet = "\x01\x01:;;  0123456789ABEFUIDRSTGOPNW_\r\n\xff\x7f";
    // One model serves all rounds, so an unfinished frame or a running stream carries over into
    // the next round.
    ReaderModel model{ModelOptions{}};
    std::size_t lines_seen = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const int len = std::uniform_int_distribution<int>(1, 40)(rng);
        for (int i = 0; i < len; ++i)
            bytes +=
                alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        // Random bytes seldom spell a whole command. Rounds 0, 20, 40 and so on therefore start a
        // stream and rounds 10, 30, 50 stop it, which brings stream lines under the same checks.
        if (round % 10 == 0)
            bytes += program_frame(round, round % 20 == 0 ? "M_AUTO 10" : "EPC_STOP");
        model.feed(bytes);
        model.pump_stream();
        for (const std::string& line : model.take_lines()) {
            ++lines_seen;
            ASSERT_GE(line.size(), 4u);
            EXPECT_EQ(line.front(), ':') << line;
            EXPECT_EQ(line.back(), ';') << line;
            // The first semicolon has to be the last character, so there is no other one in the
            // line.
            EXPECT_EQ(line.find(';'), line.size() - 1) << line;
            // Two spaces in a row would mean an empty field.
            EXPECT_EQ(line.find("  "), std::string::npos) << line;
            for (char c : line)
                ASSERT_GE(static_cast<unsigned char>(c), 0x20u) << line;
        }
    }
    // Without this count a model that never answered would pass, since the checks above would not
    // run at all.
    EXPECT_GT(lines_seen, 1000u);
}

// The set drops duplicates, so equal sizes prove that all 1000 UIDs differ. A neighbouring seed
// must already change the first tag.
TEST(SimTagPopulation, sameSeedGivesSameDistinctUids) {
    const TagPopulation a(1000, 42), b(1000, 42), c(1000, 43);
    std::set<Uid> seen;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a.at(i).uid, b.at(i).uid);
        EXPECT_EQ(a.at(i).uid[0], 0xE0);
        seen.insert(a.at(i).uid);
    }
    EXPECT_EQ(seen.size(), a.size());
    EXPECT_NE(a.at(0).uid, c.at(0).uid);
}

} // namespace
} // namespace tarvex::sim
