// The mailbox into the worker and the event queue out of it, on their own:
// what is posted is taken once, the latest command wins, the wake-up
// descriptor wakes a poll(), and events keep their order across threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <poll.h>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "link/event_queue.h"
#include "link/mailbox.h"

namespace tarvex {
namespace {

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(Mailbox, latestCommandNotYetTakenWinsAndIsTakenOnce) {
    Mailbox box;
    EXPECT_FALSE(box.take_command());
    const uint64_t first = box.post_command("FIRST");
    const uint64_t second = box.post_command("SECOND");
    EXPECT_GT(second, first);
    const auto taken = box.take_command();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes, "SECOND");
    EXPECT_EQ(taken->request, second);
    EXPECT_FALSE(box.take_command());
}

TEST(Mailbox, replacingTheTextKeepsTheRequestAndNeedsOneWaiting) {
    Mailbox box;
    EXPECT_FALSE(box.replace_pending("EDIT"));
    const uint64_t request = box.post_command("VERSION");
    EXPECT_TRUE(box.replace_pending("GET_TEMPERATURE", U'\u0401'));
    const auto taken = box.take_command();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes, "GET_TEMPERATURE");
    EXPECT_EQ(taken->refused, U'\u0401');
    EXPECT_EQ(taken->request, request);
}

// A command taken and then not written whole waits again with its number,
// carrying the text the window gave it meanwhile, unless a newer one waits.
TEST(Mailbox, aCommandPutBackKeepsItsNumberAndTakesTheLatestText) {
    struct Row {
        const char* name;
        bool edited;     // the window changed the text while it was out
        bool newer_post; // the window posted a new command meanwhile
        std::string waiting;
    };
    for (const Row& row : {Row{"as taken", false, false, "FIRST"},
                           Row{"edited while out", true, false, "EDITED"},
                           Row{"a newer command stays", true, true, "NEWER"}}) {
        SCOPED_TRACE(row.name);
        Mailbox box;
        const uint64_t first = box.post_command("FIRST");
        std::optional<Mailbox::Command> taken = box.take_command();
        ASSERT_TRUE(taken);
        if (row.edited) {
            EXPECT_FALSE(box.replace_pending("EDITED"));
        }
        if (row.newer_post)
            box.post_command("NEWER");
        EXPECT_EQ(box.put_back(*taken), !row.newer_post);
        const std::optional<Mailbox::Command> again = box.take_command();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->bytes, row.waiting);
        if (!row.newer_post) {
            EXPECT_EQ(again->request, first);
        }
        EXPECT_FALSE(box.take_command());
    }
}

TEST(Mailbox, onlyTheLatestConnectionIsWanted) {
    Mailbox box;
    EXPECT_FALSE(box.wanted(0));
    const uint64_t one = box.want_connection();
    EXPECT_TRUE(box.wanted(one));
    const uint64_t two = box.want_connection();
    EXPECT_FALSE(box.wanted(one));
    EXPECT_TRUE(box.wanted(two));
    box.drop_connection();
    EXPECT_FALSE(box.wanted(two));
}

TEST(Mailbox, everyPostWakesTheDescriptorUntilCleared) {
    Mailbox box;
    ASSERT_GE(box.wake_fd(), 0);
    EXPECT_FALSE(readable(box.wake_fd(), 0));
    box.post_command("VERSION");
    EXPECT_TRUE(readable(box.wake_fd(), 0));
    box.clear_wake();
    EXPECT_FALSE(readable(box.wake_fd(), 0));
    box.want_connection();
    EXPECT_TRUE(readable(box.wake_fd(), 0));
    box.clear_wake();
    box.drop_connection();
    EXPECT_TRUE(readable(box.wake_fd(), 0));
}

