/*
 * Takes the stored text as a number only when it passes the checks; otherwise the struct's default
 * stays.
 */
#include "settings/tags_settings.h"

#include <cmath>

namespace tarvex {

TagsSettings read_tags_settings(QSettings& settings) {
    TagsSettings s;
    bool ok = false;
    const double stale =
        settings.value(QStringLiteral("tags/stale_after")).toString().trimmed().toDouble(&ok);
    if (ok && std::isfinite(stale) && stale > 0)
        s.stale_after_s = stale;
    return s;
}

} // namespace tarvex
