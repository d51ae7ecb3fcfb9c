// publish's options: the command line over the settings' [mqtt] group over
// the defaults, each value checked; the line ids; the spool folder.

#include "cli/cli_options.h"
#include "cli/mqtt_agent.h"
#include "cli/publish.h"
#include "cli/publish_config.h"
#include "tests/cli/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Takes publish's options from an argument list to a finished configuration, then checks the line
// ids and the spool folder that publishing uses. Most configuration tests go through resolve(),
// which parses the arguments, stops at a parse error, and otherwise merges them with the given
// settings and a made-up environment; both stages report through one error string, so a table of
// wrong values need not say which stage refuses them. The spool tests work on real folders in a
// temporary directory, where permissions and ownership count, so what they can check depends on
// whether they run as root.
ParsedCommandLine parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

// A fixed environment, so that results do not depend on the host running the tests. It holds no
// password; a test that needs one, or needs a value gone, changes its own copy.
PublishEnvironment machine() {
    PublishEnvironment env;
    // The newline is that of a file's content. The default client id is expected to be the same as
    // for the id without it, so it has to be trimmed before use.
    env.machine_id = "0123456789abcdef0123456789abcdef\n";
    env.host_name = "reader-host";
    env.state_home = "/var/lib/x";
    env.home = "/home/op";
    return env;
}

// Resolves `args` (after "publish") with `settings`; the error when refused.
std::optional<PublishConfig> resolve(std::vector<std::string_view> args, std::string& error,
                                     const MqttSettings& settings = {},
                                     const PublishEnvironment& env = machine()) {
    // The parser takes the subcommand as the first word. The list is a copy, so the caller's is
    // left as it was.
    args.insert(args.begin(), "publish");
    const ParsedCommandLine p = parse(args);
    if (!p.error.empty()) {
        error = p.error;
        return std::nullopt;
    }
    return resolve_publish(p.options, settings, env, error);
}

TEST(PublishConfig, defaultsNameTheTopicsByHostAndPortAndTakeQos1) {
    std::string error;
    const auto c = resolve({"-p", "/dev/ttyUSB0"}, error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->server_uri, "tcp://localhost:1883");
    EXPECT_FALSE(c->tls);
    // The default prefix, the host name, the last part of the port's path and the kind of message,
    // joined by slashes.
    EXPECT_EQ(c->lines_topic, "tarvex/reader-host/ttyUSB0/lines");
    EXPECT_EQ(c->status_topic, "tarvex/reader-host/ttyUSB0/status");
    EXPECT_EQ(c->qos, 1);
    EXPECT_EQ(c->mqtt_version, MqttVersion::Offered);
    EXPECT_EQ(c->spool_max_messages, 1000000u);
    // 256 MiB, that is 268435456 bytes.
    EXPECT_EQ(c->spool_max_bytes, 256u << 20);
    EXPECT_EQ(c->state_dir, "/var/lib/x/tarvex");
    EXPECT_EQ(c->client_id, default_client_id("0123456789abcdef0123456789abcdef", "ttyUSB0"));
    EXPECT_TRUE(c->user.empty());
    EXPECT_TRUE(c->password.empty());
}

