#pragma once
// The program's one settings file: $XDG_CONFIG_HOME/tarvex/tarvex.conf
// (normally ~/.config/tarvex/tarvex.conf), an INI file readable by its owner
// only.

#include <QSettings>
#include <memory>

namespace tarvex {

// Opens the settings file (IniFormat, in the user's config folder). A
// missing or unreadable file reads as empty, so every value has its default.
std::unique_ptr<QSettings> open_settings();

// Writes pending changes and makes the file readable and writable by its
// owner only. Returns false when the file could not be written.
bool save_settings(QSettings& settings);

} // namespace tarvex
