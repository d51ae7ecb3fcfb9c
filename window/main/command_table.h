#pragma once
// The controls of the two tag command pages as data: where each one sits,
// what kind it is, its caption or default text, its list items, and for a
// command button the text it sends. TagPages builds the pages and their
// click handlers from these rows alone, so a new command button is one row.

#include <vector>

namespace tarvex {

enum class TagPage { Type6B, Type6C };

enum class ControlKind {
    SpeedButton, // QToolButton
    PushButton,  // QPushButton
    ComboBox,    // editable QComboBox
    Edit,        // QLineEdit
};

// What a click on a command button sends: the keyword, then the current
// texts of the boxes named (read at the click, untrimmed), joined by single
// spaces. The keyword carries its own trailing separator exactly as the
// reader expects it ("SET_RF_KHZ " + box, "M_AUTO 0", "GET_CONTROL_UID ").
struct Command {
    const char* keyword = nullptr; // nullptr: the handler is not built from this row
    std::vector<const char*> boxes = {};
};

struct ControlRow {
    const char* name; // objectName
    TagPage page;
    ControlKind kind;
    int left, top, width, height;   // within the page
    const char* text;               // caption (buttons) or default text (boxes), UTF-8
    std::vector<const char*> items; // list items of a combo box
    const char* description;        // accessible name of a box; nullptr for buttons
    // Command buttons: the click handler's name and what it sends. A row
    // without a keyword names a handler defined elsewhere: by another row
    // (GET_TEMPERATURE on the 6C page runs the 6B one) or by TagPages
    // (ARM_WR_EN sends the write-enable code). nullptr: no action.
    const char* handler = nullptr;
    Command command = {};
};

struct HintRow {
    const char* name; // objectName of the control
    const char* text; // UTF-8
    bool shown;       // shown as a tool tip on hover
};

// Every control of both pages, 6B page first.
const std::vector<ControlRow>& tag_page_controls();

// The hints of the pages' controls; controls not listed have none.
const std::vector<HintRow>& tag_page_hints();

} // namespace tarvex
