/*
 * Turns the words of the command line and the value of TARVEX_PORT into one ParsedCommandLine, and
 * holds the help texts. parse_command_line walks the words once, storing option values and setting
 * the other words aside; then it settles help, the port and the subcommand, and last checks which
 * options fit that subcommand. That check comes late because options may stand before the
 * subcommand. The helpers for seconds, ports and subcommand words return nothing on failure, so
 * the wording of an error stays with the parser. The first error found is the one kept.
 */
#include "cli/cli_options.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <regex>

#include "cli/command_text.h"

namespace tarvex::cli {

namespace {

// A longest wait anyone means: a day.
constexpr double kMaxSeconds = 86400;

// A decimal number of seconds, e.g. "2", "0.5"; the locale plays no part.
// Returns nothing for anything else, for 0 or less, or above a day.
std::optional<double> parse_seconds(std::string_view text) {
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::fixed);
    // A number followed by other text stops the parse early, so "2s" fails on the end check, and
    // so does "1e3", as the fixed format does not read an exponent. from_chars does read "nan",
    // which is neither <= 0 nor > kMaxSeconds, so the isfinite test is what refuses it. 86400
    // itself passes.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0 || value > kMaxSeconds)
        return std::nullopt;
    return value;
}

// Changes the letters a to z alone, by arithmetic and not by toupper, so the result does not
// depend on the locale; other bytes are copied as they are.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Compares exactly, so "Send" is unknown. "help" is not among the words: parse_command_line
// handles it by itself, and "help help" is therefore an unknown subcommand. Subcommand::None is
// not returned.
std::optional<Subcommand> subcommand_named(std::string_view word) {
    if (word == "send")
        return Subcommand::Send;
    if (word == "listen")
        return Subcommand::Listen;
    if (word == "inventory")
        return Subcommand::Inventory;
    if (word == "run")
        return Subcommand::Run;
    if (word == "ports")
        return Subcommand::Ports;
    if (word == "publish")
        return Subcommand::Publish;
    return std::nullopt;
}

// A port as -p and TARVEX_PORT give it: COMn (upper-cased) or a path, a
// relative one made absolute from the working folder (a service's
// "dev/ttyUSB0" from its instance name, run in "/", is told as
// "/dev/ttyUSB0"). Returns nothing for anything else.
std::optional<std::string> port_named(std::string_view value) {
    // COM names are tried first, so "com3" gives "COM3". "COM11" fails here and, having no slash,
    // is refused by the next test.
    if (is_com_name(value))
        return upper(value);
    if (value.find('/') == std::string_view::npos)
        return std::nullopt;
    // The test above has found a slash, so the value is not empty and front() has a character to
    // read. An absolute path is returned exactly as given, without being normalised.
    if (value.front() == '/')
        return std::string(value);
    // The overload with an error code reports a failure here instead of throwing out of the
    // parser.
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(value, error);
    // If the working folder cannot be had, the relative path is kept as typed. Otherwise dots are
    // folded on the text alone, without following links: "../dev/ttyS0" in "/srv" becomes
    // "/srv/../dev/ttyS0" and then "/dev/ttyS0".
    return error ? std::string(value) : whole.lexically_normal().string();
}

// The publish option `name` stands for; nullptr for any other name.
std::optional<std::string>* mqtt_option(CliOptions::Mqtt& m, std::string_view name) {
    // Pairs each option's name with a pointer to its member, so that one branch of the parser
    // serves them all. A row added here needs its field in any_mqtt_option too, or the option
    // would pass unnoticed with another subcommand.
    const struct {
        const char* name;
        std::optional<std::string> CliOptions::Mqtt::*field;
    } table[] = {
        {"--broker", &CliOptions::Mqtt::broker},
        {"--client-id", &CliOptions::Mqtt::client_id},
        {"--prefix", &CliOptions::Mqtt::prefix},
        {"--host", &CliOptions::Mqtt::host},
        {"--qos", &CliOptions::Mqtt::qos},
        {"--mqtt-version", &CliOptions::Mqtt::mqtt_version},
        {"--user", &CliOptions::Mqtt::user},
        {"--password-file", &CliOptions::Mqtt::password_file},
        {"--cafile", &CliOptions::Mqtt::cafile},
        {"--cert", &CliOptions::Mqtt::cert},
        {"--key", &CliOptions::Mqtt::key},
        {"--spool-max-messages", &CliOptions::Mqtt::spool_max_messages},
        {"--spool-max-bytes", &CliOptions::Mqtt::spool_max_bytes},
        {"--state-dir", &CliOptions::Mqtt::state_dir},
    };
    // The result points into `m` itself, so what the caller writes through it lands in the
    // options; it must not outlive `m`.
    for (const auto& row : table)
        if (name == row.name)
            return &(m.*row.field);
    return nullptr;
}

// True when any publish option was given.
bool any_mqtt_option(const CliOptions::Mqtt& m) {
    // Asks whether each field is set, not whether it has text: "--broker=" stores an empty string
    // and still counts as given.
    return m.broker || m.client_id || m.prefix || m.host || m.qos || m.mqtt_version || m.user ||
           m.password_file || m.cafile || m.cert || m.key || m.spool_max_messages ||
           m.spool_max_bytes || m.state_dir;
}

} // namespace

