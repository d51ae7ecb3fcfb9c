// The worker under faults: a busy port, a device that vanishes while data
// flows, a line that never ends, and many quick connections.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "link/connection_worker.h"
#include "tests/link/fake_view.h"
#include "tests/support/process_stats.h"
#include "tests/support/pty_pair.h"
#include "link/serial_port.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::FakeView;
using test::PtyPair;
using Flag = FakeView::Flag;
using test::proc_entries;
using test::rss_kib;

// Sanitizer runtimes keep freed memory in quarantine and add shadow memory:
// resident size says nothing about our allocations there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

class WorkerFault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }

    std::unique_ptr<TARMCOM> start() {
        auto w =
            std::make_unique<TARMCOM>(view, [this](const std::u16string&) { return pty.path(); });
        view.run = Flag::Red;
        w->start();
        return w;
    }
    bool opened() {
        return view.wait_for([](const FakeView& v) {
            const auto info = v.log(Log::Info);
            return info.size() >= 2 && info[1].find(u"ARM Open") != std::u16string::npos;
        });
    }

    PtyPair pty;
    FakeView view;
};

TEST_F(WorkerFault, portHeldByAnotherOpenFailsAsBusy) {
    SerialPort holder;
    ASSERT_EQ(holder.open(pty.path()), 0);
    auto worker = start();
    ASSERT_TRUE(view.wait_for([&](const FakeView&) { return worker->finished(); }, 1s));
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_NE(info[1].find(u"]ARM Error COM1"), std::u16string::npos);
    EXPECT_EQ(view.run.load(), Flag::Black);
    EXPECT_EQ(view.failed_error(), EBUSY);
}

TEST_F(WorkerFault, deviceVanishingWhileRepliesFlowEndsTheConnectionAndFreesThePort) {
    auto worker = start();
    ASSERT_TRUE(opened());
    // The reader writes until told to vanish, then closes its end at once,
    // with replies still on their way.
    std::atomic<bool> vanish{false};
    std::thread writer([&] {
        const std::string line = "\r\n:00000001 REC_ID 1 UE0040000C2656D01;";
        while (!vanish && pty.write(line)) {
        }
        pty.close_master();
    });
    const bool flowing = view.wait_for([](const FakeView& v) { return v.rec_total() > 100; });
    vanish = true;
    writer.join();
    ASSERT_TRUE(flowing);
    ASSERT_TRUE(view.wait_for([&](const FakeView&) { return worker->finished(); }, 2s))
        << "the worker must leave its loop, not spin on a dead port";
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 4u);
    EXPECT_NE(info[2].find(u"]ARM Error COM1"), std::u16string::npos);
    EXPECT_NE(info[3].find(u"]arm port service stop"), std::u16string::npos);
    EXPECT_EQ(view.run.load(), Flag::Black);
}

TEST_F(WorkerFault, megabyteWithoutSemicolonIsHeldWithoutCrashOrBloat) {
    auto worker = start();
    ASSERT_TRUE(opened());
    const long before = rss_kib();
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(pty.write(chunk));
    // Let the worker take it all in: resident size stops growing.
    long now = rss_kib(), last = -1;
    for (int i = 0; i < 50 && now != last; ++i) {
        std::this_thread::sleep_for(100ms);
        last = now;
        now = rss_kib();
    }
    const long grown = now - before;
    if (kResidentSizeIsMeaningful) {
        // Allow half a megabyte for the allocator and the test itself.
        EXPECT_LT(grown, 1024 + 512) << "grew by " << grown << " KiB for 1024 KiB received";
    }
    ASSERT_TRUE(pty.write(";"));
    ASSERT_TRUE(view.wait_for([](const FakeView& v) { return v.rec_total() == 1; }, 10s));
    EXPECT_EQ(view.log(Log::Rec)[0].size(), 16u * 64 * 1024 + 1);
    view.run = Flag::Blue;
    worker->wait();
}

TEST_F(WorkerFault, hundredQuickConnectionsLeaveNoDescriptorOrThreadBehind) {
    {
        // One connection first, so that lazily created state is not counted.
        auto warm = start();
        ASSERT_TRUE(opened());
        view.run = Flag::Blue;
        warm->wait();
    }
    const std::size_t fds = proc_entries("/proc/self/fd");
    const std::size_t tasks = proc_entries("/proc/self/task");
    std::unique_ptr<TARMCOM> previous;
    for (int i = 0; i < 100; ++i) {
        view.clear_log(Log::Info);
        view.run = Flag::Red;
        auto next =
            std::make_unique<TARMCOM>(view, [this](const std::u16string&) { return pty.path(); });
        next->start(std::move(previous)); // the old one is stopped and awaited first
        ASSERT_TRUE(opened()) << "cycle " << i;
        previous = std::move(next);
    }
    view.run = Flag::Blue;
    previous->wait();
    previous.reset();
    EXPECT_EQ(proc_entries("/proc/self/fd"), fds);
    EXPECT_EQ(proc_entries("/proc/self/task"), tasks);
}

} // namespace
} // namespace tarvex
