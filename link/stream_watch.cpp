#include "link/stream_watch.h"

#include <algorithm>
#include <utility>


namespace tarvex {

namespace {

std::string_view skip_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// The first word of `text` after any spaces, and what follows it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
    text = skip_spaces(text);
    const std::size_t end = std::min(text.find_first_of(" ;"), text.size());
    return {text.substr(0, end), text.substr(end)};
}

// The length of a frame's or line's number field (":" and digits, then a
// space); 0 when `text` does not start with one.
template <typename Char> std::size_t number_length(std::basic_string_view<Char> text) {
    if (text.empty() || text.front() != ':')
        return 0;
    std::size_t end = 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == 1 || end == text.size() || text[end] != ' ')
        return 0;
    return end;
}

// The number field of `text`; empty when it does not start with one.
std::string_view number_field(std::string_view text) {
    return text.substr(0, number_length(text));
}

} // namespace

bool StreamWatch::starts_stream(std::string_view command) {
    const auto [keyword, rest] = first_word(command);
    if (keyword == "TROV_EPC_INVENTORY_TIME" || keyword == "TROV_EPC_INVENTORY_N_TIME")
        return true;
    if (keyword != "M_AUTO")
        return false;
    // M_AUTO 0 stops; any other period (or none the reader would take)
    // starts. A period of zeros ("00") is 0 as well.
    const std::string_view period = first_word(rest).first;
    return !period.empty() && period.find_first_not_of('0') != std::string_view::npos;
}

void StreamWatch::sent(std::string_view frame) {
    const std::string_view number = number_field(frame);
    if (number.empty())
        return;
    std::string_view command = frame.substr(number.size() + 1);
    if (!command.empty() && command.back() == ';')
        command.remove_suffix(1);
    if (!starts_stream(command))
        return;
    if (waiting_.size() >= kMaxWaiting)
        waiting_.pop_front();
    waiting_.push_back({std::string(number), std::string(command)});
}

void StreamWatch::received(std::string_view line) {
    const std::string_view number = number_field(line);
    if (number.empty())
        return;
    const auto [word, rest] = first_word(line.substr(number.size()));
    if (word == "END") {
        if (running_ && number == running_number_) {
            running_.reset();
            running_number_.clear();
        }
        return;
    }
    if (word != "OK" && word != "ERROR")
        return;
    const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const Frame& f) { return f.number == number; });
    if (found == waiting_.end())
        return;
    if (word == "OK") {
        // A new stream ends the one before on the reader.
        running_number_ = found->number;
        running_ = std::move(found->command);
    }
    waiting_.erase(found);
}

void StreamWatch::received(std::u16string_view line) {
    // received() reads the number field, the spaces after it and the first
    // word: up to its end, or far enough to tell that it is longer than
    // the longest word looked for ("ERROR").
    std::size_t end = number_length(line);
    if (end == 0)
        return;
    while (end < line.size() && line[end] == u' ')
        ++end;
    const std::size_t word_limit = std::min(line.size(), end + 6);
    while (end < word_limit && line[end] != u' ' && line[end] != u';')
        ++end;
    std::string head(std::min(end + 1, line.size()), '?');
    for (std::size_t i = 0; i < head.size(); ++i)
        if (line[i] <= 0xFF)
            head[i] = static_cast<char>(line[i]);
    received(head);
}

void StreamWatch::reset() {
    waiting_.clear();
    running_number_.clear();
    running_.reset();
}

} // namespace tarvex