// True for COM1 to COM10 in upper or lower case. port_named relies on it to tell a COM name from a
// path.
bool is_com_name(std::string_view port) {
    const std::string name = upper(port);
    if (!name.starts_with("COM"))
        return false;
    // A view into `name`, which has to stay a named local for as long as the digits are read.
    const std::string_view digits = std::string_view(name).substr(3);
    // Compared as text rather than as a number, so "COM01", "COM11", "COM1x" and a bare "COM" are
    // all refused.
    return digits == "1" || digits == "2" || digits == "3" || digits == "4" || digits == "5" ||
           digits == "6" || digits == "7" || digits == "8" || digits == "9" || digits == "10";
}

// `args` starts with the first real argument, without the program's name. Nothing is printed here:
// the outcome is in the result's error, help and version members and its options. When a
// single-valued option is repeated, the last accepted value stands.
ParsedCommandLine parse_command_line(std::span<const std::string_view> args,
                                     std::optional<std::string_view> env_port) {
    ParsedCommandLine r;
    CliOptions& o = r.options;
    // Remembers that -p was seen, so that TARVEX_PORT is not consulted when the command line names
    // a port.
    bool port_given = false;
    std::vector<std::string_view> plain; // the subcommand and its arguments
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Emptiness is tested before front() is read. A lone "-" counts as a plain word because
        // "run -" means standard input. Options and plain words may be mixed: "send -p COM2 X" and
        // "-p COM2 send X" come out the same.
        if (options_end || arg.empty() || arg.front() != '-' || arg == "-") {
            plain.push_back(arg);
            continue;
        }
        // The first "--" is dropped and all words after it are plain, which lets a command that
        // starts with a dash reach send. A second "--" is then an ordinary word.
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // The option's name and, when attached, its value.
        std::string_view name = arg;
        std::string_view value;
        bool attached = false;
        if (arg.starts_with("--")) {
            // Split at the first "=", so that later ones stay in the value: "--until=a=b" gives
            // the name "--until" and the value "a=b".
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                attached = true;
            }
        } else if (arg.size() > 2) {
            // The short form takes its value without a sign between: "-t5" is "-t" with "5".
            // "-t=5" gives "=5", which parse_seconds refuses.
            name = arg.substr(0, 2);
            value = arg.substr(2);
            attached = true;
        }
        // Keeps the first message and drops later ones. The loop goes on after a failure, so
        // callers of this must not assume that it leaves the branch.
        auto fail = [&](std::string message) {
            if (r.error.empty())
                r.error = std::move(message);
        };
        // Fills `value` for the option at hand. It returns false once the error is recorded, and
        // the branch then goes on to the next word.
        auto take_value = [&]() -> bool {
            if (attached)
                return true;
            if (i + 1 >= args.size()) {
                fail(std::string(name) + " needs a value");
                return false;
            }
            // Moves the loop's own index, so the value is not read again as a word. The next word
            // is taken whatever it looks like: "--start --json" makes "--json" the start command.
            value = args[++i];
            return true;
        };
        // Of help and version, the one that comes first wins, and neither counts after an error.
        // An error that follows is still recorded beside the flag.
        if (!attached && (name == "-h" || name == "--help")) {
            if (r.error.empty() && !r.version)
                r.help = true;
        } else if (!attached && name == "--version") {
            if (r.error.empty() && !r.help)
                r.version = true;
        } else if (!attached && name == "--json") {
            // The switches demand that nothing is attached, so "--json=1" matches none of these
            // branches and ends as an unknown option, not as a switch with its value ignored.
            o.json = true;
        } else if (!attached && name == "--csv") {
            o.csv = true;
        } else if (!attached && name == "--no-journal") {
            o.no_journal = true;
        } else if (!attached && name == "--timestamps") {
            o.timestamps = true;
        } else if (!attached && name == "--reconnect") {
            o.reconnect = true;
        } else if (name == "--count") {
            if (!take_value())
                continue;
            unsigned long n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars takes no sign for an unsigned type, so "-1" and "+5" fail; "10x" leaves
            // text unread, and a number too large sets the error code. Zero is refused apart,
            // since it parses well.
            if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n == 0)
                fail(std::string(name) + ": not a whole number above 0: " + std::string(value));
            else
                o.count = n;
        } else if (name == "--until") {
            if (!take_value())
                continue;
            // Matched against the received line's bytes, as a script's expect.
            const CommandText bytes = command_text(value);
            // An empty expression is refused, so an empty `until` can mean "not given" in the
            // checks at the end.
            bool valid = bytes.problem.empty() && !value.empty();
            if (valid) {
                try {
                    // Built just to learn whether it compiles, then thrown away. The pattern is
                    // tried in its converted bytes, but the option stores the text as typed, so
                    // whoever matches with it must convert it again.
                    std::regex(bytes.bytes, std::regex::ECMAScript);
                } catch (const std::regex_error&) {
                    valid = false;
                }
            }
            if (valid)
                o.until = std::string(value);
            else
                fail(std::string(name) + ": not a regular expression: " + std::string(value));
        } else if (name == "-p" || name == "--port") {
            if (!take_value())
                continue;
            // Set before the value is checked: a refused -p is an error, not a reason to fall back
            // to TARVEX_PORT.
            port_given = true;
            if (const std::optional<std::string> port = port_named(value))
                o.port = *port;
            else
                fail(std::string(name) + ": neither COM1 to COM10 nor a device path: " +
                     std::string(value));
        } else if (name == "-t" || name == "--timeout") {
            if (!take_value())
                continue;
            if (const std::optional<double> s = parse_seconds(value)) {
                // The number and the text it came from are set together, so they agree; a refused
                // value leaves both as they were.
                o.timeout = *s;
                o.timeout_text = std::string(value);
            } else {
                fail(std::string(name) + ": not a number of seconds above 0: " + std::string(value));
            }
        } else if (name == "-d" || name == "--duration") {
            if (!take_value())
                continue;
            if (const std::optional<double> s = parse_seconds(value)) {
                o.duration = *s;
                o.duration_text = std::string(value);
            } else
                fail(std::string(name) + ": not a number of seconds above 0: " + std::string(value));
        } else if (name == "--start" || name == "--stop") {
            if (!take_value())
                continue;
            // Empty: none (publish only, checked below).
            if (name == "--start") {
                o.start = std::string(value);
                // Tells "--start ''" from no --start at all, which the empty string alone could
                // not do. The subcommand may not be known yet, so whether empty is allowed waits
                // until the end.
                o.start_given = true;
            } else {
                o.stop = std::string(value);
                o.stop_given = true;
            }
        } else if (name == "--rates") {
            if (!take_value())
                continue;
            if (const std::optional<double> s = parse_seconds(value))
                o.rates = *s;
            else
                fail(std::string(name) + ": not a number of seconds above 0: " + std::string(value));
        } else if (std::optional<std::string>* mqtt = mqtt_option(o.mqtt, name)) {
            if (!take_value())
                continue;
            *mqtt = std::string(value);
        } else if (name == "--password") {
            // Matches both "--password X" and "--password=X". The message is fixed text and does
            // not repeat the word given, unlike the unknown option below. A separate X becomes a
            // plain word, which no longer matters once the error is set.
            fail("--password: a password is never given on the command line (it shows in the "
                 "process list): use --password-file FILE or TARVEX_MQTT_PASSWORD");
        } else {
            fail("unknown option: " + std::string(arg));
        }
    }
    // "help [SUB]" and "SUB --help": that subcommand's help.
    if (!r.error.empty() || r.version)
        return r;
    // Tested before --help alone, so that "help send" takes its topic from the second word, not
    // from "help".
    if (!plain.empty() && plain.front() == "help") {
        r.help = true;
        if (plain.size() > 2) {
            // Cleared so that the result carries an error and not a request for help as well, even
            // when --help was also given.
            r.help = false;
            r.error = "help: one SUBCOMMAND at most";
        } else if (plain.size() == 2) {
            if (const std::optional<Subcommand> topic = subcommand_named(plain[1])) {
                r.help_topic = *topic;
            } else {
                r.help = false;
                r.error = "help: unknown subcommand: " + std::string(plain[1]);
            }
        }
        return r;
    }
    if (r.help) {
        // An unknown word is not an error here: "foo --help" leaves the topic unset.
        if (!plain.empty())
            if (const std::optional<Subcommand> topic = subcommand_named(plain.front()))
                r.help_topic = *topic;
        return r;
    }

    // Comes after help, so a bad TARVEX_PORT does not keep the help from being shown. An empty
    // variable counts as not set. Its value goes through port_named just as -p's does.
    if (!port_given && env_port && !env_port->empty()) {
        if (const std::optional<std::string> port = port_named(*env_port)) {
            o.port = *port;
        } else {
            r.error = "TARVEX_PORT: neither COM1 to COM10 nor a device path: " +
                      std::string(*env_port);
            return r;
        }
    }

    if (plain.empty()) {
        r.error = "no subcommand (send, listen, inventory, run, ports or publish)";
        return r;
    }
    const std::optional<Subcommand> sub = subcommand_named(plain.front());
    if (!sub) {
        r.error = "unknown subcommand: " + std::string(plain.front());
        return r;
    }
    o.subcommand = *sub;
    // publish always takes a lost device back.
    if (o.subcommand == Subcommand::Publish)
        o.reconnect = true;
    // Starts at 1 because plain[0] is the subcommand itself.
    for (std::size_t i = 1; i < plain.size(); ++i)
        o.args.emplace_back(plain[i]);
    // How many arguments each subcommand takes: at least one for send, exactly one for run, none
    // for the others.
    switch (o.subcommand) {
    case Subcommand::Send:
        if (o.args.empty())
            r.error = "send: no command";
        break;
    case Subcommand::Run:
        if (o.args.size() != 1)
            r.error = "run: one FILE (or - for standard input)";
        break;
    case Subcommand::Listen:
    case Subcommand::Inventory:
    case Subcommand::Ports:
    case Subcommand::Publish:
        if (!o.args.empty())
            r.error = std::string(plain.front()) + ": unexpected argument: " + o.args.front();
        break;
    case Subcommand::None:
        break;
    }
    // Inventory takes both --csv and --duration, so it skips this block. "send -d 5" and "listen
    // --csv" are refused here. The port, timeout and journal options are not checked against the
    // subcommand.
    if (r.error.empty() && o.subcommand != Subcommand::Inventory) {
        if (o.csv)
            r.error = "--csv is for inventory";
        else if (o.duration && o.subcommand != Subcommand::Listen &&
                 o.subcommand != Subcommand::Publish)
            r.error = "--duration is for listen, inventory and publish";
    }
    // With no error so far, --csv already implies inventory, so the subcommand need not be tested
    // again.
    if (r.error.empty() && o.csv && o.json)
        r.error = "--csv and --json: choose one";
    // Needs both inventory and --json: "inventory --rates 5" is refused, "inventory --json --rates
    // 5" passes.
    if (r.error.empty() && o.rates && (o.subcommand != Subcommand::Inventory || !o.json))
        r.error = "--rates is for inventory --json";
    const bool listen = o.subcommand == Subcommand::Listen;
    const bool publish = o.subcommand == Subcommand::Publish;
    // One chain, so at most one message comes out and the order decides which: "send --start ''"
    // is told of the empty command, not that send has no --start. The --reconnect test must leave
    // publish out, because the flag was set for it above.
    if (r.error.empty()) {
        if (any_mqtt_option(o.mqtt) && !publish)
            r.error = "--broker and the other MQTT options are for publish";
        else if (publish && o.json)
            r.error = "--json is not for publish (its messages are the JSON lines)";
        else if (!publish && o.start_given && o.start.empty())
            r.error = "--start: empty command";
        else if (!publish && o.stop_given && o.stop.empty())
            r.error = "--stop: empty command";
        else if (o.count && !listen)
            r.error = "--count is for listen";
        else if (!o.until.empty() && !listen)
            r.error = "--until is for listen";
        else if (o.reconnect && !listen && !publish)
            r.error = "--reconnect is for listen (publish always reconnects)";
        else if ((o.start_given || o.stop_given) && !listen && !publish &&
                 o.subcommand != Subcommand::Inventory)
            r.error = "--start and --stop are for listen, inventory and publish";
        else if (o.timestamps && (o.json || o.subcommand == Subcommand::Inventory ||
                                  o.subcommand == Subcommand::Ports || publish))
            r.error = "--timestamps is for the plain lines of send, listen and run";
    }
    return r;
}

