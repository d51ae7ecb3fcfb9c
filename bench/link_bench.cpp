// The reader link against a pty peer: sustained intake, latency both ways,
// CPU at idle and at the line rate, and resident memory over a long stream.
//
//   tarvex-link-bench            full run (about a minute)
//   tarvex-link-bench --short    correctness only: no line lost, order kept
//   tarvex-link-bench --soak M   M minutes at the line rate, memory at start/end

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/connection_worker.h"
#include "bench/counting_view.h"
#include "tests/support/process_stats.h"
#include "bench/reply_streamer.h"

using namespace tarvex;
using namespace tarvex::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU time of the whole process, all threads, as the scheduler counts it
// (getrusage is tick-sampled and too coarse for an idle connection).
double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
    return v[i];
}

// One connection of the real worker to a fresh pty peer.
struct Rig {
    ReplyStreamer peer;
    CountingView view;
    std::unique_ptr<TARMCOM> worker;

    bool connect() {
        worker =
            std::make_unique<TARMCOM>(view, [this](const std::u16string&) { return peer.path(); });
        worker->start();
        const auto until = Clock::now() + 2s;
        while (view.last_info().find(u"ARM Open") == std::u16string::npos) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    ~Rig() {
        view.run_red = false;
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
        rig.view.request_send(u"VERSION");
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
// idle (rate < 0) or fed at `rate` bytes/s by a child process.
double cpu_share(double seconds, double rate) {
    Rig rig;
    if (!rig.connect())
        return -1;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (rate < 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else {
        rig.peer.stream_in_child(seconds, rate);
        rig.peer.wait_child();
    }
    return (cpu_seconds() - c0) / seconds_since(t0) * 100;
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
    if (!short_mode) {
        std::printf("%-44s %.2f %% of a core\n", "4a. CPU, idle connection (10 s)",
                    cpu_share(10, -1));
        std::printf("%-44s %.2f %% of a core\n", "4b. CPU, stream at the line rate (10 s)",
                    cpu_share(10, kLineBytesPerSecond));
    }
    const bool latencies = send.size() == static_cast<std::size_t>(samples) &&
                           recv.size() == static_cast<std::size_t>(samples);
    std::printf("%s: %s\n", short_mode ? "link bench (short)" : "link bench",
                intact && latencies ? "no line lost, order kept" : "FAILED");
    return intact && latencies ? 0 : 1;
}
