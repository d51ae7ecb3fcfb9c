/*
 * Compares the trimmed, lower-cased text with four accepted words; a missing key gives an empty
 * text, which matches none and so reads as off.
 */
#include "settings/inventory_resume.h"

namespace tarvex {

bool read_resume_after_reconnect(QSettings& settings) {
    const QString text = settings.value(QStringLiteral("inventory/resume_after_reconnect"))
                             .toString()
                             .trimmed()
                             .toLower();
    return text == QLatin1String("true") || text == QLatin1String("1") ||
           text == QLatin1String("yes") || text == QLatin1String("on");
}

} // namespace tarvex