// Returns fixed text for a topic such as the one parse_command_line leaves in help_topic. The
// options and limits told here are enforced by the parser, and nothing ties the two together, so a
// change to one needs the other changed by hand.
std::string usage_text(Subcommand topic) {
    // Each fits a terminal of 80 by 24.
    switch (topic) {
    case Subcommand::None:
        // Leaves the switch for the general text at the end.
        break;
    case Subcommand::Send:
        return R"(Usage: tarvex-cli [OPTION]... send COMMAND...
Sends each command in turn; prints every line received until the command's
reply (the first line carrying its frame's number), then goes on to the next.

  -p, --port PORT     COM1 to COM10 or a device path (default: TARVEX_PORT,
                      else COM1)
  -t, --timeout SEC   how long each command waits for its reply (default 2)
      --json          JSON Lines: every line sent, received or of status
      --timestamps    the journal's time stamp before each printed line
      --no-journal    keep no journal for this run

Exit status: 0 every command answered; 1 port; 2 usage or a command that
cannot be sent; 3 no reply in time; 5 the reader refused (a reply whose first
word is ERROR); 141 output gone; 128 + signal on SIGINT, SIGTERM, SIGHUP.
)";
    case Subcommand::Listen:
        // The parser holds --count, --until and --reconnect to this subcommand.
        return R"(Usage: tarvex-cli [OPTION]... listen
Prints every line received until the duration ends or a signal comes.

  -d, --duration SEC  how long to listen (default: until a signal)
      --start CMD     sent first; its reply is awaited (exit 5 if refused)
      --stop CMD      sent at the end, however the listening ended
      --count N       stop after N tag lines (REC_ID)
      --until REGEX   stop at the first received line REGEX matches
                      (ECMAScript, searched in the line)
      --reconnect     a lost device is waited for and taken again (the start
                      command sent again); told on stderr and as JSON status
      --timestamps    the journal's time stamp before each printed line
      --json          JSON Lines: every line sent, received or of status
  -p, --port PORT     as for send;  -t, --timeout SEC  for start and stop

Exit status: 0 ended by the duration, a signal, --count or --until; 1 port
lost (without --reconnect); 3 no reply to start or stop; 4 --count or --until
not met within --duration; 5 start or stop refused; 141 output gone.
)";
    case Subcommand::Inventory:
        return R"(Usage: tarvex-cli [OPTION]... inventory
Sends the start command, counts the tags read until the duration ends or a
signal comes, sends the stop command, then prints each tag with its count,
first and last seen.

  -d, --duration SEC  how long to count (default: until a signal)
      --start CMD     the start command (default [inventory] start of the
                      settings file, else "M_AUTO 100")
      --stop CMD      the stop command (default [inventory] stop, else
                      "M_AUTO 0")
      --csv           the tags as CSV (uid,count,first_seen,last_seen,
                      reads_per_s,age_s)
      --json          one object per tag, then the totals
      --rates SEC     with --json: a rate object every SEC seconds
  -p, --port PORT     as for send;  -t, --timeout SEC  for the stop's reply

On a terminal, standard error shows the progress while it counts.
Exit status: 0 done (also after a signal); 1 port; 3 no reply to the start
or stop command; 5 the reader refused; 141 output gone.
)";
    case Subcommand::Run:
        // The lone "-" gets here as FILE because the parser treats it as a plain word.
        return R"(Usage: tarvex-cli [OPTION]... run FILE