TEST(PublishConfig, theDefaultClientIdComesFromTheMachineAndThePortNeverTheHostName) {
    const std::string a = default_client_id("0123456789abcdef0123456789abcdef", "ttyUSB0");
    // 7 characters of prefix, 12 made from the machine id and 8 for the port: 27 in all.
    EXPECT_EQ(a.size(), std::string("tarvex-").size() + 12 + std::string("-ttyUSB0").size()) << a;
    EXPECT_TRUE(a.starts_with("tarvex-")) << a;
    EXPECT_TRUE(a.ends_with("-ttyUSB0")) << a;
    // Looks for the first 12 digits of the machine id, which a plain cut of it to that length
    // would show.
    EXPECT_EQ(a.find("0123456789ab"), std::string::npos) << "the machine id itself shows";
    EXPECT_EQ(a, default_client_id("0123456789abcdef0123456789abcdef", "ttyUSB0")) << "stable";
    EXPECT_NE(a, default_client_id("fedcba9876543210fedcba9876543210", "ttyUSB0"));
    EXPECT_NE(a, default_client_id("0123456789abcdef0123456789abcdef", "ttyUSB1"));
    // Two clones with one host name but their own machine ids differ.
    std::string error;
    // Same host name as machine(), another machine id: a difference in the result can come from
    // the id alone.
    PublishEnvironment other = machine();
    other.machine_id = "fedcba9876543210fedcba9876543210";
    EXPECT_NE(resolve({"-p", "/dev/ttyUSB0"}, error)->client_id,
              resolve({"-p", "/dev/ttyUSB0"}, error, {}, other)->client_id);
    // What follows the last slash is the name; a port without a slash is its own name.
    EXPECT_EQ(port_name_of("/dev/serial/by-id/usb-X_Y-if00-port0"), "usb-X_Y-if00-port0");
    EXPECT_EQ(port_name_of("COM3"), "COM3");
}

TEST(PublishConfig, brokerUrlsBecomeTheLibrarysAddresses) {
    // The scheme picks both the library's scheme and the default port, 1883 for plain and 8883 for
    // TLS. A closing slash is dropped, and an IPv6 address keeps its brackets, which set its
    // colons apart from the port's.
    const std::vector<std::pair<std::string_view, std::string>> rows = {
        {"mqtt://broker.lan", "tcp://broker.lan:1883"},
        {"mqtt://broker.lan:1999", "tcp://broker.lan:1999"},
        {"mqtts://broker.lan", "ssl://broker.lan:8883"},
        {"mqtts://10.0.0.2:9883/", "ssl://10.0.0.2:9883"},
        {"mqtt://[::1]:1884", "tcp://[::1]:1884"},
    };
    for (const auto& [url, uri] : rows) {
        std::string error;
        const auto c = resolve({"--broker", url}, error);
        ASSERT_TRUE(c) << url << ": " << error;
        EXPECT_EQ(c->server_uri, uri) << url;
        EXPECT_EQ(c->tls, uri.starts_with("ssl:")) << url;
    }
}

