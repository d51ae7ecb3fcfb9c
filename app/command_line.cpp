/*
 * Turns the arguments into one CommandLine value and supplies the help and version texts.
 * parse_command_line walks the arguments once, passing a port name to port_number, where 0 means
 * rejected, and returning through failed at the first wrong argument. Nothing here prints or
 * exits; the caller acts on the returned action.
 */
#include "app/command_line.h"

#include <charconv>

namespace tarvex {

namespace {

constexpr int kPortCount = 10;

// The number of "COMn" (any case), n from 1 to 10 without leading zeros;
// 0 for anything else.
int port_number(std::string_view name) {
    if (name.size() < 4)
        return 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Clearing bit 0x20 turns an ASCII lower-case letter into its capital: 'c' (0x63) becomes
        // 'C' (0x43).
        if ((name[i] & ~0x20) != "COM"[i])
            return 0;
    }
    const std::string_view digits = name.substr(3);
    // from_chars would read "03" as 3, so a leading zero is refused first.
    if (digits.front() == '0')
        return 0;
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first non-digit, so "COM3x" is caught by `end`; "COM-1" parses as -1
    // and fails the range.
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > kPortCount)
        return 0;
    return n;
}

// Starts from a fresh CommandLine, so a port taken from an earlier --connect is dropped.
CommandLine failed(std::string why) {
    CommandLine r;
    r.action = CommandLine::Action::Error;
    r.error = std::move(why);
    return r;
}

} // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
    CommandLine r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help") {
            r.action = CommandLine::Action::Help;
            return r;
        }
        if (arg == "--version") {
            r.action = CommandLine::Action::Version;
            return r;
        }
        if (arg == "--connect" || arg.starts_with("--connect=")) {
            r.connect = true;
            // A repeated --connect starts over: "--connect=COM3 --connect" ends with port 0.
            r.port = 0;
            std::string_view port;
            bool named = false;
            // "--connect" has 9 characters, so a value starts at index 10. "--connect=" gives an
            // empty name, which still counts as named and is refused.
            if (arg.size() > 9) { // "--connect=..."
                port = arg.substr(10);
                named = true;
            } else if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
                // Advancing `i` keeps the loop from meeting the port name again as an unexpected
                // argument.
                port = args[++i];
                named = true;
            }
            if (named) {
                r.port = port_number(port);
                if (r.port == 0)
                    return failed("--connect: not a port from COM1 to COM10: " +
                                  std::string(port));
            }
            continue;
        }
        if (arg.starts_with('-'))
            return failed("unknown option: " + std::string(arg));
        return failed("unexpected argument: " + std::string(arg));
    }
    return r;
}

std::string usage_text() {
    return R"(Usage: tarvex [OPTION]...
Sends commands to a UHF RFID reader module on a serial line (115200 8N2)
and shows its replies.

Options:
  --connect [COMn]  at start, select port COMn (COM1 to COM10) on the port
                    button and connect, as a click on "ARM Connect" does;
                    without COMn the port button is left as it stands
  --help            show this text and exit
  --version         show the version and exit

SIGTERM, SIGINT and SIGHUP close the window as its close button does: the
connection ends and the port is closed. A second such signal before the
program has ended ends it at once, killed by that signal.

Exit status: 0 when the window has closed, also after one of those signals;
2 for wrong options.
)";
}

std::string version_text() {
    return std::string("tarvex ") + TARVEX_VERSION + "\n";
}

} // namespace tarvex
