/*
 * Reads the argument list from left to right in one pass and fills a SimOptions that starts at its
 * defaults, so an option given twice keeps the later value. The first wrong argument ends the pass
 * with an error text, and --help or --version ends it at once with its flag set. Callers have to
 * look at error, help and version before they use the options, which may be only partly filled.
 * The help text repeats the defaults and limits by hand and has to change with them.
 */
#include "sim/sim_options.h"

#include "sim/tag_population.h"

#include <charconv>

namespace tarvex::sim {

namespace {

bool parse_u64(std::string_view text, uint64_t& out) {
    if (text.empty())
        return false;
    // from_chars takes no leading blank or sign for an unsigned type and reports overflow through
    // ec. It stops at the first character that is not a digit, so the end check is what refuses
    // "20x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool printable_word(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Leaves out the space, control characters and the bytes of multi-byte UTF-8 characters.
        if (b < 0x21 || b > 0x7E || c == ';')
            return false;
    }
    return true;
}

} // namespace

ParsedOptions parse_options(std::span<const std::string_view> args) {
    ParsedOptions r;
    SimOptions& o = r.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::string_view value;
        bool has_value = false;
        // Splits at the first '=', so "--link=a=b" gives the value "a=b". A short option is not
        // split: "-h=1" stays whole and is unknown.
        if (auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        // An attached value wins, even an empty one. Otherwise the next argument is consumed
        // whatever it looks like, and moving i keeps the loop from reading it again as an option.
        auto take_value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= args.size()) {
                r.error = std::string(name) + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto bad = [&](const char* why) {
            r.error = std::string(name) + ": " + why + ": " + std::string(value);
            return r;
        };
        uint64_t n = 0;
        if (name == "--help" || name == "-h") {
            r.help = true;
            return r;
        } else if (name == "--version" && !has_value) {
            r.version = true;
            return r;
        } else if (name == "--baud-pace" && !has_value) {
            o.baud_pace = true;
        } else if (name == "--exit-on-close" && !has_value) {
            o.exit_on_close = true;
        } else if (name == "--rate") {
            if (!take_value())
                return r;
            // The limit is checked on the 64-bit number before the cast below; 4294967297 would
            // otherwise be cut to a rate of 1.
            if (!parse_u64(value, n) || n > kMaxRate)
                return bad("not a number from 0 to 1000000");
            o.rate = static_cast<uint32_t>(n);
        } else if (name == "--tags") {
            if (!take_value())
                return r;
            if (!parse_u64(value, n) || n > kMaxTags)
                return bad("not a number from 0 to 65535");
            o.tags = static_cast<std::size_t>(n);
        } else if (name == "--seed") {
            if (!take_value())
                return r;
            if (!parse_u64(value, n))
                return bad("not a number");
            o.seed = n;
        } else if (name == "--link") {
            if (!take_value())
                return r;
            // An empty link stands for "no link" in SimOptions, so an empty path cannot be passed
            // on as a value.
            if (value.empty())
                return bad("empty path");
            o.link = std::string(value);
        } else if (name == "--write-code") {
            if (!take_value())
                return r;
            if (!printable_word(value))
                return bad("not one word of printable characters without ';'");
            o.write_code = std::string(value);
        } else {
            // Quotes the whole argument rather than name, which has lost its "=value" part by now:
            // "--version=1" is reported in full.
            r.error = "unknown option: " + std::string(args[i]);
            return r;
        }
    }
    return r;
}

std::string usage_text() {
    // The 10473 is 115200 / 11 rounded, as an 8N2 byte takes 1 start, 8 data and 2 stop bits.
    return R"(Usage: tarvex-reader-sim [OPTION]...
Plays a reader module on a new pseudo-terminal. The first line written to
standard output is the terminal's device path; connect the program to it.

Options:
  --rate N          REC_ID lines per second while an inventory or auto mode
                    runs (default 20; 0 = as fast as the line takes them)
  --tags N          number of tags in the field, each with a stable UID and
                    its own memory (default 5, at most 65535)
  --seed N          seed from which the tags' UIDs are made (default 1)
  --baud-pace       send no faster than a 115200 baud 8N2 line does
                    (10473 bytes per second)
  --link PATH       also make a symbolic link PATH to the terminal; it is
                    removed on exit (an existing symbolic link there is replaced)
  --exit-on-close   exit when the other side has opened the terminal and then
                    closed it; without it, run until SIGINT, SIGTERM or SIGHUP
                    and answer each new opening afresh
  --write-code CODE the code ARM_WR_EN must carry (default 381)
  -h, --help        show this text and exit
      --version     show the program's version and exit

Exit status: 0 after a signal or the close, 1 when the terminal or the link
cannot be made, 2 for wrong options.
)";
}

} // namespace tarvex::sim
