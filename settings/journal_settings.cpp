/*
 * Starts from the defaults in JournalSettings and overrides them with what can be read; an
 * unrecognised or empty `enabled` leaves the journal on.
 */
#include "settings/journal_settings.h"

namespace tarvex {

JournalSettings read_journal_settings(QSettings& settings) {
    JournalSettings s;
    const QVariant enabled = settings.value(QStringLiteral("journal/enabled"));
    if (enabled.isValid()) {
        const QString text = enabled.toString().trimmed().toLower();
        s.enabled = !(text == QLatin1String("false") || text == QLatin1String("0") ||
                      text == QLatin1String("no") || text == QLatin1String("off"));
    }
    bool ok = false;
    const int keep = settings.value(QStringLiteral("journal/keep_days")).toString().toInt(&ok);
    // toInt() clears `ok` for empty, non-numeric or out-of-range text, so a missing key also ends
    // here with the default kept.
    if (ok && keep >= 0)
        s.keep_days = keep;
    return s;
}

} // namespace tarvex
