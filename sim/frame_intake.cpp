/*
 * Cuts a byte stream into frame texts and turns each into a command or a fault. feed() keeps its
 * state, the collected text and the overflow flag between calls, so a frame may span several of
 * them. A ";" leads to finish(), which reports a fault or hands the text to parse_frame_text() and
 * then resets everything. A start byte instead reports what it cuts off and opens the next frame
 * at once.
 */
#include "sim/frame_intake.h"

namespace tarvex::sim {

namespace {

constexpr char kStart = 0x01;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The digits after a leading ":", when they are a usable frame number.
std::string leading_number(std::string_view text) {
    // Used for texts already found faulty, so an unusable number gives an empty string and no
    // reason: ":12 X" gives "12", ":12X" gives nothing.
    if (text.empty() || text[0] != ':')
        return {};
    std::size_t end = 1;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    const std::size_t digits = end - 1;
    if (digits == 0 || digits > kMaxNumberDigits)
        return {};
    if (end < text.size() && text[end] != ' ')
        return {};
    return std::string(text.substr(1, digits));
}

FrameFault fault(std::string_view text, const char* reason) {
    return FrameFault{leading_number(text), reason};
}

} // namespace

FrameItem parse_frame_text(std::string_view text) {
    if (text.empty() || text[0] != ':')
        return FrameFault{{}, "NO_COLON"};
    std::size_t pos = 1;
    while (pos < text.size() && is_digit(text[pos]))
        ++pos;
    const std::size_t digits = pos - 1;
    if (digits == 0)
        return FrameFault{{}, "NO_NUMBER"};
    // A text that ends right after its digits is no bad number: ":12" passes here and becomes
    // NO_COMMAND below, with its number kept.
    if (digits > kMaxNumberDigits || (pos < text.size() && text[pos] != ' '))
        return FrameFault{{}, "BAD_NUMBER"};

    Command cmd;
    cmd.number = std::string(text.substr(1, digits));
    std::vector<std::string> words;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != ' ')
            ++pos;
        // After trailing spaces nothing is left to take; without this test they would add an empty
        // parameter.
        if (pos > start)
            words.emplace_back(text.substr(start, pos - start));
    }
    if (words.empty())
        return FrameFault{cmd.number, "NO_COMMAND"};
    cmd.keyword = std::move(words.front());
    cmd.params.assign(std::make_move_iterator(words.begin() + 1),
                      std::make_move_iterator(words.end()));
    return cmd;
}

void FrameIntake::feed(std::string_view bytes, std::vector<FrameItem>& out) {
    for (char c : bytes) {
        if (c == kStart) {
            if (state_ == State::Frame)
                out.push_back(fault(text_, overflow_ ? "TOO_LONG" : "UNTERMINATED"));
            else if (state_ == State::Stray)
                out.push_back(fault(text_, "NO_START_BYTE"));
            state_ = State::Frame;
            text_.clear();
            overflow_ = false;
            continue;
        }
        if (state_ == State::Idle) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be skipped as if they were control bytes.
            if (static_cast<unsigned char>(c) <= 0x20)
                continue;
            state_ = State::Stray;
        }
        if (c == ';') {
            finish(out);
            continue;
        }
        // Past the limit the beginning of the text is kept, so the TOO_LONG fault can still carry
        // the frame's number.
        if (text_.size() < kMaxFrameText)
            text_ += c;
        else
            overflow_ = true;
    }
}

void FrameIntake::finish(std::vector<FrameItem>& out) {
    // Tested before the overflow flag, so a stray text is reported as NO_START_BYTE however long
    // it is.
    if (state_ == State::Stray)
        out.push_back(fault(text_, "NO_START_BYTE"));
    else if (overflow_)
        out.push_back(fault(text_, "TOO_LONG"));
    else
        out.push_back(parse_frame_text(text_));
    clear();
}

void FrameIntake::clear() {
    state_ = State::Idle;
    text_.clear();
    overflow_ = false;
}

} // namespace tarvex::sim
