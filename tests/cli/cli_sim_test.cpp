// tarvex-cli against the simulated reader: an inventory against the
// simulator program, and a line-rate stream from the reader model through
// "tarvex-cli listen --json | mosquitto_pub -l" to a broker of its own.

#include "tests/cli/cli_child.h"
#include "tests/cli/cli_text.h"
#include "tests/cli/temp_dir.h"
#include "tests/support/pty_pair.h"

#include "sim/output_pacing.h"
#include "sim/reader_model.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>

namespace tarvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::CliChild;
using test::free_port;
using test::json_field;
using test::lines_of;
using test::CliEnding;

using test::TempDir;

class CliSim : public ::testing::Test {
protected:
    std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + config.path().string(),
                "XDG_STATE_HOME=" + state.path().string()};
    }
    TempDir config;
    TempDir state;
};

TEST_F(CliSim, inventoryAgainstTheSimulatorCountsEveryTagInTheField) {
    CliChild sim(TARVEX_READER_SIM, {"--tags", "3", "--rate", "200"}, {});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.wait_output("\n", 10s));
    const std::string path = sim.out().substr(0, sim.out().find('\n'));

    CliChild cli(TARVEX_CLI, {"-p", path, "inventory", "--json", "-d", "1"}, env());
    ASSERT_TRUE(cli.started());
    const CliEnding e = cli.wait(20s);
    ASSERT_EQ(e.exit_code, 0) << cli.err();
    std::vector<std::string> tags = lines_of(cli.out());
    ASSERT_EQ(tags.size(), 4u) << cli.out(); // three tags, then the totals
    EXPECT_EQ(tags.back().substr(0, 21), "{\"totals\":{\"tags\":3,\"") << tags.back();
    tags.pop_back();
    std::set<std::string> uids;
    for (const std::string& tag : tags) {
        const std::string uid = json_field(tag, "uid");
        EXPECT_EQ(uid.size(), 23u) << tag;
        EXPECT_EQ(uid.substr(0, 12), "E0 04 00 00 ") << tag;
        uids.insert(uid);
        // 200 reads a second over three tags for a second.
        const std::size_t count_at = tag.find("\"count\":");
        ASSERT_NE(count_at, std::string::npos) << tag;
        EXPECT_GE(std::stoul(tag.substr(count_at + 8)), 10u) << tag;
        EXPECT_FALSE(json_field(tag, "first_seen").empty()) << tag;
        EXPECT_LE(json_field(tag, "first_seen"), json_field(tag, "last_seen")) << tag;
    }
    EXPECT_EQ(uids.size(), 3u);
    ::kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait(10s).exit_code, 0);
}

// The simulated reader's auto mode, every byte paced as a 115200 8N2 line
// carries it, written to `pty` for `duration`. Returns the REC_ID lines
// written.
uint64_t stream_at_line_rate(test::PtyPair& pty, std::chrono::seconds duration) {
    sim::ReaderModel model(sim::ModelOptions{});
    model.feed("\x01:00000001 M_AUTO 100;");
    sim::BytePacer pacer(sim::kLineBytesPerSecond, 64);
    std::string out;
    uint64_t rec_lines = 0;
    const auto end = sim::SimClock::now() + duration;
    while (sim::SimClock::now() < end) {
        if (out.empty()) {
            for (const std::string& line : model.take_lines())
                out += "\r\n" + line;
            if (out.empty() && model.pump_stream())
                ++rec_lines;
            continue;
        }
        const std::size_t n = std::min(out.size(), pacer.allowance(sim::SimClock::now()));
        if (n == 0) {
            // Until the line has room for one more byte.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pacer.wait_for_byte());
            pollfd p{-1, 0, 0};
            ::poll(&p, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)));
            continue;
        }
        if (!pty.write(out.substr(0, n)))
            break;
        pacer.spent(n);
        out.erase(0, n);
    }
    // A line made just before the time ran out is counted: it goes out too.
    for (const std::string& line : model.take_lines())
        out += "\r\n" + line;
    if (!out.empty())
        pty.write(out); // the last line whole
    return rec_lines;
}

