#pragma once
// Incoming frames: bytes from the line cut into frames (0x01 ... ";") and each
// frame text split into its number, keyword and parameters.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::sim {

// Longest frame text kept (the bytes between 0x01 and ";"): the program's
// send buffer holds the start byte and 10000 characters, ";" included.
// Longer frames are dropped and reported.
inline constexpr std::size_t kMaxFrameText = 9999;
// Longest frame number taken; longer ones make the frame malformed.
inline constexpr std::size_t kMaxNumberDigits = 18;

// One command as it came in a frame.
struct Command {
    std::string number;              // the digits after ":", exactly as sent
    std::string keyword;             // the first word of the command text
    std::vector<std::string> params; // the other words; runs of spaces separate them
};

// A frame that cannot be taken as a command.
struct FrameFault {
    std::string number; // the frame's digits when it had a readable number, else empty
    std::string reason; // NO_START_BYTE, NO_COLON, NO_NUMBER, BAD_NUMBER, NO_COMMAND,
                        // TOO_LONG or UNTERMINATED
};

using FrameItem = std::variant<Command, FrameFault>;

// Splits a frame text (without the 0x01 and the ";") into a command. Returns
// a FrameFault when the text does not start with ":", has no digits after it,
// has more than kMaxNumberDigits digits or a non-space right after them, or
// has no word after the number.
FrameItem parse_frame_text(std::string_view text);

// Cuts received bytes into frames. Bytes may arrive split anywhere. Outside a
// frame, control bytes and spaces are ignored; other bytes collect into a
// stray text that is reported (NO_START_BYTE) at the next ";" or 0x01. A 0x01
// inside a frame reports the unfinished frame (UNTERMINATED) and starts anew.
// A frame text longer than kMaxFrameText is dropped up to its ";" and
// reported (TOO_LONG).
class FrameIntake {
public:
    // Takes `bytes`; appends to `out` an item for every frame they complete,
    // in order.
    void feed(std::string_view bytes, std::vector<FrameItem>& out);

    // Forgets a partial frame.
    void clear();

private:
    enum class State { Idle, Frame, Stray };

    void finish(std::vector<FrameItem>& out);

    State state_ = State::Idle;
    std::string text_;
    bool overflow_ = false;
};

} // namespace tarvex::sim
