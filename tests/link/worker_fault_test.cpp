// The worker under faults: a busy port, a port that will not take its
// settings, a device that vanishes while data flows, a reader that takes no
// bytes, a line that never ends, and many quick connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <utility>

#include "link/connection_worker.h"
#include "link/serial_port.h"
#include "tests/link/fake_window.h"
#include "tests/support/process_stats.h"
#include "tests/support/pty_pair.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::FakeWindow;
using test::PtyPair;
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

    std::unique_ptr<TARMCOM> make(TermiosAccess* termios = nullptr) {
        return std::make_unique<TARMCOM>(
            view.mailbox, view, view.connect(), "COM1",
            [this](const std::string&) { return pty.path(); }, termios);
    }
    std::unique_ptr<TARMCOM> start(TermiosAccess* termios = nullptr) {
        auto w = make(termios);
        w->start();
        return w;
    }
    bool opened() {
        return view.wait_for([](const FakeWindow& v) {
            const auto info = v.log(Log::Info);
            return info.size() >= 2 && info[1].find("ARM Open") != std::string::npos;
        });
    }
    bool finished(const TARMCOM& worker, std::chrono::milliseconds timeout = 2s) {
        return view.wait_for([&](const FakeWindow&) { return worker.finished(); }, timeout);
    }
    // Sends the longest frames while the reader reads nothing, until one
    // is not taken within `patience`: the pty's queue is full and the worker
    // waits in its write. Returns how many went out whole before it.
    int wedge(std::chrono::milliseconds patience) {
        for (int sent = 0; sent < 40; ++sent) {
            view.request_send(std::string(kMaxCommandLength, 'W'));
            if (!view.wait_for([](const FakeWindow& v) { return v.send_taken(); }, patience))
                return sent;
        }
        return -1;
    }

    PtyPair pty;
    FakeWindow view;
};

// Settings that are refused outright, or accepted and then not there.
class StubbornPort : public TermiosAccess {
public:
    explicit StubbornPort(int set_error) : set_error_(set_error) {}
    int get(int fd, termios& tio) override {
        if (::tcgetattr(fd, &tio) != 0)
            return errno;
        if (set_called_)
            ::cfsetospeed(&tio, B9600); // the speed did not take
        return 0;
    }
    int set(int fd, const termios& tio) override {
        set_called_ = true;
        if (set_error_ != 0)
            return set_error_;
        return ::tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
    }

private:
    const int set_error_;
    bool set_called_ = false;
};

TEST_F(WorkerFault, portHeldByAnotherOpenFailsAsBusy) {
    SerialPort holder;
    ASSERT_EQ(holder.open(pty.path()), 0);
    auto worker = start();
    ASSERT_TRUE(finished(*worker, 1s));
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_NE(info[1].find("]ARM Error COM1"), std::string::npos);
    EXPECT_EQ(view.failed_error(), EBUSY);
}

struct SettingsCase {
    const char* name;
    int set_error; // what tcsetattr says; 0: it says nothing and the speed does not take
    int reported;
};

