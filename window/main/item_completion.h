#pragma once
// Typing into an editable combo box completes the text to the first list
// item that begins with what has been typed, case ignored, and the box then
// holds that item's own text ("a" in a box listing "AA" gives "AA", not
// "aA"), with the completed part selected so that typing on replaces it.
// Deleting never completes; a text that begins no item is kept as typed.

class QComboBox;

namespace tarvex {

// Sets this completion on `box` (editable), in place of Qt's completer.
void complete_to_items(QComboBox* box);

} // namespace tarvex
