/*
 * Turns a command typed as UTF-8 into the single bytes that go on the line, or says why it cannot
 * go. command_text decodes and narrows the text; command_to_send runs it first, then searches the
 * resulting bytes for one that may not be sent. Failures come back in the result, so a caller must
 * look at the problem before using the bytes, which may hold only the part decoded so far.
 */
#include "cli/command_text.h"

#include <cinttypes>
#include <cstdio>

#include "link/frame_writer.h"
#include "link/secret_mask.h"

namespace tarvex::cli {

CommandText command_text(std::string_view utf8) {
    CommandText r;
    r.bytes.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t c = 0;
        std::size_t n = 0;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 4;
        }
        // A stray continuation byte such as 0x80 fits no lead pattern and leaves n at 0. The
        // length test keeps a sequence cut off by the end of the text from being read past it.
        bool ok = n != 0 && i + n <= utf8.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto cont = static_cast<unsigned char>(utf8[i + k]);
            ok = (cont & 0xC0) == 0x80;
            c = (c << 6) | (cont & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8 either.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // kLeast is indexed by sequence length: 0xC1 0x81 decodes to 0x41, below the 0x80 that two
        // bytes must reach, and is refused.
        if (!ok || c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            r.problem = "not UTF-8 text";
            return r;
        }
        if (c > 0xFF) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04" PRIX32, static_cast<uint32_t>(c));
            r.problem = std::string(name) + " has no byte on the line";
            return r;
        }
        r.bytes += static_cast<char>(c);
        i += n;
    }
    // Measured after decoding: U+00E9 is two bytes of input but counts once.
    if (r.bytes.size() > kMaxCommandLength)
        r.problem = "longer than " + std::to_string(kMaxCommandLength) + " characters (" +
                    std::to_string(r.bytes.size()) + ")";
    return r;
}

CommandText command_to_send(std::string_view utf8) {
    CommandText r = command_text(utf8);
    if (!r.problem.empty())
        return r;
    if (const std::size_t at = unsendable_at(r.bytes); at != std::string_view::npos) {
        const auto b = static_cast<unsigned char>(r.bytes[at]);
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(b));
        r.problem = std::string(name) + (b == ';' ? " (\";\") would end the frame there"
                                                   : " (a control character) is never sent");
    }
    return r;
}

std::string shown_command(std::string_view bytes) {
    return mask_secrets(bytes);
}

} // namespace tarvex::cli
