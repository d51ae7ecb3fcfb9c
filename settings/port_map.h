#pragma once
// Which device a port name such as COM1 opens.
//
// An entry in the settings' [ports] group (COM1=/dev/ttyUSB0) always wins.
// Otherwise COM1, COM2, ... go in order to the stable names under
// /dev/serial/by-id (sorted by name), and the numbers left over go to
// /dev/ttyS(n-1): with one USB adapter plugged in, COM1 is the adapter and
// COM2 is /dev/ttyS1.

#include <QHash>
#include <QString>
#include <QStringList>

#include "link/connection_worker.h"

class QSettings;

namespace tarvex {

// The device a port name opens and what chose it.
struct PortChoice {
    enum class From { None, Setting, ById, Ttys };
    QString device; // empty for From::None
    From from = From::None;
    int by_id_index = 0; // From::ById: 1 for the first name in order
};

class PortMap {
public:
    // Reads the [ports] group of `settings` and lists `by_id_dir`. An entry
    // whose value is not an absolute path is ignored. A missing directory
    // lists as empty.
    static PortMap load(QSettings& settings,
                        const QString& by_id_dir = QStringLiteral("/dev/serial/by-id"));

    // The device path for `port` (case ignored). Returns an empty string for
    // a name that has no [ports] entry and is not COM followed by a number
    // from 1 up.
    QString device(const QString& port) const;
    // The same device with what chose it: the [ports] entry, the n-th name
    // under the by-id folder, or /dev/ttyS(n-1); From::None as device() is
    // empty.
    PortChoice choice(const QString& port) const;

    // The by-id names, absolute and sorted.
    const QStringList& by_id() const { return by_id_; }

    // A resolver for the connection worker holding a copy of this map, safe
    // to call on any thread.
    PortResolver resolver() const;

private:
    QHash<QString, QString> entries_; // upper-case port name -> device
    QStringList by_id_;               // absolute paths, sorted
};

// A sentence for the operator on why `device` could not be opened or was
// lost, from the errno value `error` (EACCES names the dialout group) or
// kSettingsNotTaken (the port would not take 115200 8N2). For EBUSY,
// `holder` names the process seen holding the device ("PID 4242 (cat)"):
// "<device> is busy: held by PID 4242 (cat)."
QString open_failure_reason(const QString& device, int error, const QString& holder = {});

} // namespace tarvex
