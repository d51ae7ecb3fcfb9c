#pragma once
// The controls of the two tag command pages as data: where each one sits,
// what kind it is, its caption or default text, its list items and its hint.
// TagPages builds the pages from these rows; the command texts themselves
// are built by TagPages' click handlers.

#include <vector>

namespace tarvex {

enum class TagPage { Type6B, Type6C };

enum class ControlKind {
    SpeedButton, // QToolButton
    PushButton,  // QPushButton
    ComboBox,    // editable QComboBox
    Edit,        // QLineEdit
};

struct ControlRow {
    const char* name; // objectName
    TagPage page;
    ControlKind kind;
    int left, top, width, height;   // within the page
    const char* text;               // caption (buttons) or default text (boxes), UTF-8
    std::vector<const char*> items; // list items of a combo box
    const char* description;        // accessible name of a box; nullptr for buttons
};

struct HintRow {
    const char* name; // objectName of the control
    const char* text; // UTF-8
    bool shown;       // shown as a tool tip on hover
};

// Every control of both pages, 6B page first, in tab order.
const std::vector<ControlRow>& tag_page_controls();

// The hints of the pages' controls; controls not listed have none.
const std::vector<HintRow>& tag_page_hints();

} // namespace tarvex
