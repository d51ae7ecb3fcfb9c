// publish's queue of lines on disk, alone: appended, acknowledged, opened
// again as after a kill -9, torn and damaged records, its bounds, and a
// queue far past the MQTT library's 65,535 messages in flight.

#include "cli/line_spool.h"
#include "tests/cli/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvex::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr LineSpool::Bounds kRoomy{1u << 30, 1ull << 40};

std::string payload(uint64_t n) {
    return "{\"text\":\"REC_ID " + std::to_string(n) + "\",\"id\":\"run-" + std::to_string(n) +
           "\"}";
}

std::vector<std::string> payloads(uint64_t from, uint64_t count) {
    std::vector<std::string> out;
    for (uint64_t n = from; n < from + count; ++n)
        out.push_back(payload(n));
    return out;
}

// Every record not yet acknowledged, read a few at a time.
std::vector<LineSpool::Record> all_of(LineSpool& spool, std::size_t step = 7) {
    std::vector<LineSpool::Record> all, some;
    uint64_t from = 0;
    for (;;) {
        from = spool.read(from, step, some);
        if (some.empty())
            return all;
        all.insert(all.end(), some.begin(), some.end());
    }
}

std::vector<uint64_t> numbers_of(const std::vector<LineSpool::Record>& records) {
    std::vector<uint64_t> out;
    for (const auto& r : records)
        out.push_back(r.number);
    return out;
}

