#pragma once
// The [inventory] group of the settings file, as both programs read it:
// the commands that start and stop an inventory (the journal window's
// "Start" and "Stop", tarvex-cli inventory without --start / --stop).

#include <QSettings>
#include <QString>

namespace tarvex {

// [inventory] start (default "M_AUTO 100") and stop (default "M_AUTO 0").
struct InventorySettings {
    QString start = QStringLiteral("M_AUTO 100");
    QString stop = QStringLiteral("M_AUTO 0");
};

// Reads the group from `settings`; a missing value, one that is not a
// text, or one that is blank, has its default. Leading and trailing blanks
// are not kept.
InventorySettings read_inventory_settings(QSettings& settings);

} // namespace tarvex
