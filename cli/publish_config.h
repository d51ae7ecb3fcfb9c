#pragma once
// What tarvex-cli publish needs to reach its broker, from the command line
// over the settings file's [mqtt] group over the defaults, checked whole
// before the port opens. Qt-free.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli_options.h"
#include "settings/mqtt_settings.h"

namespace tarvex::cli {

inline constexpr uint64_t kDefaultSpoolMessages = 1000000;
inline constexpr uint64_t kDefaultSpoolBytes = 256ull << 20;

// The MQTT version to speak (--mqtt-version): 5 where the broker offers
// it, else 3.1.1; or either alone.
enum class MqttVersion { Offered, V5, V3_1_1 };

struct PublishConfig {
    std::string server_uri;  // as the MQTT library takes it: tcp://host:port or ssl://host:port
    std::string broker;      // as given (mqtt://host:port), for messages
    bool tls = false;
    std::string client_id;
    std::string prefix = "tarvex";
    std::string host;
    std::string port_name;   // the port's last path component (ttyUSB0, COM3)
    int qos = 1;
    MqttVersion mqtt_version = MqttVersion::Offered;
    std::string user;        // empty: none
    std::string password;    // from the file or TARVEX_MQTT_PASSWORD
    std::string cafile;
    std::string cert;
    std::string key;
    uint64_t spool_max_messages = kDefaultSpoolMessages;
    uint64_t spool_max_bytes = kDefaultSpoolBytes;
    std::string state_dir;   // the spool is state_dir/publish/client_id
    std::string lines_topic;  // PREFIX/HOST/PORT/lines
    std::string status_topic; // PREFIX/HOST/PORT/status
};

// What the configuration takes from the machine and the environment.
struct PublishEnvironment {
    std::string machine_id;                  // /etc/machine-id's text; empty when unreadable
    std::string host_name;                   // gethostname()
    std::optional<std::string> password;     // TARVEX_MQTT_PASSWORD
    std::optional<std::string> state_home;   // XDG_STATE_HOME
    std::optional<std::string> home;         // HOME
};

// The port's name in topics and the default client id: the last component
// of a device path ("/dev/ttyUSB0" -> "ttyUSB0"), COMn as it is.
std::string port_name_of(const std::string& port);

// The default client id: "tarvex-" + 12 hex digits of a hash of the machine
// id (never the id itself) + "-" + the port's name. Clones of one image get
// a machine id each; they may share a host name.
std::string default_client_id(const std::string& machine_id, const std::string& port_name);

// Resolves and checks every value (the password file is read here). Returns
// the configuration, or nothing with `error` set to what is wrong.
std::optional<PublishConfig> resolve_publish(const CliOptions& options, const MqttSettings& settings,
                                             const PublishEnvironment& env, std::string& error);

// The machine's environment for resolve_publish.
PublishEnvironment publish_environment();

} // namespace tarvex::cli
