#pragma once
// A command text as the link sends it: one byte per character.

#include <QString>
#include <string>

namespace tarvex {

struct CommandBytes {
    std::string bytes;   // the characters U+0000..U+00FF, one byte each
    char32_t refused = 0; // the first character above U+00FF, 0 when none
};

// The bytes of `text` and the first character that has none (a surrogate
// pair counts as the one character it encodes). Characters above U+00FF
// are left out of `bytes`; such a command is not to be sent.
CommandBytes command_bytes(const QString& text);

} // namespace tarvex
