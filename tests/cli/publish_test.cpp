// tarvex-cli publish against a mosquitto of the test's own on 127.0.0.1, a
// pty playing the reader: the lines with their ids, the retained status and
// the last will, the spool through a kill -9 while the broker is down, the
// end on SIGTERM with the broker out of reach or answering only as the
// journal closes, and what is refused before anything is sent to the reader;
// MQTT 5 with a broker that offers it, and 3.1.1 with one that does not.

#include "cli/line_spool.h"
#include "tests/cli/cli_child.h"
#include "tests/cli/cli_text.h"
#include "tests/cli/mqtt311_relay.h"
#include "tests/cli/temp_dir.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>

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

constexpr auto kDeadline = 20s;

// Lines in the spool not yet acknowledged, read from its files.
std::size_t spooled_lines(const fs::path& spool) {
    return cli::LineSpool::measure(spool.string()).messages;
}

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub",
                                    "/usr/bin/mosquitto_passwd", "/usr/bin/stdbuf"})
            if (::access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed (Debian packages mosquitto and "
                             << "mosquitto-clients; scripts/install-deps.sh installs them)";
        ASSERT_TRUE(pty.ok());
        // The agents get no copy of the reader's side: closing it here
        // hangs up their terminal.
        ::fcntl(pty.master(), F_SETFD, FD_CLOEXEC);
        port = free_port();
        ASSERT_GT(port, 0);
        // Our own descriptor on the terminal: the master sees no hang-up
        // while the program has it closed.
        slave = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
    }
    void TearDown() override {
        if (slave >= 0)
            ::close(slave);
    }

    // Starts mosquitto on `port` (again after a kill); `extra` adds to its
    // configuration; `log_all` false logs only what is needed to see it
    // start (a log of every message, unread, would fill its pipe and stop
    // it). Returns false when it did not come up.
    bool start_broker(const std::string& extra = {}, bool log_all = true) {
        const fs::path conf = dir.path() / "mosquitto.conf";
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\n"
                            << (extra.find("password_file") == std::string::npos
                                    ? "allow_anonymous true\n"
                                    : "allow_anonymous false\n")
                            << "persistence false\nlog_dest stdout\n"
                            << (log_all ? "log_type all\n" : "log_type information\n")
                            << "max_queued_messages 0\n"
                            << extra;
        broker = std::make_unique<CliChild>(
            "/usr/bin/stdbuf", std::vector<std::string>{"-oL", "/usr/sbin/mosquitto", "-c", conf.string()},
            std::vector<std::string>{});
        return broker->started() && broker->wait_output(" running", 10s);
    }
    void kill_broker() {
        ::kill(broker->pid(), SIGKILL);
        broker->wait(kDeadline);
    }

    // mosquitto_sub on `topic` at QoS 1, printing "TOPIC PAYLOAD" a line;
    // `more` adds options. Returns once it has subscribed.
    std::unique_ptr<CliChild> subscribe(const std::string& topic,
                                        std::vector<std::string> more = {}) {
        std::vector<std::string> args{"-oL", "/usr/bin/mosquitto_sub", "-d", "-v", "-h", "127.0.0.1",
                                      "-p", std::to_string(port), "-q", "1", "-t", topic};
        args.insert(args.end(), more.begin(), more.end());
        auto sub = std::make_unique<CliChild>("/usr/bin/stdbuf", args, std::vector<std::string>{});
        EXPECT_TRUE(sub->wait_output("Subscribed", 10s)) << sub->out() << sub->err();
        return sub;
    }

    // The retained message on the status topic, as a new subscriber gets it.
    std::string retained_status() {
        CliChild sub("/usr/bin/mosquitto_sub",
                     {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", status_topic(), "-C", "1",
                      "-W", "10", "--retained-only"},
                     {});
        sub.wait(kDeadline);
        return sub.out();
    }

    std::string base() const { return "tarvex/h1/" + pty.path().substr(pty.path().rfind('/') + 1); }
    std::string lines_topic() const { return base() + "/lines"; }
    std::string status_topic() const { return base() + "/status"; }
    fs::path spool(const std::string& id = "agent-1") const {
        return state.path() / "tarvex" / "publish" / id;
    }

    // tarvex-cli publish to the test's broker as client "agent-1", host
    // "h1", sending nothing to the reader unless `args` say; `args` come
    // after the defaults and win.
    std::unique_ptr<CliChild> start_agent(const std::vector<std::string>& args = {},
                                          const std::vector<std::string>& env = {}) {
        std::vector<std::string> all{"-p", pty.path(), "publish", "--broker",
                                     "mqtt://127.0.0.1:" + std::to_string(port), "--client-id",
                                     "agent-1", "--host", "h1", "--start=", "--stop="};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> set{"XDG_CONFIG_HOME=" + config.path().string(),
                                     "XDG_STATE_HOME=" + state.path().string(), "TZ=UTC",
                                     "LC_ALL=C", "TARVEX_FIRST_NUMBER=1", "TARVEX_WRITE_CODE=",
                                     "TARVEX_PORT=", "TARVEX_MQTT_PASSWORD="};
        for (const std::string& e : env) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(set, [&name](const std::string& v) { return v.starts_with(name); });
            set.push_back(e);
        }
        return std::make_unique<CliChild>(TARVEX_CLI, all, set);
    }

    // The payloads `sub` received on the lines topic, in order.
    std::vector<std::string> received_lines(const CliChild& sub) const {
        std::vector<std::string> out;
        const std::string head = lines_topic() + " ";
        for (const std::string& line : lines_of(sub.out()))
            if (line.starts_with(head))
                out.push_back(line.substr(head.size()));
        return out;
    }

    // Writes the tag line number `n` to the program, as the reader sends it.
    bool write_tag(int n) {
        char line[80];
        std::snprintf(line, sizeof line, "\r\n:00000001 REC_ID %d UE0040000890000%02d 0001;", n, n);
        return pty.write(line);
    }

    // Waits until the spool holds `n` messages (gathering the agent's
    // output meanwhile). Returns whether it does.
    bool wait_spooled(CliChild& agent, std::size_t n, const std::string& id = "agent-1") {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (spooled_lines(spool(id)) < n && std::chrono::steady_clock::now() < until)
            agent.wait_error("\n\n", 20ms);
        return spooled_lines(spool(id)) >= n;
    }

    // A socket listening on the broker's port that takes connections and
    // never answers. Returns it, or -1.
    int listen_on_port() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (s >= 0 && (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                       ::listen(s, 8) != 0)) {
            ::close(s);
            return -1;
        }
        return s;
    }

    // Bytes the program wrote to the reader that are still unread.
    std::string wire() { return pty.read(1 << 20, 50ms); }

    test::PtyPair pty;
    int slave = -1;
    int port = -1;
    TempDir dir;
    TempDir config;
    TempDir state;
    std::unique_ptr<CliChild> broker;
};

