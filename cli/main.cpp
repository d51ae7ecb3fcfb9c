// tarvex-cli: the reader link from a shell.

#include <QSettings>
#include <QString>
#include <cerrno>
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
#include "cli/script.h"
#include "cli/subcommands.h"
#include "link/reply_lines.h"
#include "record/journal_days.h"
#include "record/journal_line.h"
#include "record/journal_writer.h"
#include "record/tag_tally.h"
#include "settings/journal_settings.h"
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
    const CommandText text = command_text(utf8);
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
PortResolver resolver_for(const std::string& port) {
    if (!is_com_name(port))
        return [](const std::string& path) { return path; };
    const std::unique_ptr<QSettings> settings = open_settings();
    return PortMap::load(*settings).resolver();
}

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char** argv) {
    // Status lines show the time of day in the locale's format, as the
    // window's do.
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);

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
    switch (options.subcommand) {
    case Subcommand::Send:
        for (const std::string& c : options.args) {
            std::string bytes;
            if (!checked(c, "command", bytes, error))
                return usage_error(error);
            commands.push_back(bytes);
        }
        break;
    case Subcommand::Inventory:
        if (!checked(options.start, "--start", start, error) ||
            !checked(options.stop, "--stop", stop, error))
            return usage_error(error);
        break;
    case Subcommand::Listen:
        // Only what is given: a reader somebody else set streaming is
        // followed as it is.
        if ((options.start_given && !checked(options.start, "--start", start, error)) ||
            (options.stop_given && !checked(options.stop, "--stop", stop, error)))
            return usage_error(error);
        break;
    case Subcommand::Ports: {
        const std::unique_ptr<QSettings> settings = open_settings();
        const std::vector<PortRow> rows = port_rows(PortMap::load(*settings));
        OutputSink out(STDOUT_FILENO);
        out.put(options.json ? ports_json(rows) : ports_text(rows));
        return out.flush() ? kExitDone : kExitOutputGone;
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
        break;
    }
    case Subcommand::None:
        break;
    }

    // The quit signals are taken through the session's signalfd: blocked
    // here, before any thread starts (the journal writer's, the worker), so
    // that every thread inherits the mask; until here (a script read from a
    // terminal or a FIFO) they end the program as usual, nothing sent yet.
    sigset_t quit;
    sigemptyset(&quit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&quit, sig);
    ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    // The journal as the window keeps it; its writer outlives the session,
    // so that the stop line goes in before it closes.
    std::unique_ptr<record::JournalWriter> journal;
    if (!options.no_journal) {
        if (const JournalSettings js = read_journal_settings(*open_settings()); js.enabled) {
            record::WriterSettings ws;
            ws.keep_days = js.keep_days;
            journal = std::make_unique<record::JournalWriter>(
                record::journal_folder(), ws, now_ms, [](std::string message) {
                    std::fprintf(stderr, "tarvex-cli: %s\n", message.c_str());
                });
        }
    }

    OutputSink out(STDOUT_FILENO);
    std::vector<std::string> since_sent;
    record::TagTally tally;
    bool tallying = false;
    const bool print_all = options.json && options.subcommand != Subcommand::Inventory;
    const bool print_received = !options.json && options.subcommand != Subcommand::Inventory;
    bool print_rec = true; // false once listen's --count or --until is met
    LinkSession session(options.port, resolver_for(options.port),
                        [&](Log log, const std::string& text, int64_t ms) {
                            if (journal)
                                journal->add(ms, log, record::journal_text(log, text));
                            if (log == Log::Send)
                                since_sent.clear();
                            else if (log == Log::Rec && options.subcommand == Subcommand::Run)
                                since_sent.push_back(text);
                            if (tallying && log == Log::Rec)
                                if (std::optional<std::string> uid = rec_id_uid(text))
                                    tally.add(*uid, ms);
                            if (log == Log::Rec && !print_rec)
                                return !out.broken();
                            if (print_all)
                                return out.put(json_line(record::journal_stamp(ms), log, text));
                            if (print_received && log == Log::Rec)
                                return out.put(options.timestamps
                                                   ? record::journal_stamp(ms) + " " +
                                                         plain_line(text)
                                                   : plain_line(text));
                            return !out.broken();
                        });
    session.set_idle([&out] { out.flush(); });
    if (!session.setup_error().empty()) {
        std::fprintf(stderr, "tarvex-cli: %s\n", session.setup_error().c_str());
        return kExitPort;
    }

    RunContext context{options, session, out, &since_sent, &print_rec};
    switch (options.subcommand) {
    case Subcommand::Send:
        return run_send(context, commands);
    case Subcommand::Listen:
        return run_listen(context, start, stop);
    case Subcommand::Inventory:
        return run_inventory(context, start, stop, tallying, tally);
    case Subcommand::Run:
        return run_script(context, script, options.args.front());
    case Subcommand::Ports:
    case Subcommand::None:
        break;
    }
    return kExitUsage;
}
