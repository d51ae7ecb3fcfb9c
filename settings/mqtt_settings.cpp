/*
 * Copies the group's values into optionals as plain text, through one helper that leaves a member
 * unset unless it finds a non-blank string. Numbers such as `qos` are not parsed here, so a
 * malformed one passes through unchanged to the caller.
 */
#include "settings/mqtt_settings.h"

namespace tarvex {

namespace {

void read_text(QSettings& settings, const char* key, std::optional<std::string>& value) {
    const QVariant v = settings.value(QStringLiteral("mqtt/") + QLatin1String(key));
    // The type is tested before toString(), which would turn a missing value or a list of several
    // into an empty text.
    if (v.typeId() != QMetaType::QString)
        return; // missing, or a list
    const QString text = v.toString().trimmed();
    if (!text.isEmpty())
        value = text.toStdString();
}

} // namespace

MqttSettings read_mqtt_settings(QSettings& settings) {
    MqttSettings s;
    read_text(settings, "broker", s.broker);
    read_text(settings, "client_id", s.client_id);
    read_text(settings, "prefix", s.prefix);
    read_text(settings, "host", s.host);
    read_text(settings, "user", s.user);
    read_text(settings, "password_file", s.password_file);
    read_text(settings, "cafile", s.cafile);
    read_text(settings, "cert", s.cert);
    read_text(settings, "key", s.key);
    read_text(settings, "qos", s.qos);
    read_text(settings, "mqtt_version", s.mqtt_version);
    read_text(settings, "spool_max_messages", s.spool_max_messages);
    read_text(settings, "spool_max_bytes", s.spool_max_bytes);
    return s;
}

} // namespace tarvex
