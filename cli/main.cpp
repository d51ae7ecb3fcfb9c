// tarvex-cli: the reader link from a shell.

#include <QSettings>
#include <QString>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/random.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "cli/cli_options.h"
#include "cli/command_text.h"
#include "cli/line_output.h"
#include "cli/link_session.h"
#include "cli/listen.h"
#include "cli/output_sink.h"
#include "cli/ports_table.h"
#include "cli/mqtt_agent.h"
#include "cli/publish.h"
#include "cli/publish_config.h"
#include "cli/script.h"
#include "cli/subcommands.h"
#include "cli/write_code.h"
#include "link/reply_lines.h"
#include "link/status_time.h"
#include "record/journal_days.h"
#include "record/journal_line.h"
#include "record/journal_writer.h"
#include "record/status_queue.h"
#include "record/tag_tally.h"
#include "settings/inventory_settings.h"
#include "settings/journal_settings.h"
#include "settings/mqtt_settings.h"
#include "settings/port_map.h"
#include "settings/settings_file.h"

namespace {

using namespace tarvex;
using namespace tarvex::cli;

int usage_error(const std::string& message) {
    std::fprintf(stderr, "tarvex-cli: %s\nTry 'tarvex-cli --help'.\n", message.c_str());
    return kExitUsage;
}

// The bytes of a command from the command line, or a usage message.
bool checked(const std::string& utf8, const char* what, std::string& bytes, std::string& error) {
    const CommandText text = command_to_send(utf8);
    if (!text.problem.empty()) {
        error = std::string(what) + " cannot be sent: " + text.problem;
        return false;
    }
    bytes = text.bytes;
    return true;
}

// Reads all of `path` ("-": standard input). Returns false with `error` set
// when it cannot.
bool read_file(const std::string& path, std::string& text, std::string& error) {
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (64u << 20)) {
            error = path + ": larger than 64 MiB";
            break;
        }
    }
    if (fd != STDIN_FILENO)
        ::close(fd);
    return error.empty();
}

// COMn through the settings file's [ports] map and /dev/serial/by-id, as the
// window maps it; a device path as it is.
PortResolver resolver_for(const std::string& port, QSettings& settings) {
    if (!is_com_name(port))
        return [](const std::string& path) { return path; };
    return PortMap::load(settings).resolver();
}

// Lines were lost to the journal, or it could not be finished: the run
// did not do all it was asked.
constexpr int kExitJournalLost = 1;
// The settings file is there but cannot be taken.
constexpr int kExitSettings = 1;
// At the end of publish, how long the broker may take to acknowledge what
// is in flight: a service's stop must end within 2 s.
constexpr std::chrono::milliseconds kBrokerGoodbye{1000};

