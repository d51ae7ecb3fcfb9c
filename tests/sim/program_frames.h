#pragma once
// Frames built the way the program builds them, with the link's own framer.

#include "link/frame_writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::sim::testing {

// The bytes the program sends for command number `n` with text `command`
inline std::string program_frame(int32_t n, std::string_view command) {
    const std::string text = tarvex::frame_text(n, command);
    std::vector<uint8_t> buf(text.size() + 1);
    const std::size_t len = tarvex::frame_bytes(text, buf.data(), buf.size());
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
}

} // namespace tarvex::sim::testing