TEST(PublishConfig, wrongValuesAreNamed) {
    TempDir dir;
    // The rows hold views into this string, so it has to be a named one that outlives them.
    const std::string missing = (dir.path() / "none").string();
    // Each message starts with the option at fault. The row with a missing password file gives no
    // --user either: the file's error is the one expected, so the file is read before the user is
    // asked for. The --cafile row names no broker, so it meets the default one, which is not TLS.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> rows = {
        {{"--broker", "tcp://h:1883"},
         "--broker: neither mqtt://HOST[:PORT] nor mqtts://HOST[:PORT]: tcp://h:1883"},
        {{"--broker", "mqtt://"}, "--broker: not HOST[:PORT] after the scheme: mqtt://"},
        {{"--broker", "mqtt://h:0"}, "--broker: not a port from 1 to 65535: 0"},
        {{"--broker", "mqtt://h:65536"}, "--broker: not a port from 1 to 65535: 65536"},
        {{"--broker", "mqtt://h:"}, "--broker: no port after ':': mqtt://h:"},
        {{"--broker", "mqtt://user@h"}, "--broker: not HOST[:PORT] after the scheme: mqtt://user@h"},
        {{"--broker", "mqtt://[::1"}, "--broker: an IPv6 address without its ']': mqtt://[::1"},
        {{"--qos", "3"}, "--qos: 0, 1 or 2: 3"},
        {{"--mqtt-version", "4"},
         "--mqtt-version: 5, 3.1.1 or auto (5 where the broker offers it): 4"},
        {{"--mqtt-version", "3.1"},
         "--mqtt-version: 5, 3.1.1 or auto (5 where the broker offers it): 3.1"},
        {{"--mqtt-version="},
         "--mqtt-version: 5, 3.1.1 or auto (5 where the broker offers it): "},
        {{"--client-id", "a/b"},
         "--client-id: 1 to 64 letters, digits, '-', '_' or '.' (not first): a/b"},
        {{"--client-id", ".."},
         "--client-id: 1 to 64 letters, digits, '-', '_' or '.' (not first): .."},
        {{"--prefix", "a/+"}, "--prefix: a topic without '+', '#' or a '/' at either end: a/+"},
        {{"--prefix", "/a"}, "--prefix: a topic without '+', '#' or a '/' at either end: /a"},
        {{"--host", "a/b"}, "--host: a name without '/', '+' or '#': a/b"},
        {{"--spool-max-messages", "0"},
         "--spool-max-messages: not a whole number from 1 to 2147483647: 0"},
        {{"--spool-max-bytes", "1e9"}, "--spool-max-bytes: not a whole number above 0: 1e9"},
        {{"--password-file", missing},
         "--password-file: " + missing + ": No such file or directory"},
        {{"--cafile", "/etc/hostname"}, "--cafile, --cert and --key are for an mqtts:// broker"},
        {{"--broker", "mqtts://h", "--cert", "/etc/hostname"}, "--cert and --key: both or neither"},
        {{"--broker", "mqtts://h", "--cafile", missing},
         "--cafile: " + missing + ": No such file or directory"},
        {{"--state-dir="}, "--state-dir: empty"},
    };
    for (const auto& [args, message] : rows) {
        // A fresh string for each row, so that a message left by the row before cannot pass for
        // this one's.
        std::string error;
        EXPECT_FALSE(resolve(args, error)) << args.front();
        EXPECT_EQ(error, message) << args.front();
    }
}

// The settings hold raw text, just as the command line does, so both go through the same checks
// and give the same messages.
TEST(PublishConfig, theCommandLineWinsOverTheSettingsFile) {
    MqttSettings s;
    s.broker = "mqtt://from-file:1000";
    s.prefix = "site";
    s.host = "file-host";
    s.qos = "2";
    s.client_id = "file-id";
    s.spool_max_messages = "50";
    s.spool_max_bytes = "4096";
    s.mqtt_version = "3.1.1";
    std::string error;
    const auto from_file = resolve({"-p", "COM3"}, error, s);
    ASSERT_TRUE(from_file) << error;
    EXPECT_EQ(from_file->server_uri, "tcp://from-file:1000");
    EXPECT_EQ(from_file->lines_topic, "site/file-host/COM3/lines");
    EXPECT_EQ(from_file->qos, 2);
    EXPECT_EQ(from_file->client_id, "file-id");
    EXPECT_EQ(from_file->spool_max_messages, 50u);
    EXPECT_EQ(from_file->spool_max_bytes, 4096u);
    EXPECT_EQ(from_file->mqtt_version, MqttVersion::V3_1_1);
    const auto given = resolve({"-p", "COM3", "--broker", "mqtt://given", "--qos", "0", "--prefix",
                                "p/q", "--client-id", "given-id", "--mqtt-version", "auto"},
                               error, s);
    ASSERT_TRUE(given) << error;
    EXPECT_EQ(given->server_uri, "tcp://given:1883");
    EXPECT_EQ(given->qos, 0);
    EXPECT_EQ(given->lines_topic, "p/q/file-host/COM3/lines");
    EXPECT_EQ(given->client_id, "given-id");
    EXPECT_EQ(given->mqtt_version, MqttVersion::Offered);
    // A wrong value in the file is named as its option's would be.
    s.qos = "high";
    EXPECT_FALSE(resolve({}, error, s));
    EXPECT_EQ(error, "--qos: 0, 1 or 2: high");
    // Cleared, or the wrong qos could be the error reported instead of the version's.
    s.qos.reset();
    s.mqtt_version = "v5";
    EXPECT_FALSE(resolve({}, error, s));
    EXPECT_EQ(error, "--mqtt-version: 5, 3.1.1 or auto (5 where the broker offers it): v5");
}

