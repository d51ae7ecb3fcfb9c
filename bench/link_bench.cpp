// The reader link against a pty peer: sustained intake, latency both ways,
// CPU and wake-ups at idle, CPU at the line rate, commands during a stream,
// and resident memory over a long stream.
//
//   tarvex-link-bench            full run (about a minute)
//   tarvex-link-bench --short    correctness only: no line lost, order kept
//   tarvex-link-bench --soak M   M minutes at the line rate, memory at start/end

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "link/connection_worker.h"
#include "bench/counting_view.h"
#include "tests/support/process_stats.h"
#include "bench/reply_streamer.h"
#include "bench/bench_clock.h"

using namespace tarvex;
using namespace tarvex::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One connection of the real worker to a fresh pty peer.
struct Rig {
    ReplyStreamer peer;
    CountingView view;
    std::unique_ptr<TARMCOM> worker;

    bool connect() {
        worker = std::make_unique<TARMCOM>(view.mailbox, view, view.mailbox.want_connection(),
                                           "COM1",
                                           [this](const std::string&) { return peer.path(); });
        worker->start();
        const auto until = Clock::now() + 2s;
        while (view.last_info().find("ARM Open") == std::string::npos) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    ~Rig() {
        view.mailbox.drop_connection();
        if (worker)
            worker->wait();
    }
};

struct IntakeResult {
    int64_t sent = -1;
    uint64_t received = 0, out_of_order = 0;
    double seconds = 0;
};

// Lines from a child process for `seconds` at `rate` bytes/s (0: flat out);
// waits until every line is in or nothing more comes for a second.
IntakeResult intake(double seconds, double rate) {
    Rig rig;
    IntakeResult r;
    if (!rig.connect())
        return r;
    const auto start = Clock::now();
    rig.peer.stream_in_child(seconds, rate);
    r.sent = rig.peer.wait_child();
    uint64_t seen = 0;
    auto progress = Clock::now();
    while (rig.view.lines() < static_cast<uint64_t>(std::max<int64_t>(r.sent, 0))) {
        if (rig.view.lines() != seen) {
            seen = rig.view.lines();
            progress = Clock::now();
        } else if (Clock::now() - progress > 1s) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    r.seconds = std::chrono::duration<double>(rig.view.last_line() - start).count();
    r.received = rig.view.lines();
    r.out_of_order = rig.view.out_of_order();
    return r;
}

// Request to send -> first byte at the peer, in milliseconds.
std::vector<double> send_latency(int samples) {
    Rig rig;
    std::vector<double> ms;
    if (!rig.connect())
        return ms;
    for (int i = 0; i < samples; ++i) {
        rig.peer.drain();
        // Requests land at random points of the worker's pass.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 30000));
        const auto t0 = Clock::now();
        rig.view.request_send("VERSION");
        if (!rig.peer.wait_readable(1s))
            break;
        ms.push_back(seconds_since(t0) * 1000);
    }
    return ms;
}

// ";" written by the peer -> line handed to the window, in milliseconds.
std::vector<double> receive_latency(int samples) {
    Rig rig;
    std::vector<double> ms;
    if (!rig.connect())
        return ms;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 30000));
        const uint64_t before = rig.view.lines();
        const auto t0 = Clock::now();
        rig.peer.write_all(numbered_line(static_cast<uint32_t>(i)));
        while (rig.view.lines() == before && seconds_since(t0) < 1)
            std::this_thread::yield();
        ms.push_back(std::chrono::duration<double, std::milli>(rig.view.last_line() - t0).count());
    }
    return ms;
}