// A window thread posts while a worker thread blocks in poll() and takes:
// every request is either taken or replaced by a later one, none twice, and
// the last one is always taken.
TEST(Mailbox, postsFromAnotherThreadWakeABlockedTakerAndNoneIsTakenTwice) {
    Mailbox box;
    constexpr uint64_t kPosts = 2000;
    std::atomic<bool> done{false};
    uint64_t last_taken = 0, taken = 0;
    bool in_order = true;
    std::thread worker([&] {
        while (last_taken != kPosts) {
            pollfd p{box.wake_fd(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            box.clear_wake();
            while (auto c = box.take_command()) {
                in_order = in_order && c->request > last_taken &&
                           c->bytes == "C" + std::to_string(c->request);
                last_taken = c->request;
                ++taken;
            }
        }
        done = true;
    });
    for (uint64_t i = 1; i <= kPosts; ++i)
        ASSERT_EQ(box.post_command("C" + std::to_string(i)), i);
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(in_order);
    EXPECT_GE(taken, 1u);
    EXPECT_LE(taken, kPosts);
}

// Whether the queue's wake-up descriptor is readable now, consuming it if so.
bool woken_now(EventQueue& queue) {
    const bool woken = readable(queue.wake_fd(), 0);
    if (woken)
        queue.clear_wake();
    return woken;
}

TEST(EventQueue, wakesOnceForABurstAndAgainOnlyAfterThePollingStops) {
    EventQueue queue;
    ASSERT_GE(queue.wake_fd(), 0);
    EXPECT_FALSE(woken_now(queue));
    queue.push(LogCleared{Log::Rec});
    queue.push(LineAdded{Log::Rec, "a;"});
    EXPECT_TRUE(woken_now(queue));
    EXPECT_FALSE(woken_now(queue)) << "a burst wakes once";
    EXPECT_EQ(queue.take().size(), 2u);
    queue.start_polling();
    queue.push(LineAdded{Log::Rec, "b;"});
    EXPECT_FALSE(woken_now(queue)) << "a polling consumer is not woken";
    EXPECT_FALSE(queue.stop_polling_if_idle()) << "events wait: it polls on";
    EXPECT_EQ(queue.take().size(), 1u);
    EXPECT_TRUE(queue.stop_polling_if_idle());
    queue.push(LineAdded{Log::Rec, "c;"});
    EXPECT_TRUE(woken_now(queue));
}

// A worker thread pushes while the consumer takes batches the way the
// window does: it blocks on the descriptor, then polls until a poll finds
// nothing. No wake is lost (the consumer never waits forever) and every
// event arrives once, in order.
TEST(EventQueue, eventsFromAnotherThreadArriveOnceAndInOrderWithoutALostWake) {
    EventQueue queue;
    ASSERT_GE(queue.wake_fd(), 0);
    constexpr int kEvents = 20000;
    std::thread worker([&] {
        for (int i = 0; i < kEvents; ++i)
            queue.push(LineAdded{Log::Rec, std::to_string(i)});
        queue.push(ConnectionEnded{1});
    });
    int next = 0;
    bool ended = false, in_order = true, lost = false;
    while (!ended && !lost) {
        lost = !readable(queue.wake_fd(), 5000);
        queue.clear_wake();
        queue.start_polling();
        do {
            for (LinkEvent& e : queue.take()) {
                if (auto* line = std::get_if<LineAdded>(&e))
                    in_order = in_order && line->line == std::to_string(next++);
                else
                    ended = std::holds_alternative<ConnectionEnded>(e);
            }
        } while (!queue.stop_polling_if_idle());
    }
    worker.join();
    EXPECT_FALSE(lost) << "an event came and no wake followed";
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, kEvents);
    EXPECT_TRUE(queue.take().empty());
}

// A consumer that takes batches on its own timer (while lines stream) is
// woken again only for an event someone may be waiting for.
struct PromptRow {
    const char* name;
    std::vector<LinkEvent> before; // pushed and taken before the consumer polls
    LinkEvent event;               // pushed while it polls
    bool wakes;
};

std::ostream& operator<<(std::ostream& out, const PromptRow& row) {
    return out << row.name;
}

// A line of `log` that arrived `ms` milliseconds into the test's own time.
LineAdded line_at(Log log, int64_t ms) {
    return LineAdded{log, "x;", 0, (1000 + ms) * 1000000};
}

class EventQueueWhilePolling : public ::testing::TestWithParam<PromptRow> {};

TEST_P(EventQueueWhilePolling, wakesTheConsumerOnlyForWhatIsNotPartOfAStream) {
    const PromptRow& row = GetParam();
    EventQueue queue;
    ASSERT_GE(queue.wake_fd(), 0);
    for (const LinkEvent& e : row.before)
        queue.push(e);
    queue.clear_wake();
    queue.take();
    queue.start_polling();
    queue.push(row.event);
    EXPECT_EQ(woken_now(queue), row.wakes);
    EXPECT_EQ(queue.take().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EventQueueWhilePolling,
    ::testing::Values(
        PromptRow{"firstReplyWakes", {}, line_at(Log::Rec, 0), true},
        PromptRow{"replyFourMsAfterTheLastRidesAlong", {line_at(Log::Rec, 0)},
                  line_at(Log::Rec, 4), false},
        PromptRow{"replyJustUnderFiftyMsAfterTheLastRidesAlong", {line_at(Log::Rec, 0)},
                  line_at(Log::Rec, 49), false},
        PromptRow{"replyFiftyMsAfterTheLastWakes", {line_at(Log::Rec, 0), line_at(Log::Rec, 4)},
                  line_at(Log::Rec, 54), true},
        PromptRow{"sentFrameDuringAReplyStreamWakes", {line_at(Log::Rec, 0), line_at(Log::Rec, 4)},
                  line_at(Log::Send, 6), true},
        PromptRow{"sentFrameTenMsAfterTheLastRidesAlong", {line_at(Log::Send, 0)},
                  line_at(Log::Send, 10), false},
        PromptRow{"statusLineDuringAStreamWakes", {line_at(Log::Rec, 0), line_at(Log::Rec, 4)},
                  LineAdded{Log::Info, "s", 0, 0}, true},
        PromptRow{"uidOfAStreamedReplyRidesAlong", {line_at(Log::Rec, 0), line_at(Log::Rec, 4)},
                  UidFound{"E0"}, false},
        PromptRow{"takenCommandOfAStreamedFrameRidesAlong",
                  {line_at(Log::Send, 0), line_at(Log::Send, 4)}, CommandTaken{7}, false},
        PromptRow{"lostPortDuringAStreamWakes", {line_at(Log::Rec, 0), line_at(Log::Rec, 4)},
                  PortFailed{1, "/dev/ttyUSB0", 5}, true},
        PromptRow{"lineWithoutItsMomentRidesAlong", {line_at(Log::Rec, 0)},
                  LineAdded{Log::Rec, "x;"}, false}),
    [](const ::testing::TestParamInfo<PromptRow>& info) { return std::string(info.param.name); });

TEST(EventQueue, promptEventsWakeAPollingConsumerOnceBetweenTwoTakes) {
    EventQueue queue;
    ASSERT_GE(queue.wake_fd(), 0);
    queue.start_polling();
    queue.push(line_at(Log::Rec, 0));
    queue.push(line_at(Log::Rec, 100));
    EXPECT_TRUE(woken_now(queue));
    EXPECT_FALSE(woken_now(queue)) << "the first prompt one has woken it already";
    EXPECT_EQ(queue.take().size(), 2u);
    queue.push(line_at(Log::Rec, 200));
    EXPECT_TRUE(woken_now(queue));
}

} // namespace
} // namespace tarvex