class WorkerSettings : public WorkerFault, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(WorkerSettings, portThatCannotBeConfiguredFailsTheOpen) {
    StubbornPort port(GetParam().set_error);
    view.request_send("VERSION");
    auto worker = start(&port);
    ASSERT_TRUE(finished(*worker, 1s));
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_NE(info[1].find("]ARM Error COM1"), std::string::npos);
    EXPECT_NE(info[2].find("]arm port service stop"), std::string::npos);
    EXPECT_EQ(view.failed_error(), GetParam().reported);
    EXPECT_TRUE(view.log(Log::Send).empty());
    EXPECT_EQ(pty.read(1, 100ms), "") << "nothing may reach a port in the wrong mode";
    SerialPort again;
    EXPECT_EQ(again.open(pty.path()), 0) << "the port is closed";
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerSettings,
                         ::testing::Values(SettingsCase{"speedDoesNotTake", 0, kSettingsNotTaken},
                                           SettingsCase{"settingsRefused", EINVAL, EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerFault, writeThatGivesUpEndsTheConnectionAndIsNotLoggedAsSent) {
    auto worker = start();
    ASSERT_TRUE(opened());
    // Every frame that goes out whole is taken at once; the first that
    // finds no room waits, then gives up.
    const int whole = wedge(300ms);
    ASSERT_GT(whole, 0);
    ASSERT_TRUE(finished(*worker, 10s));
    EXPECT_EQ(view.failed_error(), ETIMEDOUT);
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 4u);
    EXPECT_NE(info[2].find("]ARM Error COM1"), std::string::npos);
    EXPECT_EQ(view.log(Log::Send).size(), static_cast<std::size_t>(whole));
    // The frame cut short is not lost: it waits for the next connection.
    const auto waiting = view.mailbox.pending();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->bytes, std::string(kMaxCommandLength, 'W'));
    EXPECT_FALSE(view.send_taken());
}

TEST_F(WorkerFault, stopWhileTheReaderTakesNoBytesEndsWithinASecond) {
    auto worker = start();
    ASSERT_TRUE(opened());
    const int whole = wedge(200ms);
    ASSERT_GT(whole, 0);
    const auto asked = std::chrono::steady_clock::now();
    worker->request_stop();
    worker->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    const auto info = view.log(Log::Info);
    EXPECT_NE(info.back().find("]arm port service stop"), std::string::npos);
    EXPECT_EQ(view.log(Log::Send).size(), static_cast<std::size_t>(whole));
    // The command whose write the stop cut short waits again, its number kept.
    const auto waiting = view.mailbox.pending();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->bytes, std::string(kMaxCommandLength, 'W'));
    EXPECT_FALSE(view.send_taken());
    SerialPort again;
    EXPECT_EQ(again.open(pty.path()), 0) << "the port is closed";
}

// Settings that take, with something happening while they are applied.
class PortWithAHook : public TermiosAccess {
public:
    explicit PortWithAHook(std::function<void()> on_set) : on_set_(std::move(on_set)) {}
    int get(int fd, termios& tio) override { return ::tcgetattr(fd, &tio) == 0 ? 0 : errno; }
    int set(int fd, const termios& tio) override {
        if (on_set_)
            std::exchange(on_set_, nullptr)();
        return ::tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
    }

private:
    std::function<void()> on_set_;
};

// Whatever the moment of a stop, the worker makes its one pass: start line,
// open line, the waiting command sent, stop line, its end reported.
TEST_F(WorkerFault, workerStoppedAtAnyMomentMakesItsOnePass) {
    enum class When { BeforeStart, OperatorBeforeStart, DuringConfigure };
    struct Row {
        const char* name;
        When when;
    };
    for (const Row row : {Row{"asked to stop before it starts", When::BeforeStart},
                          Row{"operator's stop before it starts", When::OperatorBeforeStart},
                          Row{"operator's stop while the port is configured", When::DuringConfigure}}) {
        SCOPED_TRACE(row.name);
        PtyPair peer;
        ASSERT_TRUE(peer.ok());
        // Held open, so that what the worker wrote stays readable at the
        // master after the worker has closed its end.
        const int held = ::open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        FakeWindow window;
        PortWithAHook hook([&] {
            if (row.when == When::DuringConfigure)
                window.disconnect();
        });
        TARMCOM worker(window.mailbox, window, window.connect(), "COM1",
                       [&](const std::string&) { return peer.path(); }, &hook);
        window.request_send("VERSION");
        if (row.when == When::BeforeStart)
            worker.request_stop();
        if (row.when == When::OperatorBeforeStart)
            window.disconnect();
        worker.start();
        ASSERT_TRUE(window.wait_for([&](const FakeWindow&) { return worker.finished(); }, 2s));
        const auto info = window.log(Log::Info);
        ASSERT_EQ(info.size(), 3u);
        EXPECT_NE(info[0].find("]arm port service start.."), std::string::npos);
        EXPECT_NE(info[1].find("]ARM Open COM1"), std::string::npos);
        EXPECT_NE(info[2].find("]arm port service stop"), std::string::npos);
        EXPECT_EQ(window.ended(), 1);
        EXPECT_TRUE(window.send_taken());
        EXPECT_EQ(peer.read(19, 2s), "\x01:00000001 VERSION;");
        ::close(held);
    }
}

