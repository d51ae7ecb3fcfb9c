#pragma once
// Whether a reply stream (an inventory or the auto mode) runs, as one
// connection's sent frames and received lines tell it: a stream-starting
// command was answered with OK, and no END line for it has come since.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

class StreamWatch {
public:
    // True when `command` (a bare command, no frame) starts a stream:
    // TROV_EPC_INVENTORY_TIME, TROV_EPC_INVENTORY_N_TIME, or M_AUTO with a
    // first parameter other than 0. Keywords count as the reader spells
    // them, in upper case, after any spaces.
    static bool starts_stream(std::string_view command);

    // A frame as the sent log shows it: ":" + number + " " + command, the
    // ";" at its end or not. Other texts are ignored.
    void sent(std::string_view frame);
    // A received reply line. ":N OK ..." for a stream-starting frame N
    // starts its stream (ending any other); ":N END ..." for the running
    // stream's N ends it; ":N ERROR ..." forgets frame N.
    void received(std::string_view line);
    // The same for a received line held as text, one character a byte (a
    // character above 0xFF stands for "?"). Only the line's start, as far
    // as it tells anything here, is taken as bytes; the rest of a long
    // line is not copied.
    void received(std::u16string_view line);
    // Forgets every frame and the running stream: a new connection numbers
    // its frames from 1 again.
    void reset();

    // The command that started the running stream, as it was sent (without
    // its number or ";"); nothing when no stream runs.
    const std::optional<std::string>& running() const { return running_; }

    // Stream-starting frames waiting for their answer that are kept at
    // most; an older one that has had none by then is forgotten.
    static constexpr std::size_t kMaxWaiting = 16;

private:
    struct Frame {
        std::string number; // ":00000007"
        std::string command;
    };
    std::deque<Frame> waiting_;          // sent, not yet answered
    std::string running_number_;         // the running stream's ":N"
    std::optional<std::string> running_; // its command
};

} // namespace tarvex
