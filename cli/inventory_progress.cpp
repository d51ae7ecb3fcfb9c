/*
 * Reports on an inventory while it runs and formats its results at the end. pump_showing_progress
 * splits one long pump of the session into periods and after each takes a snapshot of the tally's
 * rates, which becomes either a terminal line rewritten in place or a JSON object on the output.
 * The tally is only read here. Stamps and rates go by the wall clock, deadlines and elapsed time
 * by Clock, so the two kinds of time must not be mixed.
 */
#include "cli/inventory_progress.h"

#include <algorithm>
#include <ctime>
#include <unistd.h>

#include "cli/cli_options.h"
#include "cli/line_output.h"
#include "cli/output_sink.h"
#include "record/journal_line.h"
#include "record/tag_tally.h"

namespace tarvex::cli {

namespace {

// Divides as a double to keep the fraction: 7500 ms is handed on as 7.5, not 7.
std::string seconds_text(int64_t ms) {
    return record::decimal_text(static_cast<double>(ms) / 1000);
}

// Writes `text` whole to standard error; a terminal that takes nothing more
// loses the rest (a progress line is not worth waiting for).
void put_stderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round goes on from what is already out.
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// A start later than now gives 0, not a negative time.
int64_t ms_since(Clock::time_point started) {
    return std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

} // namespace

int64_t wall_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Part milliseconds are dropped, not rounded: 5 s and 1999999 ns give 5001.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string progress_text(const record::RateSnapshot& rates, int64_t elapsed_ms) {
    return std::to_string(rates.distinct) + (rates.distinct == 1 ? " tag, " : " tags, ") +
           std::to_string(rates.reads) + (rates.reads == 1 ? " read, " : " reads, ") +
           record::decimal_text(rates.reads_per_s_1s) + " reads/s, " + seconds_text(elapsed_ms) +
           " s";
}

// The numbers go in unquoted, so this relies on decimal_text giving a form that JSON accepts as a
// number.
std::string rates_json(const record::RateSnapshot& rates, int64_t now_ms, int64_t elapsed_ms) {
    return "{\"time\":" + json_string(record::journal_stamp(now_ms)) +
           ",\"tags\":" + std::to_string(rates.distinct) +
           ",\"reads\":" + std::to_string(rates.reads) +
           ",\"reads_per_s\":" + record::decimal_text(rates.reads_per_s_1s) +
           ",\"reads_per_s_10s\":" + record::decimal_text(rates.reads_per_s_10s) +
           ",\"new_tags_per_s\":" + record::decimal_text(rates.new_tags_per_s_1s) +
           ",\"new_tags_per_s_10s\":" + record::decimal_text(rates.new_tags_per_s_10s) +
           ",\"elapsed_s\":" + seconds_text(elapsed_ms) + "}\n";
}

std::string inventory_json(const record::TagTally& tally, int64_t now_ms) {
    std::string text;
    const record::TagRates& rates = tally.rates();
    // The rates are asked by row index, so the tally's rows and its rates must stay in the same
    // order.
    for (std::size_t i = 0; i < tally.rows().size(); ++i) {
        const record::TagRow& t = tally.rows()[i];
        // The UID is one byte per character and json_string expects UTF-8; without the conversion
        // a byte such as 0xE9 could come out as the replacement character.
        text += "{\"uid\":" + json_string(record::latin1_to_utf8(t.uid)) +
                ",\"count\":" + std::to_string(t.count) +
                ",\"first_seen\":" + json_string(record::journal_stamp(t.first_ms)) +
                ",\"last_seen\":" + json_string(record::journal_stamp(t.last_ms)) +
                ",\"reads_per_s\":" + record::decimal_text(rates.tag_reads_per_s(i, now_ms)) +
                ",\"age_s\":" + seconds_text(rates.tag_age_ms(i, now_ms)) + "}\n";
    }
    // An empty tally still gives this object, with both counts 0.
    text += "{\"totals\":{\"tags\":" + std::to_string(tally.distinct()) +
            ",\"reads\":" + std::to_string(tally.reads()) + "}}\n";
    return text;
}

Outcome pump_showing_progress(const CliOptions& options, LinkSession& session, OutputSink& out,
                              const record::TagTally& tally, bool stderr_terminal,
                              Clock::time_point started, std::optional<Clock::time_point> until) {
    const bool line = stderr_terminal && !options.json;
    std::optional<Clock::duration> every;
    if (line)
        every = kProgressEvery;
    else if (options.json && options.rates)
        every = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*options.rates));
    // With nothing to show, one pump covers the whole run.
    if (!every)
        return session.pump(until);

    Clock::time_point next = Clock::now() + *every;
    bool shown = false;
    for (;;) {
        // With 100 ms left and a report due in 250 ms, this round runs to the deadline and returns
        // without another report. An equal time counts as last too.
        const bool last = until && *until <= next;
        const Outcome o = session.pump(last ? until : next);
        // Done before the last round is taken as the end of a period; any other outcome ends the
        // run at once.
        if (o != Outcome::Done || last) {
            if (shown)
                put_stderr("\r\x1b[K"); // the line goes before anything else is said
            return o;
        }
        const int64_t now = wall_ms();
        const record::RateSnapshot rates = tally.rates().snapshot(now);
        if (line) {
            // The carriage return goes back to the line's start, and the erase code after the text
            // removes the tail of a longer earlier one.
            put_stderr("\r" + progress_text(rates, ms_since(started)) + "\x1b[K");
            shown = true;
        } else {
            out.put(rates_json(rates, now, ms_since(started)));
            out.flush();
        }
        // The next one a whole period on; a late one does not make the next
        // come sooner.
        next += *every;
        // If a 250 ms report was due at 0 and it is now 600, next would be 250, already past; it
        // becomes 850, so missed reports are skipped rather than sent in a burst.
        if (const Clock::time_point now_steady = Clock::now(); next <= now_steady)
            next = now_steady + *every;
    }
}

} // namespace tarvex::cli
