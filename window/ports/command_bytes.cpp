/*
 * Walks the text once by UTF-16 unit, so a character above U+FFFF takes two steps.
 */
#include "window/ports/command_bytes.h"

namespace tarvex {

CommandBytes command_bytes(const QString& text) {
    CommandBytes out;
    out.bytes.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c <= 0xFF) {
            out.bytes += static_cast<char>(c);
            continue;
        }
        // Also skips the low half of a pair just reported: D83D DE00 sets 0x1F600, then DE00 ends
        // here.
        if (out.refused != 0)
            continue;
        out.refused = c;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            out.refused = QChar::surrogateToUcs4(c, text[i + 1].unicode());
    }
    return out;
}

} // namespace tarvex
