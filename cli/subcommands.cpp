#include "cli/subcommands.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "cli/command_text.h"
#include "cli/inventory_progress.h"
#include "cli/line_output.h"
#include "cli/link_session.h"
#include "cli/output_sink.h"
#include "record/journal_line.h"
#include "record/tag_tally.h"
#include "settings/port_map.h"

namespace tarvex::cli {

namespace {

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

std::string failure_reason(const LinkSession& s) {
    return open_failure_reason(QString::fromLocal8Bit(s.device().c_str()), s.error())
        .toLocal8Bit()
        .toStdString();
}

// The exit status of an outcome that ends the run early; -1 for one that
// does not.
int ending_status(RunContext& c, Outcome outcome, bool signal_ends_well) {
    switch (outcome) {
    case Outcome::Lost:
        c.session.close();
        complain(c.out, "lost " + c.options.port + ": " + failure_reason(c.session));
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
        complain(c.out, "could not open " + c.options.port + ": " + failure_reason(c.session));
        return kExitPort;
    }
    return ending_status(c, o, signal_ends_well);
}

// Sends `bytes` and waits for its reply as send does. Returns -1 when the
// reply came, else the exit status.
int send_and_wait(RunContext& c, const std::string& bytes) {
    int status = ending_status(c, c.session.send(bytes), false);
    if (status >= 0)
        return status;
    const uint64_t number = c.session.sent_number();
    const Outcome o = c.session.pump(after(c.options.timeout), [number](const std::string& line) {
        return line_number(line) == number;
    });
    if (o == Outcome::Done) {
        c.session.close();
        complain(c.out, "no reply to " + record::latin1_to_utf8(shown_command(bytes)) + " within " +
                            c.options.timeout_text + " s");
        return kExitNoReply;
    }
    status = ending_status(c, o, false);
    return status;
}

void print_tally(RunContext& c, const record::TagTally& tally) {
    const auto& tags = tally.rows();
    std::string text;
    if (c.options.json) {
        text = inventory_json(tally, wall_ms());
    } else if (c.options.csv) {
        text = tally.to_csv(wall_ms());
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

int run_send(RunContext& c, const std::vector<std::string>& commands) {
    if (const int status = open_port(c, false); status >= 0)
        return status;
    for (const std::string& bytes : commands)
        if (const int status = send_and_wait(c, bytes); status >= 0)
            return status;
    c.session.close();
    return c.out.broken() ? kExitOutputGone : kExitDone;
}

int run_listen(RunContext& c) {
    if (const int status = open_port(c, true); status >= 0)
        return status;
    std::optional<Clock::time_point> until;
    if (c.options.duration)
        until = after(*c.options.duration);
    if (const int status = ending_status(c, c.session.pump(until), true); status >= 0)
        return status;
    c.session.close();
    return c.out.broken() ? kExitOutputGone : kExitDone;
}

int run_inventory(RunContext& c, const std::string& start, const std::string& stop,
                  bool& tallying, const record::TagTally& tally) {
    if (const int status = open_port(c, true); status >= 0)
        return status;
    tallying = true;
    const Clock::time_point started = Clock::now();
    Outcome o = c.session.send(start);
    if (o == Outcome::Done) {
        std::optional<Clock::time_point> until;
        if (c.options.duration)
            until = after(*c.options.duration);
        o = pump_showing_progress(c.options, c.session, c.out, tally, ::isatty(STDERR_FILENO) == 1,
                                  started, until);
    }
    if (o == Outcome::Lost) {
        tallying = false;
        return ending_status(c, o, true);
    }
    // The duration ended or a signal came: stop, and count until its reply.
    int status = kExitDone;
    o = c.session.send(stop);
    if (o == Outcome::Done) {
        const uint64_t number = c.session.sent_number();
        o = c.session.pump(after(c.options.timeout), [number](const std::string& line) {
            return line_number(line) == number;
        });
        if (o == Outcome::Done) {
            complain(c.out, "no reply to " + record::latin1_to_utf8(shown_command(stop)) + " within " +
                                c.options.timeout_text + " s");
            status = kExitNoReply;
        }
    }
    tallying = false;
    if (o == Outcome::Lost) {
        c.session.close();
        complain(c.out, "lost " + c.options.port + ": " + failure_reason(c.session));
        status = kExitPort;
    }
    c.session.close();
    print_tally(c, tally);
    if (status == kExitDone && c.out.broken())
        status = kExitOutputGone;
    return status;
}

int run_script(RunContext& c, const Script& script, const std::string& file) {
    if (const int status = open_port(c, false); status >= 0)
        return status;
    for (const ScriptItem& item : script.items) {
        switch (item.kind) {
        case ScriptItem::Kind::Command:
            if (const int status = send_and_wait(c, item.bytes); status >= 0)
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
                complain(c.out, file + ":" + std::to_string(item.line) + ": expected " + item.pattern);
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