TEST(PublishConfig, thePasswordComesFromItsFileOrTheEnvironmentNeverTheCommandLine) {
    TempDir dir;
    const std::string file = (dir.path() / "pw").string();
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // resolve() reads it.
    std::ofstream(file) << "s3cret\nignored\n";
    std::string error;
    PublishEnvironment env = machine();
    env.password = "from-env";
    const auto c = resolve({"--user", "op", "--password-file", file}, error, {}, env);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->password, "s3cret") << "the file wins, its first line only";
    const auto e = resolve({"--user", "op"}, error, {}, env);
    ASSERT_TRUE(e) << error;
    EXPECT_EQ(e->password, "from-env");
    // The environment's password alone is enough for the refusal; no option is given.
    EXPECT_FALSE(resolve({}, error, {}, env));
    EXPECT_EQ(error, "a password without --user");
    // The option is known to the parser just to be refused with an explanation, of which a part is
    // looked for.
    EXPECT_FALSE(resolve({"--password", "x"}, error));
    EXPECT_NE(error.find("never given on the command line"), std::string::npos) << error;
    // The file is not empty, but its first line is, and that line is the password.
    std::ofstream(file, std::ios::trunc) << "\n";
    EXPECT_FALSE(resolve({"--user", "op", "--password-file", file}, error));
    EXPECT_EQ(error, "--password-file: " + file + ": empty");
}

TEST(PublishConfig, theStateFolderFallsBackToHomeAndTheMachineIdIsNeededForTheDefaultId) {
    std::string error;
    PublishEnvironment env = machine();
    env.state_home = "relative/state"; // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(resolve({}, error, {}, env)->state_dir, "/home/op/.local/state/tarvex");
    // A folder given by option is taken as it stands; the tarvex part is added to the state home
    // or the home folder's default.
    EXPECT_EQ(resolve({"--state-dir", "/srv/s"}, error, {}, env)->state_dir, "/srv/s");
    env.machine_id.clear();
    EXPECT_FALSE(resolve({}, error, {}, env));
    EXPECT_EQ(error, "no machine id (/etc/machine-id) to make the client id from: give --client-id");
    // With an id given, the missing machine id no longer matters.
    EXPECT_TRUE(resolve({"--client-id", "mine"}, error, {}, env)) << error;
}

TEST(PublishConfig, publishTakesItsOptionsAndTheOthersRefuseThem) {
    // An empty --start is a value of its own here, meaning no start command, which is why
    // start_given is kept apart from start. The last row below shows listen refusing the same
    // spelling.
    const ParsedCommandLine p = parse({"publish", "--start=", "--stop", "M_AUTO 0", "-d", "3"});
    ASSERT_EQ(p.error, "");
    EXPECT_TRUE(p.options.start_given);
    EXPECT_EQ(p.options.start, "") << "none";
    // Set although no option asked for it.
    EXPECT_TRUE(p.options.reconnect) << "always on";
    EXPECT_EQ(p.options.duration, 3);
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> rows = {
        {{"listen", "--broker", "mqtt://h"}, "--broker and the other MQTT options are for publish"},
        {{"send", "X", "--state-dir", "/tmp"},
         "--broker and the other MQTT options are for publish"},
        {{"publish", "--json"}, "--json is not for publish (its messages are the JSON lines)"},
        {{"publish", "--count", "3"}, "--count is for listen"},
        {{"publish", "--timestamps"}, "--timestamps is for the plain lines of send, listen and run"},
        {{"publish", "now"}, "publish: unexpected argument: now"},
        {{"publish", "--qos"}, "--qos needs a value"},
        {{"listen", "--start="}, "--start: empty command"},
    };
    // Printing args[1] relies on each row having at least two words.
    for (const auto& [args, error] : rows)
        EXPECT_EQ(parse(args).error, error) << args.front() << " " << args[1];
}

