#include "cli/subcommands.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "cli/command_text.h"
#include "cli/line_output.h"
#include "cli/link_session.h"
#include "cli/output_sink.h"
#include "cli/session_steps.h"
#include "link/reply_lines.h"
#include "record/journal_line.h"
#include "record/tag_tally.h"
#include "settings/port_map.h"

namespace tarvex::cli {

namespace {

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

std::string failure_reason(const LinkSession& s) {
    return open_failure_reason(QString::fromLocal8Bit(s.device().c_str()), s.error())
        .toLocal8Bit()
        .toStdString();
}

int ending_status(RunContext& c, Outcome outcome, bool signal_ends_well) {
    switch (outcome) {
    case Outcome::Lost:
        c.session.close();
        tell(c, "lost", "lost " + c.options.port + ": " + failure_reason(c.session));
        return kExitPort;
    case Outcome::Signalled:
        c.session.close();
        return signal_ends_well ? kExitDone : 128 + c.session.signal();
    case Outcome::Stopped:
        c.session.close();
        return kExitOutputGone;
    case Outcome::Done:
    case Outcome::Matched:
        break;
    }
    return -1;
}

int open_port(RunContext& c, bool signal_ends_well) {
    const Outcome o = c.session.open();
    if (o == Outcome::Lost) {
        c.session.close();
        tell(c, "open-failed", "could not open " + c.options.port + ": " + failure_reason(c.session),
             kExitPort);
        return kExitPort;
    }
    return ending_status(c, o, signal_ends_well);
}

int await_reply(RunContext& c, const std::string& bytes, const std::string& where,
                bool signal_ends_well) {
    int status = ending_status(c, c.session.send(bytes), signal_ends_well);
    if (status >= 0)
        return status;
    const uint64_t number = c.session.sent_number();
    std::string reply;
    const Outcome o = c.session.pump(after(c.options.timeout),
                                     [number, &reply](const std::string& line) {
                                         if (line_number(line) != number)
                                             return false;
                                         reply = line;
                                         return true;
                                     });
    const std::string shown = record::latin1_to_utf8(shown_command(bytes));
    if (o == Outcome::Done) {
        c.session.close();
        tell(c, "no-reply", where + "no reply to " + shown + " within " + c.options.timeout_text +
                                " s", kExitNoReply);
        return kExitNoReply;
    }
    if (o == Outcome::Matched && is_refusal(reply)) {
        c.session.close();
        tell(c, "refused",
             where + shown + " refused: " +
                 record::escape_journal_text(record::latin1_to_utf8(shown_command(reply))),
             kExitRefused);
        return kExitRefused;
    }
    return ending_status(c, o, signal_ends_well);
}

namespace {

void print_tally(RunContext& c, const record::TagTally& tally) {
    const auto& tags = tally.rows();
    std::string text;
    if (c.options.json) {
        for (const record::TagRow& t : tags)
            text += "{\"uid\":" + json_string(record::latin1_to_utf8(t.uid)) +
                    ",\"count\":" + std::to_string(t.count) + ",\"first\":\"" +
                    record::journal_stamp(t.first_ms) + "\",\"last\":\"" +
                    record::journal_stamp(t.last_ms) + "\"}\n";
    } else if (c.options.csv) {
        text = tally.to_csv();
    } else {
        std::size_t width = 3;
        for (const record::TagRow& t : tags)
            width = std::max(width, t.uid.size());
        auto pad = [](std::string s, std::size_t w) {
            if (s.size() < w)
                s.append(w - s.size(), ' ');
            return s;
        };
        text = pad("UID", width) + "  " + "  COUNT" + "  " + pad("FIRST SEEN", 29) + "  " +
               "LAST SEEN\n";
        for (const record::TagRow& t : tags) {
            char count[32];
            std::snprintf(count, sizeof count, "%7llu", static_cast<unsigned long long>(t.count));
            text += pad(record::latin1_to_utf8(t.uid), width) + "  " + count + "  " +
                    record::journal_stamp(t.first_ms) + "  " + record::journal_stamp(t.last_ms) +
                    "\n";
        }
        text += std::to_string(tags.size()) + (tags.size() == 1 ? " tag, " : " tags, ") +
                std::to_string(tally.reads()) + (tally.reads() == 1 ? " read\n" : " reads\n");
    }
    c.out.put(text);
    c.out.flush();
}

} // namespace

void complain(OutputSink& out, const std::string& message) {
    out.flush();
    std::fprintf(stderr, "tarvex-cli: %s\n", message.c_str());
}

void tell(RunContext& c, std::string_view event, const std::string& message, int status) {
    if (c.options.json)
        c.out.put(json_status(record::journal_stamp(now_ms()), event, message, status));
    complain(c.out, message);
}

int run_send(RunContext& c, const std::vector<std::string>& commands) {
    if (const int status = open_port(c, false); status >= 0)
        return status;
    for (const std::string& bytes : commands)
        if (const int status = await_reply(c, bytes); status >= 0)
            return status;
    c.session.close();
    return c.out.broken() ? kExitOutputGone : kExitDone;
}

int run_inventory(RunContext& c, const std::string& start, const std::string& stop,
                  bool& tallying, const record::TagTally& tally) {
    if (const int status = open_port(c, true); status >= 0)
        return status;
    tallying = true;
    Outcome o = c.session.send(start);
    if (o == Outcome::Done) {
        std::optional<Clock::time_point> until;
        if (c.options.duration)
            until = after(*c.options.duration);
        o = c.session.pump(until);
    }
    if (o == Outcome::Lost) {
        tallying = false;
        return ending_status(c, o, true);
    }
    // The duration ended or a signal came: stop, and count until its reply.
    int status = await_reply(c, stop, {}, true);
    if (status < 0)
        status = kExitDone;
    tallying = false;
    c.session.close();
    print_tally(c, tally);
    if (status == kExitDone && c.out.broken())
        status = kExitOutputGone;
    return status;
}

int run_script(RunContext& c, const Script& script, const std::string& file) {
    auto where = [&file](const ScriptItem& item) {
        return file + ":" + std::to_string(item.line) + ": ";
    };
    if (const int status = open_port(c, false); status >= 0)
        return status;
    for (const ScriptItem& item : script.items) {
        switch (item.kind) {
        case ScriptItem::Kind::Command:
            if (const int status = await_reply(c, item.bytes, where(item)); status >= 0)
                return status;
            break;
        case ScriptItem::Kind::Wait: {
            const Outcome o = c.session.pump(after(static_cast<double>(item.wait_ms) / 1000));
            if (const int status = ending_status(c, o, false); status >= 0)
                return status;
            break;
        }
        case ScriptItem::Kind::Expect: {
            auto matches = [&item](const std::string& line) {
                return std::regex_search(line, item.regex);
            };
            bool passed = false;
            for (const std::string& line : *c.since_sent)
                if ((passed = matches(line)))
                    break;
            if (passed)
                break;
            const Outcome o = c.session.pump(after(item.seconds.value_or(c.options.timeout)), matches);
            if (o == Outcome::Done) {
                c.session.close();
                tell(c, "expect-failed", where(item) + "expected " + item.pattern, kExitExpect);
                return kExitExpect;
            }
            if (const int status = ending_status(c, o, false); status >= 0)
                return status;
            break;
        }
        }
    }
    c.session.close();
    return c.out.broken() ? kExitOutputGone : kExitDone;
}

} // namespace tarvex::cli
