/*
 * Turns a script's text into a list of items ready to run, with patterns compiled and command
 * bytes made, so that a malformed line is found before any item is carried out. parse_script goes
 * line by line and picks the kind by the first word; a word it does not know makes the line a
 * command. The first error ends the parse with the earlier items still in the Script, so `error`
 * must be looked at before `items`.
 */
#include "cli/script.h"

#include <charconv>
#include <cmath>

#include "cli/command_text.h"

namespace tarvex::cli {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the caller's text, empty when there are only blanks.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The words of `s`, split at runs of spaces and tabs.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i]))
            ++i;
        // Blanks at the end leave `i` equal to `start`, so no empty word is added.
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

} // namespace

Script parse_script(std::string_view text) {
    Script script;
    int number = 0;
    // fail() only sets the error; the `continue` after it comes back here, and this test ends the
    // loop.
    while (!text.empty() && script.error.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Blank and comment lines count too, so the numbers agree with an editor's.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view body = trim(line);
        if (body.empty() || body.front() == '#')
            continue;
        auto fail = [&](const std::string& why) { script.error = std::to_string(number) + ": " + why; };
        const std::vector<std::string_view> w = words(body);
        ScriptItem item;
        item.line = number;
        if (w.front() == "wait") {
            item.kind = ScriptItem::Kind::Wait;
            // -1 stands for a wrong number of words or a malformed number, so one test below
            // refuses them along with negative and too large values.
            long ms = -1;
            if (w.size() == 2) {
                auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), ms);
                // "10s" parses as 10 but stops at the "s", so it is refused.
                if (ec != std::errc() || end != w[1].data() + w[1].size())
                    ms = -1;
            }
            if (ms < 0 || ms > 86400000) {
                fail("wait takes a whole number of milliseconds");
                continue;
            }
            item.wait_ms = ms;
        } else if (w.front() == "expect") {
            item.kind = ScriptItem::Kind::Expect;
            // The rest of the line is the pattern, spaces and all; a time
            // limit goes before it, as an option, never after it.
            std::string_view rest = trim(body.substr(w.front().size()));
            // "-t" is the option only when a blank or the end follows: "expect -tag" looks for
            // "-tag".
            if (rest.starts_with("-t") && (rest.size() == 2 || is_space(rest[2]))) {
                rest = trim(rest.substr(2));
                // npos is the largest value, so the minimum is the first blank of either kind, or
                // the end. "2.5 OK.*" gives "2.5" here and leaves "OK.*" as the pattern.
                const std::string_view sec = rest.substr(0, std::min(rest.find(' '), rest.find('\t')));
                double s = 0;
                // The fixed format stops at the "e" of "1e3", which the `end` test then refuses.
                // "inf" and "nan" do parse, hence the isfinite test.
                auto [end, ec] = std::from_chars(sec.data(), sec.data() + sec.size(), s,
                                                 std::chars_format::fixed);
                if (sec.empty() || ec != std::errc() || end != sec.data() + sec.size() ||
                    !std::isfinite(s) || s <= 0 || s > 86400) {
                    fail("expect -t: not a number of seconds above 0: " + std::string(sec));
                    continue;
                }
                item.seconds = s;
                rest = trim(rest.substr(sec.size()));
            }
            if (rest.empty()) {
                fail("expect takes [-t SEC] REGEX");
                continue;
            }
            item.pattern = std::string(rest);
            // The received lines hold one byte per character: so does the
            // pattern.
            const CommandText bytes = command_text(item.pattern);
            if (!bytes.problem.empty()) {
                fail("expect: REGEX " + bytes.problem);
                continue;
            }
            try {
                item.regex = std::regex(bytes.bytes, std::regex::ECMAScript);
            } catch (const std::regex_error&) {
                fail("expect: not a regular expression: " + item.pattern);
                continue;
            }
        } else if (w.front() == "on-error") {
            item.kind = ScriptItem::Kind::OnError;
            if (w.size() != 2 || (w[1] != "stop" && w[1] != "continue")) {
                fail("on-error takes stop or continue");
                continue;
            }
            item.continue_on_error = w[1] == "continue";
        } else {
            // Leading blanks are indentation, and a "#" begins a comment
            // (blanks before it dropped): neither goes on the wire.
            std::string_view command = line;
            // Taken from `line`, not `body`, because trailing blanks belong to the command when no
            // comment follows.
            while (!command.empty() && is_space(command.front()))
                command.remove_prefix(1);
            // A '#' needs no blank before it: "A#B" sends "A", and "A  # note" sends "A" as well.
            if (const std::size_t hash = command.find('#'); hash != std::string_view::npos) {
                command = command.substr(0, hash);
                while (!command.empty() && is_space(command.back()))
                    command.remove_suffix(1);
            }
            const CommandText bytes = command_to_send(command);
            if (!bytes.problem.empty()) {
                fail("cannot send: " + bytes.problem);
                continue;
            }
            item.bytes = bytes.bytes;
        }
        // Only items that passed their checks get here, since each failure above continues the
        // loop.
        script.items.push_back(std::move(item));
    }
    return script;
}

} // namespace tarvex::cli