TEST_F(Publish, linesArriveWithTheirIdsAndTheStatusIsRetainedOnline) {
    ASSERT_TRUE(start_broker());
    const auto sub = subscribe("tarvex/#");
    // The default start and stop: the inventory's auto mode, answered here.
    const auto agent = start_agent({"--start", "M_AUTO 100", "--stop", "M_AUTO 0"});
    ASSERT_EQ(pty.read(22, 10s), "\x01:00000001 M_AUTO 100;") << agent->err();
    ASSERT_TRUE(pty.write("\r\n:00000001 OK M_AUTO 100;"));
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(write_tag(n));
    ASSERT_TRUE(sub->wait_output("REC_ID 3 ", kDeadline)) << sub->out() << agent->err();

    const std::string status = retained_status();
    EXPECT_EQ(json_field(status, "state"), "online") << status;
    EXPECT_EQ(json_field(status, "device"), pty.path()) << status;
    EXPECT_FALSE(json_field(status, "since").empty()) << status;

    ::kill(agent->pid(), SIGTERM);
    ASSERT_EQ(pty.read(20, 10s), "\x01:00000002 M_AUTO 0;");
    ASSERT_TRUE(pty.write("\r\n:00000002 OK M_AUTO 0;"));
    const CliEnding e = agent->wait(kDeadline);
    EXPECT_EQ(e.exit_code, 0) << agent->err();
    ASSERT_TRUE(sub->wait_output("\"state\":\"offline\"", kDeadline)) << sub->out();
    EXPECT_EQ(json_field(retained_status(), "state"), "offline");
    EXPECT_EQ(json_field(retained_status(), "reason"), "stopped");

    // Every line as listen --json gives it, plus one id per line: this run's
    // id and the line's number from 1, in order.
    const std::vector<std::string> got = received_lines(*sub);
    ASSERT_GE(got.size(), 9u) << sub->out(); // start, open, >, <, 3 tags, >, <, stop
    const std::string first = json_field(got.front(), "id");
    const std::string run = first.substr(0, first.find('-'));
    EXPECT_EQ(run.size(), 16u) << first;
    int tags = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(json_field(got[i], "id"), run + "-" + std::to_string(i + 1)) << got[i];
        EXPECT_FALSE(json_field(got[i], "time").empty()) << got[i];
        EXPECT_FALSE(json_field(got[i], "dir").empty()) << got[i];
        if (json_field(got[i], "text").find(" REC_ID ") != std::string::npos) {
            ++tags;
            EXPECT_EQ(json_field(got[i], "dir"), "<");
            EXPECT_EQ(json_field(got[i], "uid").size(), 23u) << got[i];
            EXPECT_NE(got[i].find("\"number\":1,"), std::string::npos) << got[i];
        }
    }
    EXPECT_EQ(tags, 3);
    EXPECT_NE(got.front().find("arm port service start"), std::string::npos) << got.front();
    EXPECT_NE(got.back().find("arm port service stop"), std::string::npos) << got.back();
}

TEST_F(Publish, theLastWillSaysOfflineWhenTheAgentIsKilled) {
    ASSERT_TRUE(start_broker());
    const auto sub = subscribe(status_topic());
    const auto agent = start_agent();
    ASSERT_TRUE(sub->wait_output("\"state\":\"online\"", kDeadline)) << sub->out() << agent->err();
    ::kill(agent->pid(), SIGKILL);
    agent->wait(kDeadline);
    ASSERT_TRUE(sub->wait_output("\"state\":\"offline\"", kDeadline)) << sub->out();
    const std::string status = retained_status();
    EXPECT_EQ(json_field(status, "state"), "offline") << status;
    EXPECT_EQ(json_field(status, "reason"), "the agent's connection ended without a word");
}

