#pragma once
// The program's one settings file: $XDG_CONFIG_HOME/tarvex/tarvex.conf
// (normally ~/.config/tarvex/tarvex.conf), an INI file readable by its owner
// only.
//
// The file is looked at before QSettings is let near it: opened without
// blocking (a FIFO or a device at the name cannot hold the program up) and
// taken only when it is a regular file.

#include <QSettings>
#include <QString>
#include <memory>
#include <string>

namespace tarvex {

// The settings file's path.
QString settings_path();

// Looks at the settings file without blocking. Returns an empty string when
// it is absent, or a regular file that reads whole and parses as INI; else
// "<path>: <reason>" (not a regular file, cannot be read, cannot be parsed).
std::string settings_problem();

// Opens the settings file (IniFormat, in the user's config folder). A
// missing or unreadable file reads as empty, so every value has its default.
// A name that is not a regular file (a FIFO, a device, a folder) is never
// opened: the settings read as empty and save_settings() returns false.
std::unique_ptr<QSettings> open_settings();

// Writes pending changes and makes the file readable and writable by its
// owner only. Returns false when the file could not be written.
bool save_settings(QSettings& settings);

} // namespace tarvex
