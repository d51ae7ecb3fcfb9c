/*
 * Drives the text side of the link from tables. Incoming bytes pass through a ReplyAssembler,
 * which keeps the unfinished part between calls and hands back a line at its semicolon; finished
 * lines are then read for a field, a UID or a refusal. For outgoing commands, the stored write
 * code is filled in where none was typed, and masking hides that code in any text that is shown.
 * The assembler's state depends on byte order, so one stream needs one assembler from start to
 * end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "link/reply_lines.h"
#include "link/secret_mask.h"

namespace tarvex {
namespace {

// Feeds chunks of bytes (as separate reads would deliver them) through one
// assembler; collects the completed lines and the last UID text set.
struct Intake {
    std::vector<std::string> lines;
    // Unset means that no line counted as a REC_ID; an empty string means that one did but carried
    // no UID. The two must stay apart, because an empty result has to replace the UID of an
    // earlier tag.
    std::optional<std::string> uid;

    void feed(ReplyAssembler& a, const std::string& bytes) {
        for (char c : bytes) {
            // Only the byte that completes a line gives a value. The cast turns a char that may be
            // negative into its byte, so 0xE9 arrives as 233.
            if (auto line = a.take(static_cast<uint8_t>(c))) {
                lines.push_back(*line);
                if (auto u = rec_id_uid(*line))
                    uid = *u;
            }
        }
    }
};

struct IntakeCase {
    const char* name;
    // The boundaries between reads carry no meaning: a line may begin in one read and end several
    // reads later.
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::optional<std::string> uid;
};

class ByteIntake : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(ByteIntake, formsTheTabledLinesAndUid) {
    const IntakeCase& c = GetParam();
    // One assembler serves all reads of a case; a new one for each chunk would lose the unfinished
    // line between them.
    ReplyAssembler a;
    Intake in;
    for (const std::string& chunk : c.reads)
        in.feed(a, chunk);
    EXPECT_EQ(in.lines, c.lines);
    EXPECT_EQ(in.uid, c.uid);
}

// A byte below 0x10 drops the unfinished text, so "ab", 0x0F, "cd", 0x00, "ef;" leaves just "ef;".
// That row gives its length, 6, because a string built from the bare literal would end at the zero
// byte. For the UID, the first character of the fourth field is skipped and up to sixteen more are
// set in pairs: "xE004" gives "E0 04", and "xE00" gives "E0 0".
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteIntake,
    ::testing::Values(
        IntakeCase{"plainLine", {"\x01:00000005 VERSION 2.1;"}, {":00000005 VERSION 2.1;"}, {}},
        IntakeCase{"lineSplitAcrossReadsIsJoined",
                   {"\r\n:0000", "0005 VER", "SION", " 2.1", ";"},
                   {":00000005 VERSION 2.1;"},
                   {}},
        IntakeCase{"controlBytesDiscardWhatCameBefore",
                   {"garbage\x01:1 A;junk\r\n:2 B;", "x\ny;"},
                   {":1 A;", ":2 B;", "y;"},
                   {}},
        IntakeCase{"everyByteBelow0x10Resets", {"ab\x0F", std::string("cd\0ef;", 6)}, {"ef;"}, {}},
        IntakeCase{"semicolonAloneIsALine", {"\x01;"}, {";"}, {}},
        IntakeCase{"highBytesAreKeptAsTheyCame", {"\xE9\xFF\x80;"}, {"\xE9\xFF\x80;"}, {}},
        IntakeCase{"recIdGivesUid",
                   {"\r\n:00000005 REC_ID 1 UE0040000C2656D01;"},
                   {":00000005 REC_ID 1 UE0040000C2656D01;"},
                   "E0 04 00 00 C2 65 6D 01"},
        IntakeCase{"recIdLongFieldUsesCharactersTwoToSeventeen",
                   {":1 REC_ID 1 xAABBCCDDEEFF0011TAIL;"},
                   {":1 REC_ID 1 xAABBCCDDEEFF0011TAIL;"},
                   "AA BB CC DD EE FF 00 11"},
        IntakeCase{"recIdLowerCaseIsOnlyLogged",
                   {":1 rec_id 1 UE0040000C2656D01;"},
                   {":1 rec_id 1 UE0040000C2656D01;"},
                   {}},
        IntakeCase{"recIdShortFieldGivesThePairsThatAreThere",
                   {":1 REC_ID 1 xE004;"},
                   {":1 REC_ID 1 xE004;"},
                   "E0 04"},
        IntakeCase{"recIdOddFieldLeavesLastCharacterAlone",
                   {":1 REC_ID 1 xE00;"},
                   {":1 REC_ID 1 xE00;"},
                   "E0 0"},
        IntakeCase{"recIdWithoutFourthFieldGivesEmptyUidNotAnEarlierOne",
                   {":1 REC_ID 1 UE0040000C2656D01;", ":2 REC_ID 1;"},
                   {":1 REC_ID 1 UE0040000C2656D01;", ":2 REC_ID 1;"},
                   ""},
        IntakeCase{
            "recIdOneCharacterFieldGivesEmptyUid", {":1 REC_ID 1 U;"}, {":1 REC_ID 1 U;"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
    const char* name;
    // The semicolon is not counted here, but it is in the pieces: kMax bytes before it make one
    // piece of kMax + 1.
    std::size_t before; // bytes before the ";" (0: no ";")
    std::vector<std::size_t> pieces; // sizes handed on, the ";" counted
};

class LongLine : public ::testing::TestWithParam<CutCase> {};

// Past kMaxLine bytes a line goes on in pieces, every one of them said to
// be cut; a line within the bound is whole and not cut; a control byte
// ends the cutting.
TEST_P(LongLine, isHandedOnInPiecesOfTheBoundEachSaidToBeCut) {
    ReplyAssembler a;
    std::vector<std::size_t> sizes;
    std::vector<bool> cuts;
    const std::size_t n = GetParam().before;
    // Without a terminator, 3 * kMaxLine + 5 bytes push out three full pieces and leave five bytes
    // pending.
    const std::size_t total = n == 0 ? 3 * ReplyAssembler::kMaxLine + 5 : n;
    for (std::size_t i = 0; i < total; ++i) {
        // A full piece comes out with the byte that no longer fits, not with the one that fills
        // it. That byte then begins the next piece, which is how a line of exactly kMaxLine bytes
        // can still end whole.
        if (auto piece = a.take('A')) {
            sizes.push_back(piece->size());
            // Asked right after the take, while the answer still belongs to the piece just handed
            // over.
            cuts.push_back(a.cut());
        }
    }
    // The bound holds for the unfinished rest too, so input that never brings a semicolon cannot
    // make it grow without limit.
    EXPECT_LE(a.pending().size(), ReplyAssembler::kMaxLine);
    if (n != 0) {
        auto last = a.take(';');
        ASSERT_TRUE(last);
        sizes.push_back(last->size());
        cuts.push_back(a.cut());
    }
    EXPECT_EQ(sizes, GetParam().pieces);
    // The semicolon does not count towards the bound, so total is compared without it.
    const bool over = total > ReplyAssembler::kMaxLine;
    // All pieces of one line carry the same flag. The short tail is marked as cut as well, since
    // on its own it would look like a complete line.
    EXPECT_EQ(cuts, std::vector<bool>(sizes.size(), over));
    // After a control byte the next line is whole again.
    a.take('\r');
    std::optional<std::string> line;
    // Each take overwrites the result, so what remains afterwards is the answer to the final
    // semicolon.
    for (char c : std::string(":1 OK;"))
        line = a.take(static_cast<uint8_t>(c));
    EXPECT_EQ(line, ":1 OK;");
    EXPECT_FALSE(a.cut());
}

constexpr std::size_t kMax = ReplyAssembler::kMaxLine;

// For 2 * kMax + 7 bytes, byte kMax + 1 and byte 2 * kMax + 1 each push out a full piece. Seven
// bytes are then pending, and the semicolon makes the last piece eight.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LongLine,
    ::testing::Values(CutCase{"justWithinTheBound", kMax, {kMax + 1}},
                      CutCase{"oneByteOver", kMax + 1, {kMax, 2}},
                      CutCase{"twoPiecesAndATail", 2 * kMax + 7, {kMax, kMax, 8}},
                      CutCase{"noTerminatorAtAll", 0, {kMax, kMax, kMax}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ByteIntake, unfinishedLineStaysPendingAcrossReads) {
    ReplyAssembler a;
    for (char c : std::string(":1 PARTIAL"))
        EXPECT_FALSE(a.take(static_cast<uint8_t>(c)));
    EXPECT_EQ(a.pending(), ":1 PARTIAL");
}

struct FieldCase {
    std::string line;
    // Fields count from 1; asking for field 0 gives an empty string.
    int n;
    std::string field;
};

class GetField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(GetField, returnsTheNthFieldOrEmpty) {
    EXPECT_EQ(get_field(GetParam().line, GetParam().n), GetParam().field);
}

// A space or a semicolon ends a field, and a field that nothing ends does not count: in "a b tail"
// the third is empty. Separators are not merged, so "a  b;" has an empty second field and "b" as
// its third.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetField,
    ::testing::Values(FieldCase{":00000005 VERSION 2.1;", 1, ":00000005"},
                      FieldCase{":00000005 VERSION 2.1;", 2, "VERSION"},
                      FieldCase{":00000005 VERSION 2.1;", 3, "2.1"},
                      FieldCase{":00000005 VERSION 2.1;", 4, ""}, FieldCase{"a  b;", 2, ""},
                      FieldCase{"a  b;", 3, "b"}, FieldCase{"a b tail", 3, ""},
                      FieldCase{";", 1, ""}, FieldCase{";", 2, ""}, FieldCase{"", 1, ""},
                      FieldCase{"a;b;", 2, "b"}, FieldCase{"a b;", 0, ""}));

struct MaskCase {
    std::string frame;
    std::string shown;
};

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecrets, hidesEveryWordAfterTheWriteEnableKeywordHoweverSpelled) {
    // Each hidden word becomes three stars whatever its length, so "381" and "7" look alike and
    // the length is not shown. The separators stay as they were.
    EXPECT_EQ(mask_secrets(GetParam().frame), GetParam().shown);
}

// The keyword matches in either case but only as a whole word: a letter, digit or underscore next
// to it prevents the match, while "=", "-" or the byte 0xE9 does not. A hyphen after it is hidden
// along with the code, so "-381" becomes "***". The 0xE9 row splits its literal because the "A"
// that follows is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Spellings, MaskSecrets,
    ::testing::Values(
        // As the button sends it, and without its space.
        MaskCase{":00000007 ARM_WR_EN 381 ;", ":00000007 ARM_WR_EN *** ;"},
        MaskCase{":00000007 ARM_WR_EN 381;", ":00000007 ARM_WR_EN ***;"},
        // Leading, repeated and trailing spaces.
        MaskCase{":00000007  ARM_WR_EN 381;", ":00000007  ARM_WR_EN ***;"},
        MaskCase{":00000007   ARM_WR_EN   381  ;", ":00000007   ARM_WR_EN   ***  ;"},
        // Lower and mixed case.
        MaskCase{":00000007 arm_wr_en 381;", ":00000007 arm_wr_en ***;"},
        MaskCase{":00000007 Arm_Wr_En 381;", ":00000007 Arm_Wr_En ***;"},
        // A second argument, and a code with a ";" or a tab in it.
        MaskCase{":00000007 ARM_WR_EN 381 999;", ":00000007 ARM_WR_EN *** ***;"},
        MaskCase{":00000007 ARM_WR_EN 3;81;", ":00000007 ARM_WR_EN ***;***;"},
        MaskCase{":00000007 ARM_WR_EN\t381;", ":00000007 ARM_WR_EN\t***;"},
        MaskCase{":00000007 ARM_WR_EN;381;", ":00000007 ARM_WR_EN;***;"},
        // A number past eight digits; a bare command.
        MaskCase{":123456789 ARM_WR_EN 381;", ":123456789 ARM_WR_EN ***;"},
        MaskCase{"  arm_wr_en 381 ", "  arm_wr_en *** "},
        // No code to hide.
        MaskCase{":00000001 ARM_WR_EN ;", ":00000001 ARM_WR_EN ;"},
        MaskCase{":00000001 ARM_WR_EN", ":00000001 ARM_WR_EN"},
        // Not the keyword.
        MaskCase{":00000001 ARM_WR_ENX 381 ;", ":00000001 ARM_WR_ENX 381 ;"},
        MaskCase{":00000001 XARM_WR_EN 381 ;", ":00000001 XARM_WR_EN 381 ;"},
        MaskCase{":00000001 ARM_WR_E 381 ;", ":00000001 ARM_WR_E 381 ;"},
        MaskCase{":00000001 MY_ARM_WR_EN 381;", ":00000001 MY_ARM_WR_EN 381;"},
        MaskCase{":00000001 ARM_WR_EN2 381;", ":00000001 ARM_WR_EN2 381;"},
        MaskCase{":00000001 VERSION;", ":00000001 VERSION;"},
        MaskCase{":00000001 ERROR WRONG_CODE ARM_WR_EN;", ":00000001 ERROR WRONG_CODE ARM_WR_EN;"},
        // A reader's echo of the command, wherever the keyword stands in
        // the line and however the code is joined to it.
        MaskCase{":00000001 VERSION ARM_WR_EN 381;", ":00000001 VERSION ARM_WR_EN ***;"},
        MaskCase{"ERROR UNKNOWN_COMMAND ARM_WR_EN=381", "ERROR UNKNOWN_COMMAND ARM_WR_EN=***"},
        MaskCase{":00000001 ERROR UNKNOWN_COMMAND ARM_WR_EN=381;",
                 ":00000001 ERROR UNKNOWN_COMMAND ARM_WR_EN=***;"},
        MaskCase{":00000001 ARM_WR_EN:381;", ":00000001 ARM_WR_EN:***;"},
        MaskCase{":00000001 ARM_WR_EN,381,7;", ":00000001 ARM_WR_EN,***,***;"},
        MaskCase{"ARM_WR_EN=381", "ARM_WR_EN=***"},
        MaskCase{":00000001 OK cmd=arm_wr_en code=381;", ":00000001 OK cmd=arm_wr_en ***=***;"},
        MaskCase{"\xE9" "ARM_WR_EN 381;", "\xE9" "ARM_WR_EN ***;"},
        MaskCase{":00000001 ARM_WR_EN-381;", ":00000001 ARM_WR_EN***;"}));

struct CodeCase {
    std::string command;
    // The stored code; when it is empty the command goes out unchanged.
    std::string code;
    std::string sent;
};

class WithWriteCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(WithWriteCode, fillsTheStoredCodeOnlyWhereNoneWasTyped) {
    EXPECT_EQ(with_write_code(GetParam().command, GetParam().code), GetParam().sent);
}

// Exactly three stars stand for the masked form and are replaced; four stars, or three with
// another word behind them, count as typed. Filling in also drops the outer spaces but keeps the
// keyword's case, so "  arm_wr_en  " becomes "arm_wr_en 381".
INSTANTIATE_TEST_SUITE_P(
    Commands, WithWriteCode,
    ::testing::Values(
        // The keyword alone, or what the operator sees of a masked command.
        CodeCase{"ARM_WR_EN", "381", "ARM_WR_EN 381"},
        CodeCase{"  arm_wr_en  ", "381", "arm_wr_en 381"},
        CodeCase{"ARM_WR_EN ***", "381", "ARM_WR_EN 381"},
        CodeCase{"ARM_WR_EN *** ", "381", "ARM_WR_EN 381"},
        // A typed code goes as typed; so does anything that is not all stars.
        CodeCase{"ARM_WR_EN 555", "381", "ARM_WR_EN 555"},
        CodeCase{"ARM_WR_EN ****", "381", "ARM_WR_EN ****"},
        CodeCase{"ARM_WR_EN *** 7", "381", "ARM_WR_EN *** 7"},
        // No stored code, or not the keyword.
        CodeCase{"ARM_WR_EN", "", "ARM_WR_EN"},
        CodeCase{"ARM_WR_ENX", "381", "ARM_WR_ENX"},
        CodeCase{"VERSION", "381", "VERSION"}));

TEST(IsRefusal, onlyAnErrorRightAfterTheNumberIsARefusal) {
    EXPECT_TRUE(is_refusal(":00000005 ERROR UNKNOWN_COMMAND;"));
    EXPECT_TRUE(is_refusal(":00000005 ERROR;"));
    // The word has to be the second field; further along it is only part of the reply's text.
    EXPECT_FALSE(is_refusal(":00000005 VERSION ERROR;"));
    // The whole field is compared, so a longer word that begins with ERROR is no refusal.
    EXPECT_FALSE(is_refusal(":00000005 ERRORS 1;"));
    EXPECT_FALSE(is_refusal(":00000005  ERROR;")); // an empty second field
    // With no number in front, ERROR is the first field and does not count.
    EXPECT_FALSE(is_refusal("ERROR;"));
}

} // namespace
} // namespace tarvex