TEST_F(Publish, linesSpooledWhileTheBrokerIsDownGoOutAfterAKillAndARestart) {
    // No broker yet: the agent opens the reader all the same and spools.
    auto agent = start_agent();
    ASSERT_TRUE(wait_spooled(*agent, 2)) << agent->err(); // start, open
    for (int n = 1; n <= 5; ++n)
        ASSERT_TRUE(write_tag(n));
    ASSERT_TRUE(wait_spooled(*agent, 7)) << agent->err(); // and five tags
    ::kill(agent->pid(), SIGKILL);
    agent->wait(kDeadline);

    ASSERT_TRUE(start_broker());
    const auto sub = subscribe(lines_topic());
    agent = start_agent();
    // Its port open (what comes before is not read): the second open line.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    auto opened = [&sub] {
        const std::string& out = sub->out();
        const std::size_t first = out.find("ARM Open");
        return first != std::string::npos && out.find("ARM Open", first + 1) != std::string::npos;
    };
    while (!opened() && std::chrono::steady_clock::now() < until)
        sub->wait_output("\n\n", 20ms);
    ASSERT_TRUE(opened()) << sub->out() << agent->err();
    ASSERT_TRUE(write_tag(6));
    ASSERT_TRUE(sub->wait_output("REC_ID 6 ", kDeadline)) << sub->out() << agent->err();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();

    // The killed run's lines first, every one, in order; then this run's.
    const std::vector<std::string> got = received_lines(*sub);
    ASSERT_GE(got.size(), 7u) << sub->out();
    const std::string killed_run = json_field(got.front(), "id").substr(0, 16);
    std::size_t i = 0;
    for (; i < got.size() && json_field(got[i], "id").starts_with(killed_run); ++i)
        EXPECT_EQ(json_field(got[i], "id"), killed_run + "-" + std::to_string(i + 1)) << got[i];
    EXPECT_EQ(i, 7u) << "the killed run's start, open and five tags";
    for (int n = 1; n <= 5; ++n)
        EXPECT_NE(got[n + 1].find(" REC_ID " + std::to_string(n) + " "), std::string::npos)
            << got[n + 1];
    ASSERT_LT(i, got.size());
    EXPECT_NE(json_field(got[i], "id").substr(0, 16), killed_run);
    EXPECT_EQ(json_field(got[i], "id").substr(16), "-1");
}

// How the broker is out of reach when the stop comes.
struct Unreachable {
    const char* name;
    bool listening; // a socket that takes the connection and never answers
    bool tls;       // mqtts: the attempt waits in the TLS handshake
};

class PublishStop : public Publish, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(PublishStop, aSignalEndsTheAgentAtOnceAndTheSpoolStays) {
    int listener = -1;
    if (GetParam().listening) {
        listener = listen_on_port();
        ASSERT_GE(listener, 0);
    }
    // A stop command the reader leaves unanswered, too.
    std::vector<std::string> args{"--stop", "M_AUTO 0"};
    if (GetParam().tls)
        args.insert(args.end(), {"--broker", "mqtts://127.0.0.1:" + std::to_string(port)});
    const auto agent = start_agent(args);
    // The port opens all the same (the first attempt is given 2 s at most):
    // its start and open lines are spooled, then a tag.
    ASSERT_TRUE(wait_spooled(*agent, 2)) << agent->err();
    ASSERT_TRUE(write_tag(1));
    ASSERT_TRUE(wait_spooled(*agent, 3)) << agent->err();
    const std::size_t spooled = spooled_lines(spool());
    ::kill(agent->pid(), SIGTERM);
    // A service's stop: within 2 s, never waiting out a connection attempt
    // (10 s), a broker's answer or the reader's reply for the whole -t.
    const CliEnding e = agent->wait(2s);
    ASSERT_TRUE(e.ended) << "still running 2 s after SIGTERM; " << agent->err();
    EXPECT_EQ(e.exit_code, 3) << "the stop's reply did not come; " << agent->err();
    EXPECT_NE(agent->err().find("--stop: no reply to M_AUTO 0 within 0.5 s"), std::string::npos)
        << agent->err();
    EXPECT_NE(wire().find("M_AUTO 0;"), std::string::npos) << "the stop command was sent";
    EXPECT_GE(spooled_lines(spool()), spooled) << "the spool is kept for the next start";
    if (listener >= 0)
        ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(BrokerOutOfReach, PublishStop,
                         ::testing::Values(Unreachable{"nothingListens", false, false},
                                           Unreachable{"neverAnswers", true, false},
                                           Unreachable{"neverAnswersTls", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Publish, aBrokerThatAnswersAsTheJournalClosesCostsItNoLine) {
    // A broker that takes the connection and holds its answer: after the
    // first attempt's 2 s the port opens all the same.
    const int listener = listen_on_port();
    ASSERT_GE(listener, 0);
    // The journal's folder, ours, watched from the start.
    const fs::path folder = state.path() / "tarvex" / "journal";
    fs::create_directories(folder);
    for (const fs::path& f : {folder.parent_path(), folder})
        ::chmod(f.c_str(), 0700);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MODIFY), 0);
    // Waits until the end of a day file holds `text`. Returns whether it
    // does. Only the last 4 KiB are read, to keep up with the writer.
    const auto journal_ends_with = [&folder, watch](const std::string& text) {
        pollfd modified{watch, POLLIN, 0};
        for (;;) {
            for (const auto& f : fs::directory_iterator(folder)) {
                std::ifstream in(f.path(), std::ios::binary | std::ios::ate);
                in.seekg(std::max<std::streamoff>(0, in.tellg() - std::streamoff{4096}));
                if (std::string(std::istreambuf_iterator<char>(in), {}).find(text) !=
                    std::string::npos)
                    return true;
            }
            if (::poll(&modified, 1, 10000) != 1)
                return false;
            char events[4096];
            [[maybe_unused]] const ssize_t n = ::read(watch, events, sizeof events);
        }
    };
    const auto agent = start_agent();
    pollfd connecting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&connecting, 1, 10000), 1) << agent->err();
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    // Some MiB of a stream in the file: the close's sync of them gives the
    // answer below time to come while the journal still closes.
    ASSERT_TRUE(journal_ends_with("ARM Open")) << agent->err();
    ASSERT_TRUE(pty.write(std::string(4 << 20, 'x') + "\r\n:00000001 END 0;", 10s));
    ASSERT_TRUE(journal_ends_with("END 0;")) << agent->err();

    // The stop line goes into the file as the journal closes; then the
    // broker answers (an MQTT 5 CONNACK: no session, success). An agent
    // still there would tell of the connection to a journal taking no more.
    ::kill(agent->pid(), SIGTERM);
    ASSERT_TRUE(journal_ends_with("arm port service stop")) << agent->err();
    const char connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    [[maybe_unused]] const ssize_t sent = ::send(connection, connack, sizeof connack, MSG_NOSIGNAL);
    const CliEnding e = agent->wait(kDeadline);
    EXPECT_EQ(e.exit_code, 0) << agent->err();
    EXPECT_EQ(agent->err().find("not written to the journal"), std::string::npos) << agent->err();
    for (int fd : {watch, connection, listener})
        ::close(fd);
}

