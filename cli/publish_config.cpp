/*
 * Merges the command line, the settings file and facts of the machine into one checked
 * PublishConfig, or gives a single message for the first thing found wrong. resolve_publish takes
 * each value in turn, checks it and returns at the first failure, so nothing after it is looked
 * at. Order matters: the port's name comes first because the topics and the default client id are
 * built from it, and the broker is parsed before the certificate options because its scheme
 * decides whether they are allowed. publish_environment gathers the machine's facts beforehand and
 * they are passed in as a value, which lets resolve_publish run with made-up ones.
 */
#include "cli/publish_config.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace tarvex::cli {

namespace {

// The value the command line gives, else the settings file's.
const std::optional<std::string>& pick(const std::optional<std::string>& given,
                                       const std::optional<std::string>& set) {
    // The result refers to one of the two arguments, so both must outlive its use. An option
    // holding an empty string still counts as given and hides the setting.
    return given ? given : set;
}

// A whole number from 1 to `max`; nothing for anything else.
std::optional<uint64_t> whole(const std::string& text, uint64_t max) {
    uint64_t n = 0;
    // from_chars skips no blanks and takes no sign for an unsigned type, and it reports overflow
    // in `ec`. Comparing `end` catches trailing text: "80x" parses as 80 but stops at the "x".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 || n > max)
        return std::nullopt;
    return n;
}

// Plain ASCII ranges, independent of the locale. '/' is left out, which keeps a client id to a
// single folder name.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

// A topic level's text: no wildcard, no NUL. Returns false for an empty one.
bool topic_text(const std::string& text, bool slash_allowed) {
    // The text is joined to its neighbours with '/', so a slash at either end would make an empty
    // topic level.
    if (text.empty() || text.front() == '/' || text.back() == '/')
        return false;
    for (char c : text)
        if (c == '+' || c == '#' || c == '\0' || (!slash_allowed && c == '/'))
            return false;
    return true;
}

// Parses mqtt://host[:port] and mqtts://host[:port] (an IPv6 address in
// brackets). Returns false with `error` set for anything else.
bool parse_broker(const std::string& url, PublishConfig& c, std::string& error) {
    std::string rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
        c.tls = false;
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        c.tls = true;
    } else {
        error = "--broker: neither mqtt://HOST[:PORT] nor mqtts://HOST[:PORT]: " + url;
        return false;
    }
    // One closing slash is forgiven. Any further path is refused below: "h/x" by the host check,
    // "h:1883/x" because "1883/x" is no whole number.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string host;
    std::string port;
    // The brackets keep the address's own colons from being taken for the port's. They stay in
    // `host`, since the server URI needs them too.
    if (rest.starts_with("[")) {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "--broker: an IPv6 address without its ']': " + url;
            return false;
        }
        host = rest.substr(0, close + 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "--broker: not HOST[:PORT]: " + url;
                return false;
            }
            port = after.substr(1);
            if (port.empty()) {
                error = "--broker: no port after ':': " + url;
                return false;
            }
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets is refused: "fe80::1"
        // becomes host "fe80" with port ":1", which is no number.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                error = "--broker: no port after ':': " + url;
                return false;
            }
        }
    }
    if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) {
        error = "--broker: not HOST[:PORT] after the scheme: " + url;
        return false;
    }
    // The usual MQTT ports, with and without TLS, for a URL that names none.
    uint64_t number = c.tls ? 8883 : 1883;
    if (!port.empty()) {
        const std::optional<uint64_t> n = whole(port, 65535);
        if (!n) {
            error = "--broker: not a port from 1 to 65535: " + port;
            return false;
        }
        number = *n;
    }
    c.broker = url;
    c.server_uri = std::string(c.tls ? "ssl://" : "tcp://") + host + ":" + std::to_string(number);
    return true;
}

