#include "window/main/rec_row_estimate.h"

#include <QFontMetricsF>
#include <algorithm>
#include <limits>

namespace tarvex {

namespace {

// Characters laid out one glyph each, left to right, without shaping
// rules that could widen them: printable Latin, Greek and Cyrillic, but not
// the soft hyphen (it shows only at a break) and not combining marks.
bool simple(char16_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD)
        return false;
    if (c >= 0x300 && c < 0x370) // combining diacritical marks
        return false;
    if (c >= 0x483 && c < 0x48A) // Cyrillic combining marks
        return false;
    return c < 0x500;
}

// A character that shows as a glyph of its own (not a space, control,
// format or combining character): each takes some width of its row.
bool visible_glyph(QChar c) {
    switch (c.category()) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Other_PrivateUse:
        return false;
    default:
        return true;
    }
}

// Shaping (kerning, ligatures) moves glyphs by a fraction of their advance;
// these margins make "certainly" hold against it.
constexpr qreal kFitMargin = 1.05;   // the line's width may grow by 5 %...
constexpr qreal kFitSlack = 2.0;     // ...and 2 pixels
constexpr qreal kLowerBound = 0.5;   // and a glyph keeps at least half its advance

} // namespace

RecRowEstimate::RecRowEstimate(const QFont& font) : font_(font) {
    advance_.fill(-1.0f);
    const QFontMetricsF metrics(font_);
    qreal narrowest = metrics.horizontalAdvance(QLatin1Char('!'));
    for (char16_t c = 0x21; c < 0x7F; ++c)
        narrowest = std::min(narrowest, advance(c));
    narrowest_ = narrowest;
}

qreal RecRowEstimate::advance(char16_t c) const {
    float& a = advance_[c];
    if (a < 0)
        a = static_cast<float>(QFontMetricsF(font_).horizontalAdvance(QChar(c)));
    return a;
}

int RecRowEstimate::rows(QStringView line, qreal row_width, qreal wide_row_width) const {
    // Each row holds at most its width of glyphs (spaces may hang past it):
    // a line that needs more than this is too long however it goes on, so
    // the rest of it is not looked at.
    const qreal too_many = wide_row_width > 0 ? (kTooMany - 1) * wide_row_width
                                              : std::numeric_limits<qreal>::infinity();
    qreal width = 0; // of the simple characters, as laid out one by one
    qreal at_least = 0; // that no shaping can take away
    bool all_simple = true;
    for (const QChar ch : line) {
        const char16_t c = ch.unicode();
        if (simple(c)) {
            const qreal a = advance(c);
            width += a;
            if (c != u' ' && c != 0xA0)
                at_least += a * kLowerBound;
        } else {
            all_simple = false;
            if (visible_glyph(ch))
                at_least += narrowest_ * kLowerBound;
        }
        if (at_least > too_many)
            return kTooMany;
    }
    if (all_simple && row_width > 0 && width * kFitMargin + kFitSlack <= row_width)
        return 1;
    return 0;
}

} // namespace tarvex