Runs a script (FILE - reads standard input), checked whole before the port
opens. One item a line:
  COMMAND              sent, its reply awaited, as send does
  # comment            ignored, as are blank lines
  wait MS              waits MS milliseconds, printing what comes
  expect REGEX         passes when a line received since the last command, or
                       within the timeout, matches REGEX (ECMAScript, the
                       rest of the line, spaces included)
  expect -t SEC REGEX  the same within SEC seconds
  on-error continue    a refusal does not stop the script (it still ends 5)
A command line's leading blanks and a "# comment" after it are not sent.

  -p, --port PORT     as for send;  -t, --timeout SEC  replies and expects
      --json, --timestamps, --no-journal  as for send

Exit status: 0 done; 1 port; 2 usage or a malformed script; 3 no reply in
time; 4 an expect failed; 5 the reader refused; 141 output gone; 128 + signal.
A message names the script's line (FILE:LINE:).
)";
    case Subcommand::Publish:
        // The MQTT names are those in mqtt_option's table. The '' for no command works because the
        // empty-command checks let publish through.
        return R"(Usage: tarvex-cli [OPTION]... publish [--broker URL] [MQTT OPTION]...
Publishes every line, as listen --json prints it plus "id":"RUN-N", to
PREFIX/HOST/PORT/lines; the reader's state, retained, to .../status (online,
reader-lost, offline; offline also as the last will). A lost device is taken
back. What the broker has not acknowledged is spooled on disk for later runs.

  --broker URL        mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
                      (default mqtt://localhost:1883)
  --client-id ID      (default from the machine id and the port)
  --prefix P  --host NAME  topics (default tarvex, the host name)
  --qos 0|1|2         (default 1)
  --mqtt-version 5|3.1.1|auto  (default auto: 5 where the broker offers it)
  --user NAME --password-file FILE   (or TARVEX_MQTT_PASSWORD)
  --cafile F --cert F --key F        for mqtts://
  --spool-max-messages N --spool-max-bytes N  (default 1000000, 256 MiB)
  --state-dir DIR     the spool is DIR/publish/ID (default
                      $XDG_STATE_HOME/tarvex, else ~/.local/state/tarvex)
  --start CMD --stop CMD  (default [inventory] start/stop; '' for none)
  -d, --duration SEC  how long to run (default: until a signal)
Settings file: [mqtt] broker, client_id, ... (the options' names).
Exit status: 0 ended by a signal or the duration; 1 lines lost (spool
full), port gone; 2 wrong usage or spool folder refused; 3, 5 as listen.
)";
    case Subcommand::Ports:
        return R"(Usage: tarvex-cli [OPTION]... ports
Lists COM1 to COM10 as the window maps them: the device each opens and why
(the [ports] setting, the order of /dev/serial/by-id, or /dev/ttyS(n-1)),
whether it exists, its name under /dev/serial/by-id, and the USB maker,
product and serial number of the adapter behind it.

      --json          one object per port

Exit status: 0 listed; 2 wrong usage.
)";
    }
    // Reached through None, as when --help stands alone or beside an unknown word.
    return R"(Usage: tarvex-cli [OPTION]... SUBCOMMAND [ARG]...