// A file the program must read: false with `error` set when it cannot.
bool readable(const std::string& option, const std::string& path, std::string& error) {
    // Tests the permission only; the file is not opened and its contents are not judged here.
    if (::access(path.c_str(), R_OK) != 0) {
        error = option + ": " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The password file's first line (a line break after it is no part of it).
bool read_password(const std::string& path, std::string& password, std::string& error) {
    // O_NOCTTY keeps a terminal given as the path from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor from child programs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "--password-file: " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        // The limit bounds memory when the path never ends, as a device may. It is tested before a
        // block is added, so `text` can reach 65536 + 4096 = 69632 bytes.
        if (n < 0 || text.size() > 65536) {
            // The message is built before close(), which may change errno.
            error = "--password-file: " + path + ": " +
                    (n < 0 ? std::strerror(errno) : "longer than a password");
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Without a line break `end` is npos and the whole text is taken. An empty first line is an
    // error even when text follows it.
    const std::size_t end = text.find_first_of("\r\n");
    password = text.substr(0, end);
    if (password.empty()) {
        error = "--password-file: " + path + ": empty";
        return false;
    }
    return true;
}

} // namespace

std::string port_name_of(const std::string& port) {
    // "/dev/" gives an empty name, which resolve_publish refuses.
    const std::size_t slash = port.rfind('/');
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

std::string default_client_id(const std::string& machine_id, const std::string& port_name) {
    // Keyed by the program's purpose, so that the id tells nothing of the
    // machine id itself.
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromStdString("tarvex-cli publish\n" + machine_id), QCryptographicHash::Sha256);
    // Only the id gets the '_' replacements; the topics use the port's name unchanged. The fixed
    // part is 7 + 12 + 1 = 20 characters, so a port name of up to 44 stays within the 64 that
    // resolve_publish allows.
    std::string name;
    for (char ch : port_name)
        name += is_id_char(ch) ? ch : '_';
    return "tarvex-" + digest.toHex().left(12).toStdString() + "-" + name;
}

std::optional<PublishConfig> resolve_publish(const CliOptions& options, const MqttSettings& settings,
                                             const PublishEnvironment& env, std::string& error) {
    const CliOptions::Mqtt& m = options.mqtt;
    PublishConfig c;
    c.port_name = port_name_of(options.port);
    if (c.port_name.empty() || !topic_text(c.port_name, false)) {
        error = "the port's name cannot stand in a topic: " + options.port;
        return std::nullopt;
    }

    if (!parse_broker(pick(m.broker, settings.broker).value_or("mqtt://localhost:1883"), c, error))
        return std::nullopt;

    if (const auto& id = pick(m.client_id, settings.client_id)) {
        c.client_id = *id;
    } else {
        std::string machine = env.machine_id;
        // The file's text ends in a line break; it is stripped so that the hash depends on the id
        // alone.
        while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' '))
            machine.pop_back();
        if (machine.empty()) {
            error = "no machine id (/etc/machine-id) to make the client id from: give --client-id";
            return std::nullopt;
        }
        // The same machine and port give the same id on each run, and with it the same spool
        // folder.
        c.client_id = default_client_id(machine, c.port_name);
    }
    // It names the spool's folder too: letters, digits, '-', '_', '.'.
    bool id_ok = !c.client_id.empty() && c.client_id.size() <= 64 && c.client_id.front() != '.';
    for (char ch : c.client_id)
        id_ok = id_ok && is_id_char(ch);
    // Default ids pass through this check as well. Refusing a leading '.' rules out "." and "..",
    // which would lead to another folder.
    if (!id_ok) {
        error = "--client-id: 1 to 64 letters, digits, '-', '_' or '.' (not first): " + c.client_id;
        return std::nullopt;
    }

    c.prefix = pick(m.prefix, settings.prefix).value_or("tarvex");
    if (!topic_text(c.prefix, true)) {
        error = "--prefix: a topic without '+', '#' or a '/' at either end: " + c.prefix;
        return std::nullopt;
    }
    // When the host name could not be read it is empty here, and the check below then asks for
    // --host.
    c.host = pick(m.host, settings.host).value_or(env.host_name);
    if (!topic_text(c.host, false)) {
        error = "--host: a name without '/', '+' or '#': " + c.host;
        return std::nullopt;
    }
    // Each part has been checked above, so no wildcard can get in: "tarvex", "pi" and "ttyUSB0"
    // give "tarvex/pi/ttyUSB0/lines".
    const std::string base = c.prefix + "/" + c.host + "/" + c.port_name + "/";
    c.lines_topic = base + "lines";
    c.status_topic = base + "status";

    const std::string qos = pick(m.qos, settings.qos).value_or("1");
    // Compared as text, so "01" is refused and the value is known to be one digit when it is
    // converted below.
    if (qos != "0" && qos != "1" && qos != "2") {
        error = "--qos: 0, 1 or 2: " + qos;
        return std::nullopt;
    }
    c.qos = qos[0] - '0';

    const std::string version = pick(m.mqtt_version, settings.mqtt_version).value_or("auto");
    if (version == "5") {
        c.mqtt_version = MqttVersion::V5;
    } else if (version == "3.1.1") {
        c.mqtt_version = MqttVersion::V3_1_1;
    } else if (version != "auto") {
        error = "--mqtt-version: 5, 3.1.1 or auto (5 where the broker offers it): " + version;
        return std::nullopt;
    }

    // A larger count is refused rather than cut down; without the option or the setting, the
    // struct's default stays.
    constexpr uint64_t kMaxCount = std::numeric_limits<int>::max();
    if (const auto& n = pick(m.spool_max_messages, settings.spool_max_messages)) {
        const std::optional<uint64_t> v = whole(*n, kMaxCount);
        if (!v) {
            error = "--spool-max-messages: not a whole number from 1 to " +
                    std::to_string(kMaxCount) + ": " + *n;
            return std::nullopt;
        }
        c.spool_max_messages = *v;
    }
    if (const auto& n = pick(m.spool_max_bytes, settings.spool_max_bytes)) {
        // A plain number of bytes: "256M" is refused at the "M".
        const std::optional<uint64_t> v = whole(*n, std::numeric_limits<int64_t>::max());
        if (!v) {
            error = "--spool-max-bytes: not a whole number above 0: " + *n;
            return std::nullopt;
        }
        c.spool_max_bytes = *v;
    }

    c.user = pick(m.user, settings.user).value_or("");
    // A password file goes before the environment, and one that cannot be read is an error, with
    // no falling back to the variable. An empty variable counts as unset.
    if (const auto& file = pick(m.password_file, settings.password_file)) {
        if (!read_password(*file, c.password, error))
            return std::nullopt;
    } else if (env.password && !env.password->empty()) {
        c.password = *env.password;
    }
    // MQTT 3.1.1 has no password without a user name, and the version may be settled only with the
    // broker, so both are required for either version.
    if (!c.password.empty() && c.user.empty()) {
        error = "a password without --user";
        return std::nullopt;
    }

    c.cafile = pick(m.cafile, settings.cafile).value_or("");
    c.cert = pick(m.cert, settings.cert).value_or("");
    c.key = pick(m.key, settings.key).value_or("");
    // Refused rather than ignored, so that nobody believes a plain connection to be encrypted.
    if ((!c.cafile.empty() || !c.cert.empty() || !c.key.empty()) && !c.tls) {
        error = "--cafile, --cert and --key are for an mqtts:// broker";
        return std::nullopt;
    }
    // True when exactly one of the two is given; a client certificate is of no use without its
    // private key.
    if (c.cert.empty() != c.key.empty()) {
        error = "--cert and --key: both or neither";
        return std::nullopt;
    }
    if ((!c.cafile.empty() && !readable("--cafile", c.cafile, error)) ||
        (!c.cert.empty() && !readable("--cert", c.cert, error)) ||
        (!c.key.empty() && !readable("--key", c.key, error)))
        return std::nullopt;

    // The settings file has no say here. A relative XDG_STATE_HOME counts as unset, and HOME is
    // tried next.
    if (m.state_dir) {
        c.state_dir = *m.state_dir;
    } else if (env.state_home && env.state_home->starts_with("/")) {
        c.state_dir = *env.state_home + "/tarvex";
    } else if (env.home && !env.home->empty()) {
        c.state_dir = *env.home + "/.local/state/tarvex";
    } else {
        error = "no state folder (neither XDG_STATE_HOME nor HOME): give --state-dir";
        return std::nullopt;
    }
    // Only an empty --state-dir gets here, as the other branches append a folder name.
    if (c.state_dir.empty()) {
        error = "--state-dir: empty";
        return std::nullopt;
    }
    return c;
}

PublishEnvironment publish_environment() {
    PublishEnvironment env;
    if (const int fd = ::open("/etc/machine-id", O_RDONLY | O_CLOEXEC | O_NOCTTY); fd >= 0) {
        char buf[128];
        // One short read is enough for the id's 32 hex digits and line break. A failure leaves the
        // field empty, which matters only when no client id is given.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            env.machine_id.assign(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    // The last byte is held back from gethostname and stays zero, so a name cut short still ends.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0)
        env.host_name = name;
    if (const char* p = std::getenv("TARVEX_MQTT_PASSWORD"))
        env.password = p;
    if (const char* p = std::getenv("XDG_STATE_HOME"); p && *p)
        env.state_home = p;
    if (const char* p = std::getenv("HOME"); p && *p)
        env.home = p;
    return env;
}

} // namespace tarvex::cli
