#pragma once
// The [mqtt] group of the settings file: how tarvex-cli publish reaches its
// broker when the command line does not say (the service's defaults).

#include <QSettings>
#include <optional>
#include <string>

namespace tarvex {

// Each value as the file gives it; unset when missing, blank or not a
// single text (a list). Checked where it is used, as its option is.
struct MqttSettings {
    std::optional<std::string> broker;
    std::optional<std::string> client_id;
    std::optional<std::string> prefix;
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> password_file;
    std::optional<std::string> cafile;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::string> qos;
    std::optional<std::string> mqtt_version;
    std::optional<std::string> spool_max_messages;
    std::optional<std::string> spool_max_bytes;
};

// Reads the group from `settings` (leading and trailing blanks not kept).
MqttSettings read_mqtt_settings(QSettings& settings);

} // namespace tarvex