TEST_F(CliSim, aLineRateStreamReachesTheBrokerEveryLineOnceInOrder) {
    for (const char* program : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_pub",
                                "/usr/bin/mosquitto_sub", "/usr/bin/stdbuf"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (Debian packages mosquitto and "
                         << "mosquitto-clients; scripts/install-deps.sh installs them)";
    const int port = free_port();
    ASSERT_GT(port, 0);
    const fs::path conf = config.path() / "mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                        << "persistence false\nlog_dest stdout\nlog_type error\nlog_type warning\n"
                        << "log_type notice\nlog_type information\n"
                        // The subscriber's output is read only after the
                        // stream: the broker keeps every message for it.
                        << "max_queued_messages 0\n";
    // Both print through stdio: line-buffered, so that what they say is seen
    // as they say it.
    CliChild broker("/usr/bin/stdbuf", {"-oL", "/usr/sbin/mosquitto", "-c", conf.string()}, {});
    ASSERT_TRUE(broker.started());
    ASSERT_TRUE(broker.wait_output(" running", 10s)) << broker.out();

    const std::string topic = "tarvex/test/reader";
    const std::string at = std::to_string(port);
    CliChild sub("/usr/bin/stdbuf",
                 {"-oL", "/usr/bin/mosquitto_sub", "-d", "-h", "127.0.0.1", "-p", at, "-q", "1", "-t", topic}, {});
    ASSERT_TRUE(sub.started());
    ASSERT_TRUE(sub.wait_output("Subscribed", 10s)) << sub.out() << sub.err();

    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // The master sees no hang-up before the program opens the terminal.
    const int slave = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto cli = std::make_unique<CliChild>(TARVEX_CLI,
                                          std::vector<std::string>{"-p", pty.path(), "listen", "--json"},
                                          env(), "", -1, pipe_fds[1]);
    auto pub = std::make_unique<CliChild>(
        "/usr/bin/mosquitto_pub",
        std::vector<std::string>{"-l", "-h", "127.0.0.1", "-p", at, "-q", "1", "-t", topic},
        std::vector<std::string>{}, "", pipe_fds[0], -1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(cli->started());
    ASSERT_TRUE(pub->started());
    // The open line has gone all the way: the program listens.
    ASSERT_TRUE(sub.wait_output("ARM Open", 10s)) << sub.out();

    const uint64_t written = stream_at_line_rate(pty, 30s);
    std::printf("REC_ID lines written in 30 s: %llu\n", static_cast<unsigned long long>(written));
    // Every written line must still reach the program before the signal:
    // the last one is in its output once the broker has it.
    ASSERT_TRUE(sub.wait_output(" REC_ID " + std::to_string(written) + " ", 20s))
        << "the last line did not arrive: "
        << sub.out().substr(sub.out().size() > 600 ? sub.out().size() - 600 : 0) << "\n"
        << cli->err() << pub->err();
    ::kill(cli->pid(), SIGTERM);
    const CliEnding cli_end = cli->wait(20s);
    EXPECT_EQ(cli_end.exit_code, 0) << cli->err();
    const CliEnding pub_end = pub->wait(20s);
    EXPECT_EQ(pub_end.exit_code, 0) << pub->err();
    ASSERT_TRUE(sub.wait_output("arm port service stop", 20s));
    ::kill(sub.pid(), SIGTERM);
    sub.wait(10s);
    ::kill(broker.pid(), SIGTERM);
    broker.wait(10s);
    ::close(slave);

    // The published payloads: the JSON lines, in the order received.
    std::vector<std::string> received;
    for (const std::string& line : lines_of(sub.out()))
        if (line.starts_with("{"))
            received.push_back(line);
    ASSERT_GE(received.size(), written + 3);
    EXPECT_NE(received.front().find("arm port service start"), std::string::npos);
    EXPECT_NE(received.back().find("arm port service stop"), std::string::npos);
    uint64_t expected_seq = 1;
    uint64_t others = 0;
    for (const std::string& line : received) {
        const std::string text = json_field(line, "text");
        const std::size_t rec = text.find(" REC_ID ");
        if (rec == std::string::npos) {
            ++others;
            continue;
        }
        ASSERT_EQ(std::stoull(text.substr(rec + 8)), expected_seq) << "lost, doubled or out of order";
        ++expected_seq;
    }
    EXPECT_EQ(expected_seq - 1, written);
    // start, open, the reader's OK for its auto mode, stop
    EXPECT_EQ(others, 4u);
}

} // namespace
} // namespace tarvex
