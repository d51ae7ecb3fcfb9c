/*
 * Carries out the send, inventory and script runs on one session and turns whatever ends them into
 * an exit status. A command goes through send_and_check, which sends it, waits for its reply and
 * tells of a refusal or a missing reply; check_status then closes the session and gives the
 * status, handing losses, signals and stopped output to ending_status. In these helpers -1 means
 * that the run goes on with the session open, which is why callers test for status >= 0. The runs
 * share the session, the output and the options through RunContext, and end_output settles the
 * final status once the output has been waited for.
 */
#include "cli/subcommands.h"

#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <ctime>

#include "cli/command_text.h"
#include "cli/inventory_progress.h"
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
    // The cast is needed because fractional seconds do not convert to the clock's ticks by
    // themselves; a part of a tick is dropped.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

std::string failure_reason(const LinkSession& s) {
    return open_failure_reason(QString::fromLocal8Bit(s.device().c_str()), s.error(),
                               QString::fromLocal8Bit(s.holder().c_str()))
        .toLocal8Bit()
        .toStdString();
}

int ending_status(RunContext& c, Outcome outcome, bool signal_ends_well) {
    switch (outcome) {
    case Outcome::Lost:
        // failure_reason is called after close(), so the session has to keep its error, device and
        // holder past it.
        c.session.close();
        tell(c, "lost", "lost " + c.options.port + ": " + failure_reason(c.session));
        return kExitPort;
    case Outcome::Signalled:
        c.session.close();
        // The shell's convention for a death by signal: SIGINT, 2, gives 130.
        return signal_ends_well ? kExitDone : 128 + c.session.signal();
    case Outcome::Stopped:
        c.session.close();
        return kExitOutputGone;
    // The wait ended by its deadline or by a match: the session stays open and the run goes on.
    case Outcome::Done:
    case Outcome::Matched:
        break;
    }
    return -1;
}

int open_port(RunContext& c, bool signal_ends_well) {
    const Outcome o = c.session.open();
    // Handled here and not by ending_status because the event and the message differ: the port was
    // never open, so it cannot be called lost.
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
    return check_status(c, send_and_check(c, bytes, where), signal_ends_well);
}

