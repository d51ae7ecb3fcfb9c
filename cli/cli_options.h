#pragma once
// The command line of tarvex-cli: options (before or after the subcommand),
// the subcommand and its arguments. Qt-free.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::cli {

enum class Subcommand { None, Send, Listen, Inventory, Run, Ports, Publish };

struct CliOptions {
    Subcommand subcommand = Subcommand::None;
    std::vector<std::string> args; // send: the commands; run: the file
    std::string port = "COM1";     // "COM1".."COM10" (upper case) or a device path
                                   // (-p, else TARVEX_PORT, else COM1)
    double timeout = 2;            // seconds a command waits for its reply
    std::string timeout_text = "2"; // as given, for messages
    std::optional<double> duration; // seconds listen and inventory run; none: until a signal
    std::string duration_text;      // as given, for messages
    bool json = false;
    bool csv = false;
    std::string start = "M_AUTO 100"; // the 6B page's AUTO ON with its default period
    std::string stop = "M_AUTO 0";    // the 6B page's AUTO OFF
    // --start / --stop given: the settings' [inventory] commands do not
    // apply, and listen sends only what is given.
    bool start_given = false;
    bool stop_given = false;
    std::optional<double> rates; // inventory --json: a rate object every SEC seconds
    bool no_journal = false;
    std::optional<unsigned long> count; // listen: stop after this many REC_ID lines
    std::string until;                  // listen: stop at a received line matching it (UTF-8)
    bool timestamps = false;            // plain lines get the journal's stamp first
    bool reconnect = false;             // listen: wait for a lost device and take it again
    // publish: the broker's options as given (checked with the settings'
    // [mqtt] values they override, in cli/publish_config.h); unset when not
    // given.
    struct Mqtt {
        std::optional<std::string> broker;
        std::optional<std::string> client_id;
        std::optional<std::string> prefix;
        std::optional<std::string> host;
        std::optional<std::string> qos;
        std::optional<std::string> mqtt_version;
        std::optional<std::string> user;
        std::optional<std::string> password_file;
        std::optional<std::string> cafile;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::optional<std::string> spool_max_messages;
        std::optional<std::string> spool_max_bytes;
        std::optional<std::string> state_dir;
    } mqtt;
};

struct ParsedCommandLine {
    CliOptions options;
    bool help = false;    // --help (or -h) came first of help, version and errors
    bool version = false; // --version came first
    // With help: the subcommand whose help is wanted ("help SUB", "SUB
    // --help"); None for the program's.
    Subcommand help_topic = Subcommand::None;
    std::string error;    // not empty for a usage error: what is wrong
};

// Parses the arguments after the program name. Options may stand before or
// after the subcommand; "--" makes every later argument a plain one. Each
// option with a value takes "--name VALUE", "--name=VALUE", and for the
// short ones "-p VALUE" and "-pVALUE". `env_port` is TARVEX_PORT when set
// (an empty one counts as unset): the port when no -p is given, checked as
// -p is.
ParsedCommandLine parse_command_line(std::span<const std::string_view> args,
                                     std::optional<std::string_view> env_port = std::nullopt);

// True for COM1..COM10 in any case (not COM01), the names the window's port
// button cycles.
bool is_com_name(std::string_view port);

// The --help text: the program's (None) or one subcommand's.
std::string usage_text(Subcommand topic = Subcommand::None);

} // namespace tarvex::cli
