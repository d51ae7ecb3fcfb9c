/*
 * Starts from the defaults in InventorySettings and replaces each command only when the settings
 * hold a usable text for it.
 */
#include "settings/inventory_settings.h"

namespace tarvex {

namespace {

void read_command(QSettings& settings, const QString& key, QString& command) {
    const QVariant value = settings.value(key);
    // QSettings returns an INI value with an unquoted comma as a string list, which is not taken
    // as a command.
    if (value.typeId() != QMetaType::QString)
        return; // missing, or a list: the default
    const QString text = value.toString().trimmed();
    if (!text.isEmpty())
        command = text;
}

} // namespace

InventorySettings read_inventory_settings(QSettings& settings) {
    InventorySettings s;
    read_command(settings, QStringLiteral("inventory/start"), s.start);
    read_command(settings, QStringLiteral("inventory/stop"), s.stop);
    return s;
}

} // namespace tarvex