namespace {

void print_tally(RunContext& c, const record::TagTally& tally) {
    const auto& tags = tally.rows();
    std::string text;
    if (c.options.json) {
        text = inventory_json(tally, wall_ms());
    } else if (c.options.csv) {
        // The UIDs as plain output shows them: no control byte reaches a
        // terminal or a spreadsheet.
        const int64_t now = wall_ms();
        // All rows are measured against the one `now` above, so their rates and ages agree with
        // each other.
        const record::TagRates& rates = tally.rates();
        text = record::tag_csv_header();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            // A copy, because the tally is const and its UIDs must stay as received.
            record::TagRow t = tags[i];
            t.uid = shown_text(t.uid);
            text += record::tag_csv_record(t, rates.tag_reads_per_s(i, now),
                                           rates.tag_age_ms(i, now));
        }
    } else {
        // 3 is the length of the heading "UID"; longer UIDs widen the column. The shown forms are
        // kept from this pass for the rows below.
        std::size_t width = 3;
        std::vector<std::string> uids;
        for (const record::TagRow& t : tags) {
            uids.push_back(shown_text(t.uid));
            width = std::max(width, uids.back().size());
        }
        auto pad = [](std::string s, std::size_t w) {
            // Text already wider than the column is left whole, never cut.
            if (s.size() < w)
                s.append(w - s.size(), ' ');
            return s;
        };
        text = pad("UID", width) + "  " + "  COUNT" + "  " + pad("FIRST SEEN", 29) + "  " +
               "LAST SEEN\n";
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const record::TagRow& t = tags[i];
            char count[32];
            // Seven places match the heading "  COUNT": 42 prints as five spaces and "42". A
            // longer count is printed in full and pushes the rest of its row right.
            std::snprintf(count, sizeof count, "%7llu", static_cast<unsigned long long>(t.count));
            text += pad(uids[i], width) + "  " + count + "  " +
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

// Leaves the session open whatever the result, so the caller decides: run_script goes on after
// some refusals, and run_inventory still sends its stop command after a missing reply. Lost,
// Signalled and Stopped are returned without a message.
Check send_and_check(RunContext& c, const std::string& bytes, const std::string& where) {
    switch (c.session.send(bytes)) {
    case Outcome::Done:
    case Outcome::Matched:
        break;
    case Outcome::Lost:
        return Check::Lost;
    case Outcome::Signalled:
        return Check::Signalled;
    case Outcome::Stopped:
        return Check::Stopped;
    }
    // The reply is the first line that carries this run's frame number
    // after the frame went out.
    const uint64_t number = c.session.sent_number();
    std::string reply;
    const double timeout = c.reply_timeout ? c.reply_timeout->value : c.options.timeout;
    // The text goes with the number so that the no-reply message quotes the timeout as text rather
    // than a formatted double.
    const std::string& timeout_text =
        c.reply_timeout ? c.reply_timeout->text : c.options.timeout_text;
    // Lines with another number do not end the wait. `reply` is captured by reference and is
    // filled only when the outcome is Matched.
    const Outcome o = c.session.pump(after(timeout), [number, &reply](const std::string& line) {
        if (line_number(line) != number)
            return false;
        reply = line;
        return true;
    });
    const std::string shown = record::latin1_to_utf8(shown_command(bytes));
    switch (o) {
    case Outcome::Matched:
        if (is_refusal(reply)) {
            tell(c, "refused", where + shown + " refused: " + shown_text(reply), kExitRefused);
            return Check::Refused;
        }
        return Check::Accepted;
    // The deadline passed without a matching line.
    case Outcome::Done:
        tell(c, "no-reply", where + "no reply to " + shown + " within " + timeout_text + " s",
             kExitNoReply);
        return Check::NoReply;
    case Outcome::Lost:
        return Check::Lost;
    case Outcome::Signalled:
        return Check::Signalled;
    case Outcome::Stopped:
        break;
    }
    return Check::Stopped;
}

int check_status(RunContext& c, Check check, bool signal_ends_well) {
    switch (check) {
    case Check::Accepted:
        return -1;
    // send_and_check has already told of a refusal or a missing reply, so these two cases only
    // close the session and give the status.
    case Check::Refused:
        c.session.close();
        return kExitRefused;
    case Check::NoReply:
        c.session.close();
        return kExitNoReply;
    case Check::Lost:
        return ending_status(c, Outcome::Lost, signal_ends_well);
    case Check::Signalled:
        return ending_status(c, Outcome::Signalled, signal_ends_well);
    case Check::Stopped:
        break;
    }
    return ending_status(c, Outcome::Stopped, signal_ends_well);
}

int end_output(RunContext& c, int status) {
    OutputSink& out = c.out;
    // Everything printed is waited for, but not past a signal: once one has
    // come (the one that ended the run, or one during the wait), the output
    // has a moment more, then what it has not taken is given up.
    constexpr auto kGrace = std::chrono::milliseconds(500);
    bool drained = false;
    // With a signal already there, the output gets 500 ms in all.
    if (c.session.signal() != 0) {
        drained = out.drain(Clock::now() + kGrace);
    } else {
        // No deadline here: a slow reader is waited for as long as it takes, and the signal
        // descriptor ends the wait. If it does, the same 500 ms follow, unless the output is
        // broken.
        drained = out.drain(std::nullopt, c.session.signal_fd());
        if (!drained && !out.broken())
            drained = out.drain(Clock::now() + kGrace);
    }
    // EPIPE only means that the reader has gone, as after "| head", so it gets no message and is
    // left to the next test. For other errors kExitOutputGone gives way to kExitPort; a status
    // such as kExitRefused is kept.
    if (const int error = out.error(); error != 0 && error != EPIPE) {
        std::fprintf(stderr, "tarvex-cli: standard output: %s\n", std::strerror(error));
        return status == kExitDone || status == kExitOutputGone ? kExitPort : status;
    }
    if (out.broken())
        return status == kExitDone ? kExitOutputGone : status;
    // Only a run that otherwise went well takes on the output's failure; one that failed for its
    // own reason keeps that status.
    if (const std::size_t lost = out.unprinted(); lost != 0 || !drained) {
        std::fprintf(stderr, "tarvex-cli: %zu %s not printed: standard output did not take %s\n",
                     lost, lost == 1 ? "line" : "lines", lost == 1 ? "it" : "them");
        return status == kExitDone ? kExitPort : status;
    }
    return status;
}

void complain(OutputSink& out, const std::string& message) {
    // What was printed before goes first, unless standard output is stalled.
    out.drain(Clock::now() + std::chrono::milliseconds(200));
    std::fprintf(stderr, "tarvex-cli: %s\n", message.c_str());
}

void tell(RunContext& c, std::string_view event, const std::string& message, int status) {
    // The listener, when there is one, hears of the event before anything is printed.
    if (c.on_event)
        c.on_event(event, message);
    // Put before complain(), whose short drain then gives the status object a chance to appear
    // ahead of the message on standard error.
    if (c.options.json)
        c.out.put(json_status(record::journal_stamp(now_ms()), event, message, status));
    complain(c.out, message);
}

int run_send(RunContext& c, const std::vector<std::string>& commands) {
    if (const int status = open_port(c, false); status >= 0)
        return status;
    // The first command not accepted ends the run and the rest are not sent. check_status has
    // closed the session by then.
    for (const std::string& bytes : commands)
        if (const int status = check_status(c, send_and_check(c, bytes), false); status >= 0)
            return status;
    c.session.close();
    return c.out.broken() ? kExitOutputGone : kExitDone;
}

int run_inventory(RunContext& c, const std::string& start, const std::string& stop,
                  bool& tallying, const record::TagTally& tally) {
    if (const int status = open_port(c, true); status >= 0)
        return status;
    // Set before the start command goes out and cleared on each way out below. The tally is const
    // here: this function only marks the span in which reads count and prints the result.
    tallying = true;
    int status = kExitDone;
    // The progress display counts from before the start command, while the duration below begins
    // only once its reply has come.
    const Clock::time_point started = Clock::now();
    // Reads count from the start command on, its reply awaited; a refused
    // start leaves nothing to stop and nothing to count.
    switch (send_and_check(c, start)) {
    case Check::Accepted: {
        // Left empty without a duration; the reading then goes on until a signal or a failure.
        std::optional<Clock::time_point> until;
        if (c.options.duration)
            until = after(*c.options.duration);
        const Outcome o =
            pump_showing_progress(c.options, c.session, c.out, tally,
                                  ::isatty(STDERR_FILENO) == 1, started, until);
        // With the device or the output gone, no stop command is sent and no tally printed. The
        // duration's end and a signal go on to both.
        if (o == Outcome::Lost || o == Outcome::Stopped) {
            tallying = false;
            return ending_status(c, o, true);
        }
        break;
    }
    case Check::Refused:
        tallying = false;
        c.session.close();
        return kExitRefused;
    case Check::NoReply:
        status = kExitNoReply; // it may have started all the same: stop it
        break;
    // The status stays kExitDone, as a signal is a normal way to end an inventory; the stop
    // command is still sent.
    case Check::Signalled:
        break;
    case Check::Lost:
        tallying = false;
        return ending_status(c, Outcome::Lost, true);
    case Check::Stopped:
        tallying = false;
        return ending_status(c, Outcome::Stopped, true);
    }
    // The duration ended or a signal came: stop, and count until its reply.
    switch (send_and_check(c, stop)) {
    case Check::Accepted:
    // A signal during this wait cuts it short but leaves the status as it was.
    case Check::Signalled:
        break;
    case Check::Refused:
        // A missing reply to the start command is the earlier failure, so its status is kept.
        if (status == kExitDone)
            status = kExitRefused;
        break;
    case Check::NoReply:
        status = kExitNoReply;
        break;
    // Not passed to ending_status, which would end the run here: the tally gathered so far is
    // still to be printed. The message goes to standard error only.
    case Check::Lost:
        tallying = false;
        c.session.close();
        complain(c.out, "lost " + c.options.port + ": " + failure_reason(c.session));
        status = kExitPort;
        break;
    case Check::Stopped:
        status = kExitOutputGone;
        break;
    }
    tallying = false;
    c.session.close();
    // The session is closed first, so no received line can come between the table's rows or change
    // its counts.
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
    bool go_on = false; // on-error continue
    bool refused = false;
    for (const ScriptItem& item : script.items) {
        switch (item.kind) {
        case ScriptItem::Kind::Command: {
            const Check check =
                send_and_check(c, item.bytes, where(item));
            // on-error continue covers refusals only; a missing reply still ends the script.
            // check_status is skipped because it would close the session, and the refusal is
            // remembered for the final status.
            if (check == Check::Refused && go_on) {
                refused = true;
                break;
            }
            if (const int status = check_status(c, check, false); status >= 0)
                return status;
            break;
        }
        case ScriptItem::Kind::OnError:
            go_on = item.continue_on_error;
            break;
        case ScriptItem::Kind::Wait: {
            // Milliseconds to seconds: "wait 1500" gives 1.5. The deadline passing is
            // Outcome::Done, for which ending_status returns -1, and the script goes on.
            const Outcome o = c.session.pump(after(static_cast<double>(item.wait_ms) / 1000));
            if (const int status = ending_status(c, o, false); status >= 0)
                return status;
            break;
        }
        case ScriptItem::Kind::Expect: {
            auto matches = [&item](const std::string& line) {
                // A search, not a whole-line match: "OK" passes on any line that contains it.
                return std::regex_search(line, item.regex);
            };
            bool passed = false;
            // Lines received since the last command are looked at first. The awaited one may have
            // come with the reply, and the pump below sees only new lines.
            for (const std::string& line : *c.since_sent)
                if ((passed = matches(line)))
                    break;
            if (passed)
                break;
            // Without a -t of its own the item gets the general timeout; reply_timeout applies to
            // command replies only.
            const Outcome o = c.session.pump(after(item.seconds.value_or(c.options.timeout)), matches);
            if (o == Outcome::Done) {
                c.session.close();
                tell(c, "expect-failed", where(item) + "expected " + item.pattern, kExitExpect);
                return kExitExpect;
            }
            // A match gives -1 and the script goes on; a loss, a signal or stopped output ends it.
            if (const int status = ending_status(c, o, false); status >= 0)
                return status;
            break;
        }
        }
    }
    c.session.close();
    if (c.out.broken())
        return kExitOutputGone;
    // Under on-error continue the script runs to its end, yet one refused command is enough to
    // make the exit status kExitRefused.
    return refused ? kExitRefused : kExitDone;
}

} // namespace tarvex::cli
