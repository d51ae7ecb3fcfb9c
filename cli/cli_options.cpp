#include "cli/cli_options.h"

#include <charconv>
#include <cmath>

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
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0 || value > kMaxSeconds)
        return std::nullopt;
    return value;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<Subcommand> subcommand_named(std::string_view word) {
    if (word == "send")
        return Subcommand::Send;
    if (word == "listen")
        return Subcommand::Listen;
    if (word == "inventory")
        return Subcommand::Inventory;
    if (word == "run")
        return Subcommand::Run;
    return std::nullopt;
}

} // namespace

bool is_com_name(std::string_view port) {
    const std::string name = upper(port);
    if (!name.starts_with("COM"))
        return false;
    const std::string_view digits = std::string_view(name).substr(3);
    return digits == "1" || digits == "2" || digits == "3" || digits == "4" || digits == "5" ||
           digits == "6" || digits == "7" || digits == "8" || digits == "9" || digits == "10";
}

ParsedCommandLine parse_command_line(std::span<const std::string_view> args) {
    ParsedCommandLine r;
    CliOptions& o = r.options;
    std::vector<std::string_view> plain; // the subcommand and its arguments
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_end || arg.empty() || arg.front() != '-' || arg == "-") {
            plain.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        // The option's name and, when attached, its value.
        std::string_view name = arg;
        std::string_view value;
        bool attached = false;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                attached = true;
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            value = arg.substr(2);
            attached = true;
        }
        auto fail = [&](std::string message) {
            if (r.error.empty())
                r.error = std::move(message);
        };
        auto take_value = [&]() -> bool {
            if (attached)
                return true;
            if (i + 1 >= args.size()) {
                fail(std::string(name) + " needs a value");
                return false;
            }
            value = args[++i];
            return true;
        };
        if (!attached && (name == "-h" || name == "--help")) {
            if (r.error.empty() && !r.version)
                r.help = true;
        } else if (!attached && name == "--version") {
            if (r.error.empty() && !r.help)
                r.version = true;
        } else if (!attached && name == "--json") {
            o.json = true;
        } else if (!attached && name == "--csv") {
            o.csv = true;
        } else if (!attached && name == "--no-journal") {
            o.no_journal = true;
        } else if (name == "-p" || name == "--port") {
            if (!take_value())
                continue;
            if (is_com_name(value))
                o.port = upper(value);
            else if (value.find('/') != std::string_view::npos)
                o.port = std::string(value);
            else
                fail(std::string(name) + ": neither COM1 to COM10 nor a device path: " +
                     std::string(value));
        } else if (name == "-t" || name == "--timeout") {
            if (!take_value())
                continue;
            if (const std::optional<double> s = parse_seconds(value)) {
                o.timeout = *s;
                o.timeout_text = std::string(value);
            } else {
                fail(std::string(name) + ": not a number of seconds above 0: " + std::string(value));
            }
        } else if (name == "-d" || name == "--duration") {
            if (!take_value())
                continue;
            if (const std::optional<double> s = parse_seconds(value))
                o.duration = *s;
            else
                fail(std::string(name) + ": not a number of seconds above 0: " + std::string(value));
        } else if (name == "--start" || name == "--stop") {
            if (!take_value())
                continue;
            if (value.empty())
                fail(std::string(name) + ": empty command");
            else
                (name == "--start" ? o.start : o.stop) = std::string(value);
            (name == "--start" ? o.start_given : o.stop_given) = true;
        } else if (name == "--rates") {
            if (!take_value())
                continue;
            if (const std::optional<double> s = parse_seconds(value))
                o.rates = *s;
            else
                fail(std::string(name) + ": not a number of seconds above 0: " + std::string(value));
        } else {
            fail("unknown option: " + std::string(arg));
        }
    }
    if (r.help || r.version || !r.error.empty())
        return r;

    if (plain.empty()) {
        r.error = "no subcommand (send, listen, inventory or run)";
        return r;
    }
    const std::optional<Subcommand> sub = subcommand_named(plain.front());
    if (!sub) {
        r.error = "unknown subcommand: " + std::string(plain.front());
        return r;
    }
    o.subcommand = *sub;
    for (std::size_t i = 1; i < plain.size(); ++i)
        o.args.emplace_back(plain[i]);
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
        if (!o.args.empty())
            r.error = std::string(plain.front()) + ": unexpected argument: " + o.args.front();
        break;
    case Subcommand::None:
        break;
    }
    if (r.error.empty() && o.subcommand != Subcommand::Inventory) {
        if (o.csv)
            r.error = "--csv is for inventory";
        else if (o.duration && o.subcommand != Subcommand::Listen)
            r.error = "--duration is for listen and inventory";
    }
    if (r.error.empty() && o.csv && o.json)
        r.error = "--csv and --json: choose one";
    if (r.error.empty() && o.rates && (o.subcommand != Subcommand::Inventory || !o.json))
        r.error = "--rates is for inventory --json";
    return r;
}

std::string usage_text() {
    return R"(Usage: tarvex-cli [OPTION]... send COMMAND...
       tarvex-cli [OPTION]... listen
       tarvex-cli [OPTION]... inventory
       tarvex-cli [OPTION]... run FILE
Drives a UHF RFID reader module on a serial line (115200 8N2) from a shell.

  send COMMAND...   sends each command in turn; prints every line received
                    until the command's reply, then goes on to the next
  listen            prints every line received
  inventory         sends the start command, counts the tags read until the
                    duration ends or a signal comes, sends the stop command,
                    then prints each tag with its count, first and last seen;
                    on a terminal, stderr shows the progress meanwhile
  run FILE          runs a script (FILE - reads standard input): a command a
                    line (leading blanks and a "# comment" not sent), blank
                    lines, "wait MS", "expect REGEX [SEC]" (ECMAScript; one
                    word, \s for a space), "on-error continue|stop"

Options (before or after the subcommand):
  -p, --port PORT       COM1 to COM10, mapped as the window maps them (the
                        [ports] group of the settings file), or a device path;
                        default COM1
  -t, --timeout SEC     how long a command waits for its reply (default 2)
  -d, --duration SEC    how long listen and inventory run (default: until
                        SIGINT, SIGTERM or SIGHUP)
      --json            JSON Lines: one object per line sent, received or
                        of status (inventory: one object per tag, then totals)
      --rates SEC       inventory --json: a rate object every SEC seconds
      --csv             inventory's tags as CSV (uid,count,first_seen,
                        last_seen,reads_per_s,age_s)
      --start CMD       inventory's start command (default [inventory] start
                        of the settings file, else "M_AUTO 100")
      --stop CMD        inventory's stop command (default [inventory] stop,
                        else "M_AUTO 0")
      --no-journal      keep no journal for this run
  -h, --help            show this text and exit
      --version         show the version and exit

Exit status: 0 done; 1 the port could not be opened or was lost, or standard
output could not be written or did not take every line; 2 wrong usage, a
malformed script or a command that cannot be sent; 3 no reply in time; 4 an
expect failed; 5 the reader refused a command (ERROR); 141 standard output
went away. SIGINT, SIGTERM and SIGHUP end the run cleanly: listen and
inventory then exit 0, send and run 128 + the signal's number.
)";
}

} // namespace tarvex::cli
