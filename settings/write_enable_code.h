#pragma once
// The reader's write-enable code as both programs keep it: [reader]
// write_enable_code in the settings file. The window changes it through its
// dialog; tarvex-cli sends it for ARM_WR_EN written without a code.

#include <QSettings>
#include <QString>

namespace tarvex {

// The code used when none (or a malformed one) is stored.
inline constexpr char kDefaultWriteEnableCode[] = "381";

// True when `code` is 1 to 16 ASCII letters or digits: it travels as one
// field of a command text, so it can hold no space, ';' or other separator.
bool is_valid_write_enable_code(const QString& code);

// Returns the stored code, or kDefaultWriteEnableCode when the key is
// missing or its value is not a valid code.
QString read_write_enable_code(QSettings& settings);

// Stores `code` and writes the settings file (owner-only). Returns true when
// the code is valid and the file was written; false otherwise, and then an
// invalid code is not stored at all.
bool store_write_enable_code(QSettings& settings, const QString& code);

} // namespace tarvex
