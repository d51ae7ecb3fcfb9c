#pragma once
// Command-line options of tarvex-reader-sim.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::sim {

inline constexpr uint32_t kMaxRate = 1000000;

struct SimOptions {
    uint32_t rate = 20; // REC_ID lines per second while streaming; 0 = as fast as the line takes
    std::size_t tags = 5;
    uint64_t seed = 1;
    bool baud_pace = false;     // pace all output at kLineBytesPerSecond
    std::string link;           // symbolic link to the terminal, empty for none
    bool exit_on_close = false; // end when the other side closes after use
    std::string write_code = "381";
};

struct ParsedOptions {
    SimOptions options;
    bool help = false;    // --help was given; nothing else was checked after it
    bool version = false; // --version was given; nothing else was checked after it
    std::string error; // not empty when the arguments are wrong: says which and why
};

// Parses the arguments that follow the program name. Each option taking a
// value accepts "--name VALUE" and "--name=VALUE".
ParsedOptions parse_options(std::span<const std::string_view> args);

// The --help text.
std::string usage_text();

} // namespace tarvex::sim