// Prints the journal's messages waiting in `status`.
void print_status(record::StatusQueue& status) {
    for (const std::string& message : status.take())
        std::fprintf(stderr, "tarvex-cli: %s\n", message.c_str());
}

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The number of this run's first command: TARVEX_FIRST_NUMBER when set
// (1 to 99999999; false with `error` set for anything else), else drawn
// afresh for each run from 10000000..89999999, so that a line still
// numbered by an earlier run's command (a stream it started) is not taken
// for a reply to this run's.
bool first_command_number(int32_t& number, std::string& error) {
    if (const char* given = std::getenv("TARVEX_FIRST_NUMBER"); given && *given) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(given, &end, 10);
        if (errno != 0 || *end != '\0' || n < 1 || n > 99999999) {
            error = std::string("TARVEX_FIRST_NUMBER: not a number from 1 to 99999999: ") + given;
            return false;
        }
        number = static_cast<int32_t>(n);
        return true;
    }
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        r = static_cast<uint32_t>(now_ms() ^ (static_cast<int64_t>(::getpid()) << 16));
    number = static_cast<int32_t>(10000000 + r % 80000000);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Status lines show the time of day in the locale's format, as the
    // window's do.
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f, a quota) makes a write fail with EFBIG,
    // told like any other write error, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    std::optional<std::string_view> env_port;
    if (const char* p = std::getenv("TARVEX_PORT"))
        env_port = p;
    const ParsedCommandLine parsed = parse_command_line(args, env_port);
    if (parsed.help) {
        std::fputs(usage_text(parsed.help_topic).c_str(), stdout);
        return kExitDone;
    }
    if (parsed.version) {
        std::puts("tarvex-cli " TARVEX_VERSION);
        return kExitDone;
    }
    if (!parsed.error.empty())
        return usage_error(parsed.error);
    const CliOptions& options = parsed.options;

    // Everything that could be refused is checked before the port opens.
    std::string error;
    std::vector<std::string> commands;
    std::string start;
    std::string stop;
    Script script;
    WriteCode write_code;
    std::optional<PublishConfig> publish_config;
    std::string spool;
    switch (options.subcommand) {
    case Subcommand::Send:
        for (const std::string& c : options.args) {
            std::string bytes;
            if (!checked(c, "command", bytes, error) || !write_code.fill(bytes, error))
                return usage_error(error);
            commands.push_back(bytes);
        }
        break;
    case Subcommand::Inventory: {
        // Without --start / --stop, the settings' [inventory] commands.
        std::string start_text = options.start;
        std::string stop_text = options.stop;
        if (!options.start_given || !options.stop_given) {
            const InventorySettings is = read_inventory_settings(*open_settings());
            if (!options.start_given)
                start_text = is.start.toLocal8Bit().toStdString();
            if (!options.stop_given)
                stop_text = is.stop.toLocal8Bit().toStdString();
        }
        if (!checked(start_text, "--start", start, error) ||
            !checked(stop_text, "--stop", stop, error) || !write_code.fill(start, error) ||
            !write_code.fill(stop, error))
            return usage_error(error);
        break;
    }
    case Subcommand::Publish: {
        if (const std::string problem = settings_problem(); !problem.empty()) {
            std::fprintf(stderr, "tarvex-cli: settings file %s\n", problem.c_str());
            return kExitSettings;
        }
        const std::unique_ptr<QSettings> settings = open_settings();
        std::optional<PublishConfig> config =
            resolve_publish(options, read_mqtt_settings(*settings), publish_environment(), error);
        if (!config)
            return usage_error(error);
        // As inventory's, from the settings unless given; given empty: none.
        std::string start_text = options.start;
        std::string stop_text = options.stop;
        if (!options.start_given || !options.stop_given) {
            const InventorySettings is = read_inventory_settings(*settings);
            if (!options.start_given)
                start_text = is.start.toLocal8Bit().toStdString();
            if (!options.stop_given)
                stop_text = is.stop.toLocal8Bit().toStdString();
        }
        if ((!start_text.empty() && (!checked(start_text, "--start", start, error) ||
                                     !write_code.fill(start, error))) ||
            (!stop_text.empty() && (!checked(stop_text, "--stop", stop, error) ||
                                    !write_code.fill(stop, error))))
            return usage_error(error);
        // The spool's folder is ours before anything is sent.
        spool = prepare_spool(config->state_dir, config->client_id, error);
        if (spool.empty()) {
            std::fprintf(stderr, "tarvex-cli: %s\n", error.c_str());
            return kExitUsage;
        }
        publish_config = std::move(config);
        break;
    }
    case Subcommand::Listen:
        // Only what is given: a reader somebody else set streaming is
        // followed as it is.
        if ((options.start_given && (!checked(options.start, "--start", start, error) ||
                                     !write_code.fill(start, error))) ||
            (options.stop_given && (!checked(options.stop, "--stop", stop, error) ||
                                    !write_code.fill(stop, error))))
            return usage_error(error);
        break;
    case Subcommand::Ports: {
        if (const std::string problem = settings_problem(); !problem.empty()) {
            std::fprintf(stderr, "tarvex-cli: settings file %s\n", problem.c_str());
            return kExitSettings;
        }
        const std::unique_ptr<QSettings> settings = open_settings();
        const std::vector<PortRow> rows = port_rows(PortMap::load(*settings));
        OutputSink out(STDOUT_FILENO);
        out.put(options.json ? ports_json(rows) : ports_text(rows));
        if (!out.drain(std::nullopt)) {
            if (out.error() != EPIPE) {
                std::fprintf(stderr, "tarvex-cli: standard output: %s\n", std::strerror(out.error()));
                return kExitPort;
            }
            return kExitOutputGone;
        }
        return kExitDone;
    }
    case Subcommand::Run: {
        std::string text;
        if (!read_file(options.args.front(), text, error))
            return usage_error(error);
        script = parse_script(text);
        if (!script.error.empty()) {
            std::fprintf(stderr, "tarvex-cli: %s:%s\n", options.args.front().c_str(),
                         script.error.c_str());
            return kExitUsage;
        }
        for (ScriptItem& item : script.items)
            if (item.kind == ScriptItem::Kind::Command && !write_code.fill(item.bytes, error))
                return usage_error(error);
        break;
    }
    case Subcommand::None:
        break;
    }

    // The settings file is read here, while a signal still ends the
    // program: it is opened without blocking and taken only when it is a
    // regular file that reads and parses.
    if (const std::string problem = settings_problem(); !problem.empty()) {
        std::fprintf(stderr, "tarvex-cli: settings file %s\n", problem.c_str());
        return kExitSettings;
    }
    const std::unique_ptr<QSettings> settings = open_settings();
    const PortResolver resolve = resolver_for(options.port, *settings);
    const JournalSettings journal_settings = read_journal_settings(*settings);

    int32_t first_number = 1;
    if (!first_command_number(first_number, error))
        return usage_error(error);

    // The quit signals are taken through the session's signalfd: blocked
    // here, before any thread starts (the journal writer's, the worker), so
    // that every thread inherits the mask; until here (a script read from a
    // terminal or a FIFO) they end the program as usual, nothing sent yet.
    sigset_t quit;
    sigemptyset(&quit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&quit, sig);
    ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    // The journal as the window keeps it; its writer outlives the session
    // and the agent, so that the stop line goes in before it closes.
    // Its messages wait in a queue for this thread to print: the writer's
    // thread and the worker's (a full queue) never wait on stderr.
    record::StatusQueue journal_status;
    std::unique_ptr<record::JournalWriter> journal;
    if (!options.no_journal && journal_settings.enabled) {
        record::WriterSettings ws;
        ws.keep_days = journal_settings.keep_days;
        journal = std::make_unique<record::JournalWriter>(
            record::journal_folder(), ws, now_ms,
            [&journal_status](std::string message) { journal_status.push(std::move(message)); });
    }

    // publish: the broker's side, its spool taken in and its connection
    // started before the port opens. What it tells waits for this thread,
    // as the journal's messages do, and goes into the journal as well.
    record::StatusQueue agent_status;
    std::unique_ptr<MqttAgent> agent;
    std::optional<LineIds> line_ids;
    if (publish_config) {
        record::JournalWriter* j = journal.get();
        agent = std::make_unique<MqttAgent>(
            *publish_config, spool, [&agent_status, j](const std::string& message) {
                if (j)
                    j->add(now_ms(), Log::Info, record::journal_text(Log::Info, status_line(message)));
                agent_status.push(message);
            });
        if (!agent->start(error)) {
            std::fprintf(stderr, "tarvex-cli: %s\n", error.c_str());
            return kExitUsage;
        }
        line_ids.emplace();
    }

    OutputSink out(STDOUT_FILENO);
    std::vector<std::string> since_sent;
    record::TagTally tally;
    bool tallying = false;
    const bool print_all = options.json && options.subcommand != Subcommand::Inventory;
    const bool print_received = !options.json && options.subcommand != Subcommand::Inventory;
    bool print_rec = true; // false once listen's --count or --until is met
    LinkSession session(options.port, resolve,
                        [&](Log log, const std::string& text, int64_t ms, bool cut) {
                            if (log == Log::Send)
                                since_sent.clear();
                            else if (log == Log::Rec && options.subcommand == Subcommand::Run)
                                since_sent.push_back(text);
                            if (tallying && log == Log::Rec)
                                if (std::optional<std::string> uid = rec_id_uid(text))
                                    tally.add(*uid, ms);
                            if (agent) {
                                agent->publish_line(line_ids->stamped(
                                    json_line(record::journal_stamp(ms), log, text, cut)));
                                return true;
                            }
                            if (log == Log::Rec && !print_rec)
                                return !out.broken();
                            if (print_all)
                                return out.put(json_line(record::journal_stamp(ms), log, text, cut));
                            if (print_received && log == Log::Rec)
                                return out.put(options.timestamps
                                                   ? record::journal_stamp(ms) + " " +
                                                         plain_line(text)
                                                   : plain_line(text));
                            return !out.broken();
                        });
    // The journal takes each line from the worker the moment it is made,
    // stamped with its arrival: never behind standard output.
    if (journal)
        session.set_feed([&journal](Log log, const std::string& text, int64_t ms) {
            journal->add(ms, log, record::journal_text(log, text));
        });
    session.set_idle([&out, &journal_status, &agent_status, &agent] {
        out.flush();
        // A batch of lines read: into the spool in one write.
        if (agent)
            agent->flush();
        print_status(journal_status);
        print_status(agent_status);
    });
    // publish prints nothing: its standard output may be anything.
    if (!agent)
        session.watch_output(STDOUT_FILENO, [&out] { out.set_gone(EPIPE); });
    session.set_first_number(first_number);
    if (!session.setup_error().empty()) {
        std::fprintf(stderr, "tarvex-cli: %s\n", session.setup_error().c_str());
        return kExitPort;
    }

    RunContext context{options, session, out, &since_sent, &print_rec};
    int status = kExitUsage;
    switch (options.subcommand) {
    case Subcommand::Send:
        status = run_send(context, commands);
        break;
    case Subcommand::Listen:
        status = run_listen(context, start, stop);
        break;
    case Subcommand::Inventory:
        status = run_inventory(context, start, stop, tallying, tally);
        break;
    case Subcommand::Run:
        status = run_script(context, script, options.args.front());
        break;
    case Subcommand::Publish:
        status = run_publish(context, *agent, start, stop,
                             [&agent_status] { print_status(agent_status); });
        break;
    case Subcommand::Ports:
    case Subcommand::None:
        break;
    }

    // The stop line goes in, then the journal is finished and checked: a
    // run that lost lines to it does not end as a success.
    session.close();
    bool attempt_left = false; // the agent's stop left a connection or an attempt in the library
    if (agent) {
        // The stop line is published too; what the broker has not
        // acknowledged within the wait stays spooled for the next start.
        agent->stop(status == kExitDone ? "stopped" : "ended with exit status " +
                                                          std::to_string(status),
                    kBrokerGoodbye);
        const uint64_t lost = agent->lost();
        attempt_left = agent->attempt_abandoned() || agent->stuck();
        // The agent goes before the journal closes, so that whatever it
        // tells goes in; one whose thread the library still holds is left
        // to the end of the process.
        if (agent->stuck())
            [[maybe_unused]] MqttAgent* const left = agent.release();
        else
            agent.reset();
        print_status(agent_status);
        if (lost > 0) {
            std::fprintf(stderr, "tarvex-cli: %llu lines were not published (the spool was full)\n",
                         static_cast<unsigned long long>(lost));
            if (status == kExitDone)
                status = kExitPort;
        }
    }
    status = end_output(context, status);
    if (journal) {
        const bool closed = journal->close(record::JournalWriter::kCloseWait);
        const uint64_t lost = journal->not_written();
        print_status(journal_status);
        if (!closed)
            std::fprintf(stderr, "tarvex-cli: the journal was not finished within %lld ms: "
                                 "its last lines may be missing\n",
                         static_cast<long long>(record::JournalWriter::kCloseWait.count()));
        if (lost > 0)
            std::fprintf(stderr, "tarvex-cli: %llu lines were not written to the journal\n",
                         static_cast<unsigned long long>(lost));
        if ((!closed || lost > 0) && status == kExitDone)
            status = kExitJournalLost;
    }
    if (attempt_left) {
        // A connection or an attempt the stop did not wait for is still in
        // the MQTT library: everything is written, and the process ends
        // without the exit handlers (the TLS library's clean-up among them)
        // that would pull state from under it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
