/*
 * Checks the code against one pattern both when storing and when reading, so a malformed value put
 * into the file by hand reads as the default.
 */
#include "settings/write_enable_code.h"

#include <QRegularExpression>

#include "settings/settings_file.h"

namespace tarvex {

namespace {
const QString kKey = QStringLiteral("reader/write_enable_code");
} // namespace

bool is_valid_write_enable_code(const QString& code) {
    // \z, unlike $, does not match before a final newline, so "381\n" is refused.
    static const QRegularExpression whole(QStringLiteral("\\A[A-Za-z0-9]{1,16}\\z"));
    return whole.match(code).hasMatch();
}

QString read_write_enable_code(QSettings& settings) {
    const QString code = settings.value(kKey).toString();
    return is_valid_write_enable_code(code) ? code : QString::fromLatin1(kDefaultWriteEnableCode);
}

bool store_write_enable_code(QSettings& settings, const QString& code) {
    if (!is_valid_write_enable_code(code))
        return false;
    settings.setValue(kKey, code);
    return save_settings(settings);
}

} // namespace tarvex