std::vector<fs::path> segment_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".spool")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `work` in a child process that then ends at once, as on kill -9:
// no destructor runs, nothing more is written. Returns the child's exit
// status (work's result), or -1 when it did not end by itself.
int as_killed(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct AckRow {
    const char* name;
    uint64_t appended;
    std::vector<uint64_t> acknowledged;
    bool saved; // the position saved before the end (else: as after kill -9)
    std::vector<uint64_t> waiting; // read back after opening again
};

class LineSpoolAcks : public ::testing::TestWithParam<AckRow> {};

TEST_P(LineSpoolAcks, whatIsNotKnownAcknowledgedIsReadBackAfterOpeningAgain) {
    const AckRow& row = GetParam();
    TempDir dir;
    std::string error;
    // Each step's failure is the child's exit status.
    const std::string folder = dir.path().string();
    const int status = as_killed([&row, &folder] {
        std::string e;
        LineSpool spool(folder, kRoomy, 200);
        if (!spool.open(e))
            return 1;
        const auto lines = payloads(0, row.appended);
        if (spool.append(std::span(lines).first(row.appended / 2)) != row.appended / 2 ||
            spool.append(std::span(lines).subspan(row.appended / 2)) !=
                row.appended - row.appended / 2)
            return 2;
        for (uint64_t n : row.acknowledged)
            if (!spool.acknowledge(n))
                return 3;
        if (spool.messages() != row.appended - row.acknowledged.size())
            return 4;
        if (row.saved && !spool.save_position())
            return 5;
        ::_exit(0); // with the spool as it is
    });
    ASSERT_EQ(status, 0);
    LineSpool again(dir.path().string(), kRoomy, 200);
    ASSERT_TRUE(again.open(error)) << error;
    EXPECT_TRUE(again.problems().empty()) << again.problems().front();
    const auto records = all_of(again);
    EXPECT_EQ(numbers_of(records), row.waiting);
    for (const auto& r : records)
        EXPECT_EQ(r.payload, payload(r.number));
    EXPECT_EQ(again.messages(), row.waiting.size());
    EXPECT_EQ(LineSpool::measure(dir.path().string()).messages, row.waiting.size());
    // Numbering goes on after the last record, acknowledged or not.
    const std::vector<std::string> one{payload(row.appended)};
    ASSERT_EQ(again.append(one), 1u);
    std::vector<LineSpool::Record> last;
    again.read(row.appended, 10, last);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].number, row.appended);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineSpoolAcks,
    ::testing::Values(
        AckRow{"noneAcknowledged", 5, {}, true, {0, 1, 2, 3, 4}},
        AckRow{"theOldestAcknowledged", 5, {0, 1}, true, {2, 3, 4}},
        AckRow{"acknowledgedOutOfOrder", 6, {0, 2, 3, 5}, true, {1, 2, 3, 4, 5}},
        AckRow{"allAcknowledged", 30, [] {
                   std::vector<uint64_t> v;
                   for (uint64_t n = 0; n < 30; ++n)
                       v.push_back(n);
                   return v;
               }(), true, {}},
        AckRow{"acknowledgedButNotSavedBeforeAKill", 5, {0, 1, 2}, false, {0, 1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record cut short (a write cut by a crash or a full disk) or failing its
// checksum ends its segment: it and what follows it there are dropped and
// told, never read back; other segments are untouched.
struct DamageRow {
    const char* name;
    uint64_t record;  // the damaged record
    int64_t at;       // its byte: from its start (>= 0), or the file cut this far into it (< 0)
    std::vector<uint64_t> kept;
};

class LineSpoolDamage : public ::testing::TestWithParam<DamageRow> {};

TEST_P(LineSpoolDamage, aTornOrDamagedRecordIsDroppedWithTheRestOfItsSegment) {
    const DamageRow& row = GetParam();
    TempDir dir;
    std::string error;
    std::vector<uint64_t> starts; // each record's offset in the first segment
    {
        // Three records a segment: one append each, 3 * ~50 bytes > 120.
        LineSpool spool(dir.path().string(), kRoomy, 120);
        ASSERT_TRUE(spool.open(error)) << error;
        uint64_t offset = 0;
        for (uint64_t n = 0; n < 6; ++n) {
            const std::vector<std::string> one{payload(n)};
            ASSERT_EQ(spool.append(one), 1u);
            if (n < 3)
                starts.push_back(offset);
            offset += LineSpool::kRecordHead + one[0].size();
        }
    }
    const auto files = segment_files(dir.path());
    ASSERT_EQ(files.size(), 2u);
    const uint64_t start = starts[row.record];
    if (row.at < 0) {
        fs::resize_file(files[0], start + static_cast<uint64_t>(-row.at));
    } else {
        std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(start) + row.at);
        const char c = static_cast<char>(f.get() ^ 0x20);
        f.seekp(static_cast<std::streamoff>(start) + row.at);
        f.put(c);
    }
    EXPECT_EQ(LineSpool::measure(dir.path().string()).messages, row.kept.size())
        << "measured without opening";
    {
        LineSpool spool(dir.path().string(), kRoomy, 120);
        ASSERT_TRUE(spool.open(error)) << error;
        ASSERT_EQ(spool.problems().size(), 1u);
        EXPECT_NE(
            spool.problems()[0].find("from record " + std::to_string(row.record) + " on dropped"),
            std::string::npos)
            << spool.problems()[0];
        const auto records = all_of(spool);
        EXPECT_EQ(numbers_of(records), row.kept);
        for (const auto& r : records)
            EXPECT_EQ(r.payload, payload(r.number));
    }
    // Cut where it ended: told once, not at every opening.
    LineSpool third(dir.path().string(), kRoomy, 120);
    ASSERT_TRUE(third.open(error)) << error;
    EXPECT_TRUE(third.problems().empty());
    EXPECT_EQ(numbers_of(all_of(third)), row.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineSpoolDamage,
    ::testing::Values(DamageRow{"lastRecordCutInItsHead", 2, -7, {0, 1, 3, 4, 5}},
                      DamageRow{"lastRecordCutInItsPayload", 2, -20, {0, 1, 3, 4, 5}},
                      DamageRow{"checksumMismatchInTheMiddle", 1, 25, {0, 3, 4, 5}},
                      DamageRow{"lengthDamagedInTheFirst", 0, 1, {3, 4, 5}},
                      DamageRow{"numberDamaged", 1, 9, {0, 3, 4, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSpool, aSegmentGoesOnceEverythingInItIsAcknowledged) {
    TempDir dir;
    std::string error;
    LineSpool spool(dir.path().string(), kRoomy, 120);
    ASSERT_TRUE(spool.open(error)) << error;
    for (uint64_t n = 0; n < 8; ++n) {
        const std::vector<std::string> one{payload(n)};
        ASSERT_EQ(spool.append(one), 1u);
    }
    ASSERT_EQ(segment_files(dir.path()).size(), 3u);
    // All of the first segment but its last record: it stays.
    for (uint64_t n : {0, 1, 3})
        ASSERT_TRUE(spool.acknowledge(n));
    ASSERT_TRUE(spool.save_position());
    EXPECT_EQ(segment_files(dir.path()).size(), 3u);
    ASSERT_TRUE(spool.acknowledge(2));
    EXPECT_FALSE(spool.acknowledge(2)) << "acknowledged twice";
    ASSERT_TRUE(spool.save_position());
    const auto files = segment_files(dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "lines-0000000000000003.spool");
    EXPECT_EQ(numbers_of(all_of(spool)), (std::vector<uint64_t>{4, 5, 6, 7}));
    // The last one, acknowledged whole, stays for appends until full.
    for (uint64_t n = 4; n < 8; ++n)
        ASSERT_TRUE(spool.acknowledge(n));
    ASSERT_TRUE(spool.save_position());
    EXPECT_EQ(segment_files(dir.path()).size(), 1u);
    EXPECT_EQ(spool.messages(), 0u);
    EXPECT_EQ(spool.bytes(), 0u);
}

struct BoundRow {
    const char* name;
    LineSpool::Bounds bounds;
    std::size_t taken; // of 6 payloads of 36 bytes, 52 on disk
};

class LineSpoolBounds : public ::testing::TestWithParam<BoundRow> {};

TEST_P(LineSpoolBounds, payloadsPastABoundAreRefusedAndRoomComesBackWithAcknowledgements) {
    const BoundRow& row = GetParam();
    TempDir dir;
    std::string error;
    LineSpool spool(dir.path().string(), row.bounds);
    ASSERT_TRUE(spool.open(error)) << error;
    const std::vector<std::string> lines(6, std::string(36, 'x'));
    EXPECT_EQ(spool.append(lines), row.taken);
    EXPECT_EQ(spool.error(), "") << "refused by the bounds, not the disk";
    EXPECT_EQ(spool.messages(), row.taken);
    EXPECT_EQ(spool.bytes(), row.taken * 52);
    EXPECT_EQ(spool.append(std::span(lines).subspan(row.taken)), 0u) << "still full";
    // What was refused is not there, and numbering has no hole.
    EXPECT_EQ(numbers_of(all_of(spool)).size(), row.taken);
    ASSERT_TRUE(spool.acknowledge(0));
    EXPECT_EQ(spool.append(std::span(lines).subspan(row.taken)), 1u) << "room for one again";
    EXPECT_EQ(spool.next_number(), row.taken + 1);
    EXPECT_EQ(LineSpool::measure(dir.path().string()).bytes, spool.bytes() + 52)
        << "the acknowledgement is not saved yet";
}

INSTANTIATE_TEST_SUITE_P(Rows, LineSpoolBounds,
                         ::testing::Values(BoundRow{"byMessages", {4, 1u << 20}, 4},
                                           BoundRow{"byBytes", {100, 4 * 52 + 51}, 4},
                                           BoundRow{"byBytesExactly", {100, 4 * 52}, 4},
                                           BoundRow{"oneMessage", {1, 1u << 20}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineSpool, aWriteTheDiskRefusesLeavesNothingHalfWritten) {
    TempDir dir;
    const std::string folder = dir.path().string();
    // A full disk, in a child: the file size limit (its signal ignored).
    const int status = as_killed([&folder] {
        std::signal(SIGXFSZ, SIG_IGN);
        std::string e;
        LineSpool spool(folder, kRoomy);
        if (!spool.open(e) || spool.append(payloads(0, 3)) != 3)
            return 1;
        const rlimit limit{spool.bytes() + 30, spool.bytes() + 30};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        // Two records: the first would fit, the write of both is cut short.
        if (spool.append(payloads(3, 2)) != 0 || spool.error().empty())
            return 3;
        if (spool.messages() != 3 || spool.next_number() != 3)
            return 4;
        return spool.save_position() ? 0 : 5;
    });
    ASSERT_EQ(status, 0);
    std::string error;
    LineSpool spool(folder, kRoomy);
    ASSERT_TRUE(spool.open(error)) << error;
    EXPECT_TRUE(spool.problems().empty()) << spool.problems().front();
    EXPECT_EQ(numbers_of(all_of(spool)), (std::vector<uint64_t>{0, 1, 2}));
    // A folder that is not there is told.
    LineSpool other((dir.path() / "missing").string(), kRoomy);
    EXPECT_FALSE(other.open(error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(LineSpool, farMoreThanTheLibrarysSixtyFiveThousandMessagesComeBackInOrder) {
    TempDir dir;
    std::string error;
    constexpr uint64_t kCount = 150000;
    {
        LineSpool spool(dir.path().string(), {1000000, 256u << 20});
        ASSERT_TRUE(spool.open(error)) << error;
        for (uint64_t n = 0; n < kCount; n += 1000)
            ASSERT_EQ(spool.append(payloads(n, 1000)), 1000u) << n;
        EXPECT_GT(spool.segments(), 1u);
        // The first 70,000 acknowledged, and the position saved; then a kill.
        for (uint64_t n = 0; n < 70000; ++n)
            ASSERT_TRUE(spool.acknowledge(n));
        ASSERT_TRUE(spool.save_position());
    }
    LineSpool spool(dir.path().string(), {1000000, 256u << 20});
    ASSERT_TRUE(spool.open(error)) << error;
    EXPECT_EQ(spool.messages(), kCount - 70000);
    uint64_t expected = 70000;
    std::vector<LineSpool::Record> some;
    uint64_t from = 0;
    for (;;) {
        from = spool.read(from, 1000, some);
        if (some.empty())
            break;
        for (const auto& r : some) {
            ASSERT_EQ(r.number, expected);
            ASSERT_EQ(r.payload, payload(expected));
            ++expected;
        }
    }
    EXPECT_EQ(expected, kCount);
    // Read again from the oldest (a fresh client sends it all again).
    spool.read(0, 1, some);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].number, 70000u);
}

TEST(LineSpool, aDamagedPositionSendsEverythingKeptAgain) {
    TempDir dir;
    std::string error;
    {
        LineSpool spool(dir.path().string(), kRoomy);
        ASSERT_TRUE(spool.open(error)) << error;
        ASSERT_EQ(spool.append(payloads(0, 4)), 4u);
        ASSERT_TRUE(spool.acknowledge(0));
        ASSERT_TRUE(spool.acknowledge(1));
    }
    std::fstream f(dir.path() / "acknowledged", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('\x7f');
    f.close();
    LineSpool spool(dir.path().string(), kRoomy);
    ASSERT_TRUE(spool.open(error)) << error;
    ASSERT_EQ(spool.problems().size(), 1u);
    EXPECT_NE(spool.problems()[0].find("every line kept is sent again"), std::string::npos);
    EXPECT_EQ(numbers_of(all_of(spool)), (std::vector<uint64_t>{0, 1, 2, 3}));
}

} // namespace
} // namespace tarvex::cli
