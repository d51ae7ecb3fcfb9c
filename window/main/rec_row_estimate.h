#pragma once
// How many rows a reply line takes in the received log, settled from the
// font's advances alone where that is certain, so that the common short
// reply and the endless one need no text layout.

#include <QFont>
#include <QStringView>
#include <array>

namespace tarvex {

class RecRowEstimate {
public:
    // Rows no fewer than this are "more than the log keeps".
    static constexpr int kTooMany = 21;

    explicit RecRowEstimate(const QFont& font);

    // 1 when `line` (not empty) certainly fits on one row `row_width`
    // pixels wide with room to spare (only for characters of simple
    // scripts, none of them a control, format or combining character);
    // kTooMany when it certainly wraps onto kTooMany rows or more at
    // `wide_row_width` or any narrower row; 0 when the advances do not
    // settle it and the line must be laid out. A row_width of 0 or less
    // never gives 1.
    int rows(QStringView line, qreal row_width, qreal wide_row_width) const;

private:
    // Advance of a character of the table's range (to U+04FF); computed on
    // first use, -1 until then.
    qreal advance(char16_t c) const;

    QFont font_;
    mutable std::array<float, 0x500> advance_;
    qreal narrowest_ = 0; // narrowest printable ASCII character but the space
};

} // namespace tarvex