TEST_F(Publish, refusedOptionsEndBeforeTheReaderIsOpened) {
    // A spool folder that is a link, and (as root) one of another user.
    fs::create_directories(state.path() / "tarvex" / "publish");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", spool("linked"));
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (nobody) {
        fs::create_directory(spool("strange"));
        ASSERT_EQ(::chown(spool("strange").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Row> rows = {
        {{"--broker", "mqtt//127.0.0.1"}, "--broker: neither mqtt://HOST[:PORT] nor"},
        {{"--broker", "mqtt://127.0.0.1:99999"}, "--broker: not a port from 1 to 65535: 99999"},
        {{"--qos", "5"}, "--qos: 0, 1 or 2: 5"},
        {{"--password", "x"}, "never given on the command line"},
        {{"--user", "u", "--password-file", (dir.path() / "none").string()},
         "--password-file: "},
        {{"--client-id", "linked"}, "/publish/linked is a symbolic link: refused"},
        {{"--start", "M_AUTO 100;M_AUTO 0"}, "--start cannot be sent"},
    };
    if (nobody)
        rows.push_back({{"--client-id", "strange"}, "/publish/strange belongs to user "});
    for (const Row& row : rows) {
        const auto agent = start_agent(row.args);
        const CliEnding e = agent->wait(kDeadline);
        EXPECT_EQ(e.exit_code, 2) << row.args.front() << ": " << agent->err();
        EXPECT_NE(agent->err().find(row.message), std::string::npos)
            << row.args.front() << ": " << agent->err();
        EXPECT_EQ(wire(), "") << row.args.front() << ": nothing is sent to the reader";
        EXPECT_EQ(agent->out(), "");
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere")) << "nothing spooled through the link";
}

// The version the agent speaks, and how the broker's refusal of bad
// credentials shows in its log (CONNACK flags, code).
struct Credentials {
    const char* name;
    std::vector<std::string> args;
    const char* connack; // 135 is MQTT 5's reason code 0x87, 5 is 3.1.1's return code
};

class PublishCredentials : public Publish, public ::testing::WithParamInterface<Credentials> {};

TEST_P(PublishCredentials, aBrokerThatRefusesThemIsToldAndTriedAgainWithTheReaderClosed) {
    // Readable by the broker after it drops root's rights.
    const fs::path passwords = dir.path() / "passwords";
    std::ofstream(passwords) << "op:right\n";
    ::chmod(dir.path().c_str(), 0755);
    CliChild hash("/usr/bin/mosquitto_passwd", {"-U", passwords.string()}, {});
    ASSERT_EQ(hash.wait(kDeadline).exit_code, 0) << hash.err();
    ::chmod(passwords.c_str(), 0644);
    ASSERT_TRUE(start_broker("password_file " + passwords.string() + "\n"));
    std::vector<std::string> args{"--user", "op"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto agent = start_agent(args, {"TARVEX_MQTT_PASSWORD=wrong"});
    // Refused with the broker's reason, then tried again later and later.
    ASSERT_TRUE(agent->wait_error("trying again in 2 s", kDeadline)) << agent->err();
    EXPECT_NE(agent->err().find("the broker refused the connection: not authorized; trying "
                                "again in 1 s"),
              std::string::npos)
        << agent->err();
    // (mosquitto names a refused client by its address.)
    EXPECT_TRUE(broker->wait_output(std::string("Sending CONNACK to 127.0.0.1 ") +
                                        GetParam().connack,
                                    kDeadline))
        << broker->out();
    ::kill(agent->pid(), SIGTERM);
    const CliEnding e = agent->wait(kDeadline);
    EXPECT_EQ(e.exit_code, 1) << agent->err();
    EXPECT_NE(agent->err().find("the reader was not opened"), std::string::npos) << agent->err();
    EXPECT_EQ(wire(), "");

    // The right password: through.
    const auto sub = subscribe(status_topic(), {"-u", "op", "-P", "right"});
    const auto good = start_agent(args, {"TARVEX_MQTT_PASSWORD=right"});
    ASSERT_TRUE(sub->wait_output("\"state\":\"online\"", kDeadline)) << sub->out() << good->err();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PublishCredentials,
    ::testing::Values(Credentials{"mqtt5WhereOffered", {}, "(0, 135)"},
                      Credentials{"mqtt311Pinned", {"--mqtt-version", "3.1.1"}, "(0, 5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Publish, anMqttsBrokerIsTrustedThroughTheCaFileAndAnyOtherIsRefusedWithTheReaderClosed) {
    if (::access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/openssl is not installed (Debian package openssl)";
    // A certificate authority, the broker's certificate from it, and a
    // stranger's authority. Readable by the broker after it drops root's rights.
    ::chmod(dir.path().c_str(), 0755);
    const std::string d = dir.path().string() + "/";
    std::ofstream(d + "ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
         d + "ca.crt", "-days", "2", "-subj", "/CN=test authority"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "broker.key", "-out",
         d + "broker.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", d + "broker.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "broker.crt", "-days", "2", "-extfile", d + "ext"},
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "other.key", "-out",
         d + "other.crt", "-days", "2", "-subj", "/CN=another authority"},
    };
    for (const auto& step : steps) {
        CliChild openssl("/usr/bin/openssl", step, {});
        ASSERT_EQ(openssl.wait(kDeadline).exit_code, 0) << openssl.err();
    }
    ::chmod((d + "broker.key").c_str(), 0644);
    ASSERT_TRUE(start_broker("cafile " + d + "ca.crt\ncertfile " + d + "broker.crt\nkeyfile " +
                             d + "broker.key\n"));
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(port);

    const auto stranger = start_agent({"--broker", url, "--cafile", d + "other.crt"});
    ASSERT_TRUE(stranger->wait_error("trying again in 1 s", kDeadline)) << stranger->err();
    EXPECT_NE(stranger->err().find(": TLS: the handshake failed"),
              std::string::npos)
        << stranger->err();
    ::kill(stranger->pid(), SIGTERM);
    EXPECT_EQ(stranger->wait(kDeadline).exit_code, 1) << stranger->err();
    EXPECT_EQ(wire(), "");

    const auto trusted = start_agent({"--broker", url, "--cafile", d + "ca.crt"});
    ASSERT_TRUE(trusted->wait_error("connected to " + url, kDeadline)) << trusted->err();
    ::kill(trusted->pid(), SIGTERM);
    EXPECT_EQ(trusted->wait(kDeadline).exit_code, 0) << trusted->err();
}

TEST_F(Publish, linesPastTheSpoolsBoundAreCountedAndToldNeverSilent) {
    // No broker. Either bound lets the start and open lines and two tags in
    // (about 660 bytes on disk, each with its 16-byte head), then three tags and the stop
    // line are lost.
    const std::vector<std::vector<std::string>> rows = {
        {"--client-id", "by-count", "--spool-max-messages", "4"},
        {"--client-id", "by-bytes", "--spool-max-bytes", "700"},
    };
    const auto journal_text = [this] {
        std::string text;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(state.path() / "tarvex" / "journal", ec))
            text += (std::stringstream() << std::ifstream(f.path()).rdbuf()).str();
        return text;
    };
    // Times the journal has the last tag: once for each row before.
    const auto last_tags = [&journal_text] {
        const std::string text = journal_text();
        std::size_t n = 0;
        for (std::size_t at = text.find("REC_ID 5 "); at != std::string::npos;
             at = text.find("REC_ID 5 ", at + 1))
            ++n;
        return n;
    };
    std::size_t rows_done = 0;
    for (const auto& args : rows) {
        SCOPED_TRACE(args[3]);
        const auto agent = start_agent(args);
        ASSERT_TRUE(wait_spooled(*agent, 2, args[1])) << agent->err(); // start, open
        for (int n = 1; n <= 5; ++n)
            ASSERT_TRUE(write_tag(n));
        ASSERT_TRUE(agent->wait_error("1 line not published: the spool is full (4 messages, ",
                                      kDeadline))
            << agent->err();
        // All five read (the journal has the last) before the stop: a tag
        // still unread then is never taken, and not counted.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (last_tags() <= rows_done && std::chrono::steady_clock::now() < until)
            agent->wait_error("\n\n", 20ms);
        ++rows_done;
        ::kill(agent->pid(), SIGTERM);
        const CliEnding e = agent->wait(kDeadline);
        EXPECT_EQ(e.exit_code, 1) << "a run that lost lines is no success; " << agent->err();
        EXPECT_NE(agent->err().find("4 lines were not published (the spool was full)"),
                  std::string::npos)
            << agent->err();
        EXPECT_EQ(spooled_lines(spool(args[1])), 4u) << "four lines";
    }
    // The journal keeps every line, and the loss.
    const std::string journal = journal_text();
    EXPECT_NE(journal.find("REC_ID 5 "), std::string::npos) << journal;
    EXPECT_NE(journal.find("1 line not published: the spool is full"), std::string::npos)
        << journal;
}

TEST_F(Publish, moreLinesThanTheLibraryHasMessageIdsWaitForTheBrokerAndAllArriveInOrder) {
    // The MQTT library numbers a message in flight with 16 bits: 65,535 at
    // most. The spool holds more, and sends them all once the broker is up.
    constexpr int kTags = 70000;
    auto agent = start_agent({"--no-journal"});
    ASSERT_TRUE(wait_spooled(*agent, 2)) << agent->err(); // start, open
    std::string burst;
    for (int n = 1; n <= kTags; ++n) {
        char line[80];
        std::snprintf(line, sizeof line, "\r\n:00000001 REC_ID %d UE0040000890000%02d 0001;", n,
                      n % 100);
        burst += line;
        if (n % 1000 == 0) {
            ASSERT_TRUE(pty.write(burst, 10s)) << n;
            burst.clear();
        }
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (spooled_lines(spool()) < kTags + 2 && std::chrono::steady_clock::now() < until)
        agent->wait_error("\n\n", 200ms);
    ASSERT_EQ(spooled_lines(spool()), kTags + 2u) << agent->err();
    EXPECT_EQ(agent->err().find("not published"), std::string::npos) << agent->err();
    ::kill(agent->pid(), SIGKILL);
    agent->wait(kDeadline);

    // The broker, a subscriber that ends after the killed run's lines and
    // the next run's first two, and the agent again.
    ASSERT_TRUE(start_broker({}, false));
    auto sub = subscribe(lines_topic(), {"-C", std::to_string(kTags + 4)});
    agent = start_agent({"--no-journal"});
    const CliEnding got_all = sub->wait(60s);
    EXPECT_TRUE(got_all.ended) << "the subscriber did not get them all; " << agent->err();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();

    // Every line of the killed run, each once at first arrival, in order.
    const std::vector<std::string> got = received_lines(*sub);
    ASSERT_GE(got.size(), kTags + 2u);
    const std::string run = json_field(got.front(), "id").substr(0, 16);
    std::set<uint64_t> seen;
    uint64_t last = 0;
    bool in_order = true;
    for (const std::string& line : got) {
        const std::string id = json_field(line, "id");
        if (!id.starts_with(run + "-"))
            continue;
        const uint64_t n = std::stoull(id.substr(17));
        if (seen.insert(n).second) {
            in_order = in_order && n == last + 1;
            last = n;
        }
    }
    EXPECT_TRUE(in_order) << "first arrivals out of order";
    EXPECT_EQ(seen.size(), kTags + 2u);
    EXPECT_NE(got[kTags + 1].find(" REC_ID " + std::to_string(kTags) + " "), std::string::npos)
        << got[kTags + 1];
    EXPECT_EQ(spooled_lines(spool()), 0u) << "all acknowledged, the position kept";
}

TEST_F(Publish, aBrokerFrozenWithTheWindowFullGetsEveryLineOnceItGoesOn) {
    // Under MQTT 5 mosquitto takes 20 messages in flight: the lines read
    // while it is stopped fill the window, the agent waits for
    // acknowledgements that do not come, and sends the rest as they come
    // once the broker goes on; the connection outlives the pause.
    constexpr int kTags = 100;
    ASSERT_TRUE(start_broker({}, false));
    const auto sub = subscribe(lines_topic());
    const auto agent = start_agent({"--no-journal"});
    ASSERT_TRUE(sub->wait_output("ARM Open", kDeadline)) << agent->err(); // the port is open
    ::kill(broker->pid(), SIGSTOP);
    for (int n = 1; n <= kTags; ++n)
        ASSERT_TRUE(write_tag(n));
    ASSERT_TRUE(wait_spooled(*agent, kTags)) << agent->err();
    agent->wait_error("lost", 3s); // the broker stays stopped meanwhile
    ::kill(broker->pid(), SIGCONT);
    ASSERT_TRUE(sub->wait_output("REC_ID " + std::to_string(kTags) + " ", kDeadline))
        << agent->err();
    EXPECT_EQ(agent->err().find("lost"), std::string::npos) << agent->err();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();

    // Each line once (QoS 1 may repeat one; its id tells), in order.
    const std::vector<std::string> got = received_lines(*sub);
    std::set<std::string> ids;
    std::vector<int> tags;
    for (const std::string& line : got) {
        if (!ids.insert(json_field(line, "id")).second)
            continue;
        const std::string text = json_field(line, "text");
        if (const std::size_t at = text.find(" REC_ID "); at != std::string::npos)
            tags.push_back(std::stoi(text.substr(at + 8)));
    }
    ASSERT_EQ(tags.size(), static_cast<std::size_t>(kTags)) << sub->out();
    for (int n = 1; n <= kTags; ++n)
        EXPECT_EQ(tags[n - 1], n);
}

TEST_F(Publish, aStopEndsInTimeWhileTheLibraryWritesToABrokerThatStoppedReading) {
    // Long lines to a broker that has stopped: more than the sockets'
    // buffers take, so the library's write waits on the broker (until its
    // keep-alive gives up, tens of seconds). The stop does not wait it out.
    constexpr int kLines = 80;
    ASSERT_TRUE(start_broker({}, false));
    const auto sub = subscribe(lines_topic());
    const auto agent = start_agent({"--no-journal", "--mqtt-version", "3.1.1"});
    ASSERT_TRUE(sub->wait_output("ARM Open", kDeadline)) << agent->err(); // the port is open
    ::kill(broker->pid(), SIGSTOP);
    const std::string body(256 << 10, 'x');
    for (int n = 1; n <= kLines; ++n)
        ASSERT_TRUE(pty.write("\r\n:00000001 " + body + ";", 10s)) << n;
    ASSERT_TRUE(wait_spooled(*agent, kLines)) << agent->err();
    agent->wait_error("\n\n", 1s); // a hand-over or two into the sockets
    ::kill(agent->pid(), SIGTERM);
    const CliEnding e = agent->wait(2s);
    ::kill(broker->pid(), SIGCONT);
    ASSERT_TRUE(e.ended) << "still running 2 s after SIGTERM; " << agent->err();
    EXPECT_EQ(e.exit_code, 0) << agent->err();
    EXPECT_NE(agent->err().find("stays spooled"), std::string::npos) << agent->err();
    EXPECT_GE(spooled_lines(spool()), static_cast<std::size_t>(kLines)) << "kept for the next start";
}

TEST_F(Publish, aDamagedSpoolRecordAndAnEarlierBuildsFilesAreToldNotSent) {
    // A segment whose only record fails its checksum, and the MQTT
    // library's own files from an earlier build of publish.
    fs::create_directories(spool() / "agent-1-tcp1270011883");
    ::chmod((state.path() / "tarvex").c_str(), 0700);
    ::chmod((state.path() / "tarvex" / "publish").c_str(), 0700);
    ::chmod(spool().c_str(), 0700);
    std::ofstream(spool() / "lines-0000000000000000.spool") << std::string(40, 'x');
    std::ofstream(spool() / "agent-1-tcp1270011883" / "c-1") << "old";
    ASSERT_TRUE(start_broker());
    const auto sub = subscribe(lines_topic());
    const auto agent = start_agent();
    ASSERT_TRUE(agent->wait_error("connected to", kDeadline)) << agent->err();
    EXPECT_NE(agent->err().find("lines-0000000000000000.spool: 40 bytes from record 0 on dropped "
                                "(cut short or failing their checksum)"),
              std::string::npos)
        << agent->err();
    EXPECT_NE(agent->err().find("also holds 1 messages in the MQTT library's own files"),
              std::string::npos)
        << agent->err();
    // The port open (what the reader sends before is not read), a tag.
    ASSERT_TRUE(sub->wait_output("ARM Open", kDeadline)) << sub->out() << agent->err();
    ASSERT_TRUE(write_tag(1));
    ASSERT_TRUE(sub->wait_output("REC_ID 1 ", kDeadline)) << sub->out() << agent->err();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();
    // Only this run's lines went out, from its first; the old files stay.
    const std::vector<std::string> got = received_lines(*sub);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(json_field(got.front(), "id").substr(16), "-1") << got.front();
    for (const std::string& line : got)
        EXPECT_EQ(line.find("xxxx"), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(spool() / "agent-1-tcp1270011883" / "c-1"));
}

TEST_F(Publish, aLostReaderIsToldOnTheStatusTopic) {
    ASSERT_TRUE(start_broker());
    const auto sub = subscribe(status_topic());
    // The reader by a name of the test's own, taken away before the hang-up
    // (as udev does): waiting for /dev/pts/N itself, the agent would open
    // the next terminal another test makes under that number.
    // (Named as the terminal, so the topics stay those of the fixture.)
    const fs::path name = config.path() / fs::path(pty.path()).filename();
    fs::create_symlink(pty.path(), name);
    const auto agent = start_agent({"-p", name.string()});
    ASSERT_TRUE(sub->wait_output("\"state\":\"online\"", kDeadline)) << sub->out() << agent->err();
    fs::remove(name);
    ::close(slave);
    slave = -1;
    pty.close_master(); // the reader's side hangs up
    ASSERT_TRUE(agent->wait_error("went away", kDeadline)) << agent->err();
    ASSERT_TRUE(sub->wait_output("\"state\":\"reader-lost\"", kDeadline)) << sub->out() << agent->err();
    EXPECT_EQ(json_field(retained_status(), "state"), "reader-lost");
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();
}

TEST_F(Publish, theAgentSpeaks5WhereOfferedAndTheBrokerKeepsItsSessionAcrossAKill) {
    ASSERT_TRUE(start_broker());
    const auto sub = subscribe(status_topic());
    auto agent = start_agent();
    ASSERT_TRUE(sub->wait_output("\"state\":\"online\"", kDeadline)) << sub->out() << agent->err();
    // mosquitto names the protocol level of each client, and the CONNACK's
    // session-present flag and code.
    EXPECT_TRUE(broker->wait_output("as agent-1 (p5, c0,", kDeadline)) << broker->out();
    EXPECT_TRUE(broker->wait_output("Sending CONNACK to agent-1 (0, 0)", kDeadline))
        << broker->out();

    // The last will, retained.
    ::kill(agent->pid(), SIGKILL);
    agent->wait(kDeadline);
    ASSERT_TRUE(sub->wait_output("\"state\":\"offline\"", kDeadline)) << sub->out();
    const std::string status = retained_status();
    EXPECT_EQ(json_field(status, "state"), "offline") << status;
    EXPECT_EQ(json_field(status, "reason"), "the agent's connection ended without a word");

    // Under MQTT 5 the session outlives the connection only with an expiry
    // interval: the broker kept it, and the next run finds it there.
    const auto again = subscribe(status_topic());
    agent = start_agent();
    ASSERT_TRUE(broker->wait_output("Sending CONNACK to agent-1 (1, 0)", kDeadline))
        << broker->out() << agent->err();
    ASSERT_TRUE(again->wait_output("\"state\":\"online\"", kDeadline)) << again->out();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();
    // (What the agent tells is all printed by its end.)
    EXPECT_NE(agent->err().find("as agent-1 (MQTT 5)"), std::string::npos) << agent->err();
}

// How the version is pinned, and the protocol level mosquitto then sees.
struct Pinned {
    const char* name;
    std::vector<std::string> args;
    const char* settings; // the settings file's [mqtt] group, or none
    const char* level;
};

class PublishVersion : public Publish, public ::testing::WithParamInterface<Pinned> {};

TEST_P(PublishVersion, theVersionCanBePinnedOnTheCommandLineOrInTheSettings) {
    if (*GetParam().settings) {
        fs::create_directories(config.path() / "tarvex");
        std::ofstream(config.path() / "tarvex" / "tarvex.conf") << GetParam().settings;
    }
    ASSERT_TRUE(start_broker());
    const auto sub = subscribe(status_topic());
    const auto agent = start_agent(GetParam().args);
    ASSERT_TRUE(sub->wait_output("\"state\":\"online\"", kDeadline)) << sub->out() << agent->err();
    EXPECT_TRUE(broker->wait_output(std::string("as agent-1 (") + GetParam().level + ", c0,",
                                    kDeadline))
        << broker->out() << agent->err();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();
    EXPECT_NE(agent->err().find(std::string("as agent-1 (MQTT ") +
                                (GetParam().level == std::string("p5") ? "5)" : "3.1.1)")),
              std::string::npos)
        << agent->err();
}

INSTANTIATE_TEST_SUITE_P(
    Pins, PublishVersion,
    ::testing::Values(Pinned{"mqtt311OnTheCommandLine", {"--mqtt-version", "3.1.1"}, "", "p2"},
                      Pinned{"mqtt311InTheSettings", {}, "[mqtt]\nmqtt_version=3.1.1\n", "p2"},
                      Pinned{"theCommandLineOverTheSettings", {"--mqtt-version", "5"},
                             "[mqtt]\nmqtt_version=3.1.1\n", "p5"},
                      Pinned{"autoOverTheSettings", {"--mqtt-version", "auto"},
                             "[mqtt]\nmqtt_version=3.1.1\n", "p5"}),
    [](const auto& info) { return std::string(info.param.name); });

// How a broker without MQTT 5 turns a version 5 CONNECT away.
struct Without5 {
    const char* name;
    test::Mqtt311Relay::On5 on5;
    const char* told;
};

class PublishWithout5 : public Publish, public ::testing::WithParamInterface<Without5> {};

TEST_P(PublishWithout5, theAgentFallsBackTo311AndDeliversEveryLine) {
    ASSERT_TRUE(start_broker());
    test::Mqtt311Relay relay(port, GetParam().on5);
    ASSERT_GT(relay.port(), 0);
    const auto sub = subscribe(lines_topic());
    const auto agent =
        start_agent({"--broker", "mqtt://127.0.0.1:" + std::to_string(relay.port())});
    ASSERT_TRUE(broker->wait_output("as agent-1 (p2, c0,", kDeadline))
        << broker->out() << agent->err();
    EXPECT_EQ(relay.turned_away(), 1) << "MQTT 5 was tried once, first";
    ASSERT_TRUE(sub->wait_output("ARM Open", kDeadline)) << sub->out() << agent->err();
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(write_tag(n));
    ASSERT_TRUE(sub->wait_output("REC_ID 3 ", kDeadline)) << sub->out() << agent->err();
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 0) << agent->err();
    const std::vector<std::string> got = received_lines(*sub);
    ASSERT_GE(got.size(), 5u) << sub->out(); // open, 3 tags, stop
    const std::string run = json_field(got.front(), "id").substr(0, 16);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(json_field(got[i], "id"), run + "-" + std::to_string(i + 1)) << got[i];
    EXPECT_EQ(relay.turned_away(), 1) << "and never again in this run";
    EXPECT_EQ(json_field(retained_status(), "reason"), "stopped");
    // What the agent tells is all printed by its end.
    const std::string told = agent->err();
    const std::size_t fell_back = told.find(
        std::string(GetParam().told) + ": connecting with MQTT 3.1.1 until the agent is restarted");
    EXPECT_NE(fell_back, std::string::npos) << told;
    const std::size_t connected = told.find("as agent-1 (MQTT 3.1.1)");
    EXPECT_NE(connected, std::string::npos) << told;
    EXPECT_GT(connected, fell_back) << told;
    EXPECT_EQ(told.find("refused the connection: unacceptable protocol version; trying again"),
              std::string::npos)
        << "the fall-back is no refusal: " << told;
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, PublishWithout5,
    ::testing::Values(Without5{"refusesTheProtocolVersion", test::Mqtt311Relay::On5::Refuse,
                               "the broker refused the connection: unacceptable protocol "
                               "version"},
                      Without5{"closesTheConnection", test::Mqtt311Relay::On5::Close,
                               "the broker closed an MQTT 5 connection without an answer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Publish, aBrokerWithout5IsARefusalWhenTheVersionIsPinnedTo5) {
    ASSERT_TRUE(start_broker());
    test::Mqtt311Relay relay(port, test::Mqtt311Relay::On5::Refuse);
    ASSERT_GT(relay.port(), 0);
    const auto agent = start_agent({"--broker", "mqtt://127.0.0.1:" + std::to_string(relay.port()),
                                    "--mqtt-version", "5"});
    ASSERT_TRUE(agent->wait_error("trying again in 2 s", kDeadline)) << agent->err();
    EXPECT_NE(agent->err().find("the broker refused the connection: unacceptable protocol "
                                "version; trying again in 1 s"),
              std::string::npos)
        << agent->err();
    EXPECT_GE(relay.turned_away(), 2);
    EXPECT_EQ(relay.passed(), 0) << "never 3.1.1";
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(kDeadline).exit_code, 1) << agent->err();
    EXPECT_NE(agent->err().find("the reader was not opened"), std::string::npos) << agent->err();
    EXPECT_EQ(wire(), "");
}

} // namespace
} // namespace tarvex
