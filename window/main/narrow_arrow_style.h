#pragma once
// For a combo box too narrow for its text beside the style's drop-down
// arrow: the same style with a narrower arrow, so that the edit field gains
// the width and the box keeps its size.

#include <QString>

class QComboBox;

namespace tarvex {

// Narrowest arrow that still shows its mark, in pixels.
inline constexpr int kNarrowArrowWidth = 10;

// Gives `box` (editable, already at its size and font) the narrow arrow when
// the edit field the current style leaves cannot show `text` whole. Returns
// true when it did.
bool narrow_arrow_if_needed(QComboBox* box, const QString& text);

} // namespace tarvex
