#pragma once
// tarvex-cli ports: COM1 to COM10 as the window maps them, each with its
// device, what chose it, whether it exists, its stable name and the USB
// adapter behind it.

#include <QString>
#include <string>
#include <vector>

#include "settings/port_map.h"

namespace tarvex::cli {

struct PortRow {
    std::string port;    // "COM1"
    std::string device;  // what the port opens; empty when none
    std::string from;    // "setting", "by-id" or "ttyS"
    int by_id_index = 0; // from by-id: its place in the order, from 1
    bool exists = false; // the device is there (a link leads somewhere)
    std::string node;    // the device node behind links; empty when absent
    std::string by_id;   // its name under the by-id folder; empty when none
    std::string maker;
    std::string product;
    std::string serial;
};

// The ten rows of `map`. The USB details come from sysfs under `sys_root`.
std::vector<PortRow> port_rows(const PortMap& map, const QString& sys_root = QStringLiteral("/sys"));

// The rows as a table with a heading, one port a line, "-" where nothing is
// known, control bytes escaped as in plain output.
std::string ports_text(const std::vector<PortRow>& rows);

// The rows as JSON Lines, one object each: port, device, from, (by_id_index),
// exists, node, by_id, maker, product, serial (null where nothing is known).
std::string ports_json(const std::vector<PortRow>& rows);

} // namespace tarvex::cli
