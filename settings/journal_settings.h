#pragma once
// The [journal] group of the settings file, as both programs read it.

#include <QSettings>

namespace tarvex {

// [journal] enabled (default true; false, 0, no and off turn it off) and
// keep_days (default 30; 0 keeps every file; anything else not a whole
// number >= 0 reads as 30).
struct JournalSettings {
    bool enabled = true;
    int keep_days = 30;
};

// Reads the group from `settings`; a missing or unreadable value has its
// default.
JournalSettings read_journal_settings(QSettings& settings);

} // namespace tarvex
