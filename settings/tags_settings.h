#pragma once
// The [tags] group of the settings file: how the journal window's "Tags"
// shows the field.

#include <QSettings>

namespace tarvex {

// [tags] stale_after: seconds without a read after which a tag is drawn
// dimmed (default 5; a number above 0, fractions allowed; anything else
// reads as 5).
struct TagsSettings {
    double stale_after_s = 5;
};

// Reads the group from `settings`; a missing or unusable value has its
// default.
TagsSettings read_tags_settings(QSettings& settings);

} // namespace tarvex
