#pragma once
// The program's command-line options, read before the window system starts
// (so that --help and --version work without a display). Qt-free.

#include <span>
#include <string>
#include <string_view>

namespace tarvex {

struct CommandLine {
    enum class Action {
        Run,     // open the window
        Help,    // print usage_text() and exit 0
        Version, // print version_text() and exit 0
        Error,   // print `error` and exit 2
    };
    Action action = Action::Run;
    // --connect: connect at start as a click on "ARM Connect" does.
    bool connect = false;
    // The port --connect names, 1 to 10 for COM1 to COM10; 0 when it names
    // none (the port button is left as it stands).
    int port = 0;
    std::string error; // for Action::Error: which argument and why
};

// Parses the arguments that follow the program name, left to right: the
// first --help or --version ends the parsing with that action, the first
// wrong argument with Action::Error. "--connect" takes an optional port
// name, "--connect COM3" or "--connect=COM3" ("com3" too); a following
// argument that starts with "-" is not taken as one.
CommandLine parse_command_line(std::span<const std::string_view> args);

// The --help text, ending in a line break.
std::string usage_text();

// "tarvex " and the version, ending in a line break.
std::string version_text();

} // namespace tarvex