TEST(LineIds, eachLineGetsTheRunsIdAndItsNumberBeforeTheClosingBrace) {
    LineIds ids("run1");
    // The brace inside the text shows that the id goes before the last brace, not the first. The
    // line's newline is dropped, and numbering starts at 1.
    EXPECT_EQ(ids.stamped("{\"text\":\"a}\"}\n"), "{\"text\":\"a}\",\"id\":\"run1-1\"}");
    EXPECT_EQ(ids.stamped("{\"text\":\"b\"}"), "{\"text\":\"b\",\"id\":\"run1-2\"}");
    LineIds a;
    LineIds b;
    // Made without a name, each object draws its own run id of 16 lower-case hex digits.
    EXPECT_EQ(a.run_id().size(), 16u);
    EXPECT_EQ(a.run_id().find_first_not_of("0123456789abcdef"), std::string::npos) << a.run_id();
    EXPECT_NE(a.run_id(), b.run_id()) << "one per run";
}

TEST(SpoolFolder, isMadeOwnerOnlyAndALinkOrAStrangersFolderIsRefused) {
    TempDir dir;
    // Neither level exists yet, so prepare_spool has to make the whole path.
    const std::string state = (dir.path() / "deep" / "state").string();
    std::string error;
    const std::string spool = prepare_spool(state, "agent-1", error);
    ASSERT_EQ(spool, state + "/publish/agent-1") << error;
    for (const std::string& f : {state + "/publish", spool}) {
        struct stat st {};
        // lstat does not follow a link, so a link in a folder's place would show its own mode and
        // fail the check.
        ASSERT_EQ(::lstat(f.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so none of those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
    }
    // A folder of ours left wider is narrowed.
    ::chmod(spool.c_str(), 0755);
    EXPECT_EQ(prepare_spool(state, "agent-1", error), spool) << error;
    struct stat st {};
    ::stat(spool.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The link leads to a real folder of our own, so nothing but its being a link can be the
    // reason for the refusal.
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", state + "/publish/linked");
    // An empty path is the sign of a refusal, with the reason in error.
    EXPECT_EQ(prepare_spool(state, "linked", error), "");
    EXPECT_EQ(error, "spool folder " + state +
                         "/publish/linked is a symbolic link: refused (remove it, or give "
                         "--state-dir)");
    std::ofstream(state + "/publish/plain") << "x";
    EXPECT_EQ(prepare_spool(state, "plain", error), "");
    EXPECT_EQ(error, "spool folder " + state + "/publish/plain is not a folder");

    // Placed last, so that the checks above have run for any user before the test is marked as
    // skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root to make";
    // Looked up by name, since the numeric id differs between systems.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string strange = state + "/publish/strange";
    fs::create_directory(strange);
    ASSERT_EQ(::chown(strange.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(prepare_spool(state, "strange", error), "");
    // The 0 is our own user id, which is known here: the test gets this far as root.
    EXPECT_EQ(error, "spool folder " + strange + " belongs to user " +
                         std::to_string(nobody->pw_uid) + ", not to us (0): refused");
}

TEST(SpoolFolder, anUnwritableFolderIsRefused) {
    // Permission bits do not hold root back, so the folder below would still be writable.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes any folder";
    TempDir dir;
    const std::string state = dir.path().string();
    std::string error;
    // The first call makes the publish folder, whose write permission is then taken away. Fatal,
    // because the rest means nothing without that folder.
    ASSERT_NE(prepare_spool(state, "a", error), "") << error;
    ::chmod((state + "/publish").c_str(), 0500);
    // Mode 0500 allows listing and entering but no new entry, so making b fails. The call is
    // expected to leave that mode alone rather than give itself write permission. A failed EXPECT
    // lets the test go on to restore the mode, without which the entries of the folder could not
    // be deleted.
    EXPECT_EQ(prepare_spool(state, "b", error), "");
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    ::chmod((state + "/publish").c_str(), 0700);
}

} // namespace
} // namespace tarvex::cli