// Share of one core the process used while connected for `seconds`,
// idle (rate < 0) or fed at `rate` bytes/s by a child process. `wakeups`
// gets the worker thread's wake-ups per second.
double cpu_share(double seconds, double rate, double* wakeups = nullptr) {
    Rig rig;
    if (!rig.connect())
        return -1;
    std::this_thread::sleep_for(100ms); // the open's own events are over
    const long w0 = tarvex::test::thread_wakeups("arm_com");
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (rate < 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else {
        rig.peer.stream_in_child(seconds, rate);
        rig.peer.wait_child();
    }
    const double cpu = cpu_seconds() - c0;
    const double took = seconds_since(t0);
    if (wakeups)
        *wakeups = static_cast<double>(tarvex::test::thread_wakeups("arm_com") - w0) / took;
    return cpu / took * 100;
}

struct CommandsResult {
    int64_t sent = -1;
    uint64_t received = 0, out_of_order = 0, garbled = 0;
    int commands = 0, frames = 0, bad_frames = 0;
};

// A stream at the line rate from a child process while `commands` commands
// go out, each `every` after the last was taken: every line must arrive
// whole and in order, and every command must reach the peer as its frame,
// numbered 1, 2, ...
CommandsResult commands_during_stream(int commands, std::chrono::milliseconds every) {
    Rig rig;
    CommandsResult r;
    if (!rig.connect())
        return r;
    // The peer's reading side: frames as they arrive, checked in order.
    std::atomic<bool> reading{true};
    std::atomic<int> frames{0}, bad{0};
    std::thread reader([&] {
        std::string got;
        char buf[4096];
        while (reading) {
            pollfd p{rig.peer.master(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(rig.peer.master(), buf, sizeof buf);
            if (n <= 0)
                continue;
            got.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = got.find(';')) != std::string::npos) {
                char expected[40];
                std::snprintf(expected, sizeof expected, "\x01:%08d INVENTORY_STOP;",
                              frames.load() + 1);
                if (got.compare(0, end + 1, expected) != 0)
                    bad.fetch_add(1);
                frames.fetch_add(1);
                got.erase(0, end + 1);
            }
        }
    });
    const double seconds = std::chrono::duration<double>(every * commands).count() + 0.5;
    rig.peer.stream_in_child(seconds, kLineBytesPerSecond);
    for (int i = 0; i < commands; ++i) {
        std::this_thread::sleep_for(every);
        // Each one taken before the next, so that none replaces another.
        const uint64_t request = rig.view.request_send("INVENTORY_STOP");
        ++r.commands;
        const auto give_up = Clock::now() + 1s;
        while (rig.view.taken() < request && Clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
    }
    r.sent = rig.peer.wait_child();
    const auto until = Clock::now() + 5s;
    while ((rig.view.lines() < static_cast<uint64_t>(std::max<int64_t>(r.sent, 0)) ||
            frames.load() < r.commands) &&
           Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    reading = false;
    reader.join();
    r.received = rig.view.lines();
    r.out_of_order = rig.view.out_of_order();
    r.garbled = rig.view.garbled();
    r.frames = frames.load();
    r.bad_frames = bad.load();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    bool short_mode = false;
    double soak_minutes = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--short"))
            short_mode = true;
        else if (!std::strcmp(argv[i], "--soak") && i + 1 < argc)
            soak_minutes = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--short | --soak MINUTES]\n", argv[0]);
            return 2;
        }
    }

    if (soak_minutes > 0) {
        const long before = tarvex::test::rss_kib();
        const IntakeResult r = intake(soak_minutes * 60, kLineBytesPerSecond);
        const long after = tarvex::test::rss_kib();
        std::printf("soak %.0f min at %.0f B/s: sent %lld, received %llu, lost %lld, "
                    "out of order %llu, RSS %ld KiB -> %ld KiB\n",
                    soak_minutes, kLineBytesPerSecond, static_cast<long long>(r.sent),
                    static_cast<unsigned long long>(r.received),
                    static_cast<long long>(r.sent - static_cast<int64_t>(r.received)),
                    static_cast<unsigned long long>(r.out_of_order), before, after);
        return r.sent > 0 && r.received == static_cast<uint64_t>(r.sent) && r.out_of_order == 0 ? 0
                                                                                                : 1;
    }

    const double flood_seconds = short_mode ? 2 : 10;
    const IntakeResult r = intake(flood_seconds, 0);
    const double line_bytes = static_cast<double>(numbered_line(0).size());
    const double bps = r.seconds > 0 ? r.received * line_bytes / r.seconds : 0;
    const int64_t lost = r.sent - static_cast<int64_t>(r.received);
    std::printf("%-44s %s\n", "measure", "result");
    std::printf("%-44s %.0f B/s, %.0f lines/s, %.1fx the line rate\n",
                "1. sustained intake (flat out)", bps, r.seconds > 0 ? r.received / r.seconds : 0,
                bps / kLineBytesPerSecond);
    std::printf("%-44s sent %lld, received %llu, lost %lld, out of order %llu\n", "   lines",
                static_cast<long long>(r.sent), static_cast<unsigned long long>(r.received),
                static_cast<long long>(lost), static_cast<unsigned long long>(r.out_of_order));
    const bool intact = r.sent > 0 && lost == 0 && r.out_of_order == 0;

    const int samples = short_mode ? 20 : 200;
    const auto send = send_latency(samples);
    std::printf("%-44s p50 %.1f ms, p99 %.1f ms (%zu samples)\n",
                "2. send request -> first byte at peer", percentile(send, 50), percentile(send, 99),
                send.size());
    const auto recv = receive_latency(samples);
    std::printf("%-44s p50 %.1f ms, p99 %.1f ms (%zu samples)\n",
                "3. \";\" at peer -> line at the window", percentile(recv, 50),
                percentile(recv, 99), recv.size());
    bool commands_ok = true;
    if (!short_mode) {
        double wakeups = 0;
        const double idle = cpu_share(10, -1, &wakeups);
        std::printf("%-44s %.3f %% of a core; worker wake-ups %.2f/s\n",
                    "4a. CPU, idle connection (10 s)", idle, wakeups);
        std::printf("%-44s %.2f %% of a core\n", "4b. CPU, stream at the line rate (10 s)",
                    cpu_share(10, kLineBytesPerSecond));
        const CommandsResult c = commands_during_stream(1000, 20ms);
        std::printf("%-44s %d commands, %d frames (%d wrong); lines sent %lld, received %llu, "
                    "lost %lld, out of order %llu, garbled %llu\n",
                    "5. commands during a line-rate stream", c.commands, c.frames, c.bad_frames,
                    static_cast<long long>(c.sent), static_cast<unsigned long long>(c.received),
                    static_cast<long long>(c.sent - static_cast<int64_t>(c.received)),
                    static_cast<unsigned long long>(c.out_of_order),
                    static_cast<unsigned long long>(c.garbled));
        commands_ok = c.sent > 0 && c.received == static_cast<uint64_t>(c.sent) &&
                      c.out_of_order == 0 && c.garbled == 0 && c.frames == c.commands &&
                      c.bad_frames == 0;
    }
    const bool latencies = send.size() == static_cast<std::size_t>(samples) &&
                           recv.size() == static_cast<std::size_t>(samples);
    const bool ok = intact && latencies && commands_ok;
    std::printf("%s: %s\n", short_mode ? "link bench (short)" : "link bench",
                ok ? "no line lost, order kept" : "FAILED");
    return ok ? 0 : 1;
}