// Replaced by a newer connection before it began, a worker opens nothing
// and leaves the waiting command to its successor, which sends it first.
TEST_F(WorkerFault, workerReplacedBeforeItBeganLeavesThePortAndTheCommandToItsSuccessor) {
    view.request_send("VERSION");
    auto first = make();
    auto second = make(); // a newer connection is wanted before the first runs
    first->start();
    ASSERT_TRUE(finished(*first));
    EXPECT_EQ(view.ended(), 1);
    EXPECT_EQ(view.failed_error(), 0);
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 2u) << "start and stop, no open and no error";
    EXPECT_TRUE(view.mailbox.pending());

    second->start(std::move(first));
    ASSERT_TRUE(opened());
    EXPECT_EQ(pty.read(19, 2s), "\x01:00000001 VERSION;");
    EXPECT_TRUE(view.wait_for([](const FakeWindow& v) { return v.send_taken(); }));
    view.disconnect();
    second->wait();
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
    const bool flowing = view.wait_for([](const FakeWindow& v) { return v.rec_total() > 100; });
    vanish = true;
    writer.join();
    ASSERT_TRUE(flowing);
    ASSERT_TRUE(finished(*worker)) << "the worker must leave its loop, not spin on a dead port";
    const auto info = view.log(Log::Info);
    ASSERT_EQ(info.size(), 4u);
    EXPECT_NE(info[2].find("]ARM Error COM1"), std::string::npos);
    EXPECT_NE(info[3].find("]arm port service stop"), std::string::npos);
    EXPECT_EQ(view.failed_error(), EIO);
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
    ASSERT_TRUE(view.wait_for([](const FakeWindow& v) { return v.rec_total() == 1; }, 10s));
    EXPECT_EQ(view.log(Log::Rec)[0].size(), 16u * 64 * 1024 + 1);
    view.disconnect();
    worker->wait();
}

TEST_F(WorkerFault, hundredQuickConnectionsLeaveNoDescriptorOrThreadBehind) {
    {
        // One connection first, so that lazily created state is not counted.
        auto warm = start();
        ASSERT_TRUE(opened());
        view.disconnect();
        warm->wait();
    }
    // A joined thread can stay listed for a moment while the kernel reaps
    // it: the count before is the lowest seen over a short while, and the
    // count after may take a while to come down to it.
    const auto tasks_now = [] { return proc_entries("/proc/self/task"); };
    std::size_t tasks = tasks_now();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(5ms);
        tasks = std::min(tasks, tasks_now());
    }
    const std::size_t fds = proc_entries("/proc/self/fd");
    std::unique_ptr<TARMCOM> previous;
    for (int i = 0; i < 100; ++i) {
        view.clear(Log::Info);
        auto next = make();
        next->start(std::move(previous)); // the old one is stopped and awaited first
        ASSERT_TRUE(opened()) << "cycle " << i;
        previous = std::move(next);
    }
    view.disconnect();
    previous->wait();
    previous.reset();
    EXPECT_EQ(proc_entries("/proc/self/fd"), fds);
    EXPECT_TRUE(view.wait_for([&](const FakeWindow&) { return tasks_now() <= tasks; }, 2s))
        << tasks_now() << " threads, " << tasks << " before";
}

} // namespace
} // namespace tarvex