Drives a UHF RFID reader module on a serial line (115200 8N2) from a shell.

  send COMMAND...  sends each command, prints the lines up to its reply
  listen           prints every line received (--start, --count, --until,
                   --reconnect)
  inventory        counts the tags read between start and stop commands
  run FILE         runs a script: commands, "wait MS", "expect REGEX"
  ports            lists COM1 to COM10 and the devices they open
  publish          every line to an MQTT broker, spooled through outages
  help SUB         that subcommand's help (or: SUB --help)

  -p, --port PORT     COM1 to COM10 or a device path (TARVEX_PORT, else COM1)
  -t, --timeout SEC   how long a command waits for its reply (default 2)
  -d, --duration SEC  how long listen and inventory run (default: to a signal)
      --json          JSON Lines;  --csv  inventory as CSV
      --no-journal    keep no journal;  --version  show the version

Exit status: 0 done (listen, inventory: also after SIGINT, SIGTERM, SIGHUP);
1 the port could not be opened or was lost, or output failed; 2 wrong usage,
a malformed script or a command that cannot be sent; 3 no reply in time; 4 an
expect (or listen's --count, --until) was not met; 5 the reader refused
(reply ERROR); 141 standard output went away; 128 + signal: send and run
ended by a signal.
)";
}

} // namespace tarvex::cli
