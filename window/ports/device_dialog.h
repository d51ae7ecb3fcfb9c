#pragma once
// The dialog behind the port button's "Choose device for COMn…": the serial
// ports that exist now, described as a person knows them (the stable name
// under /dev/serial/by-id, the USB maker and product, the serial number, the
// device node), kept current while it is open as adapters come and go, and
// a field for any path at all.

#include <QDialog>
#include <QFileSystemWatcher>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

class QDialogButtonBox;
class QLineEdit;
class QTreeWidget;

namespace tarvex {

struct SerialDevice {
    QString by_id; // the path under /dev/serial/by-id, or empty
    QString node;  // the device node, e.g. /dev/ttyUSB0
    QString maker;
    QString product;
    QString serial;

    // The path to store: the stable name when there is one.
    QString path() const { return by_id.isEmpty() ? node : by_id; }
};

// Lists the serial ports present now.
using SerialEnumeration = std::function<QList<SerialDevice>()>;

// The serial ports as Qt Serial Port finds them, each with its name under
// `by_id_dir` when it has one, stable names first. Returns an empty list on
// a machine without serial ports.
QList<SerialDevice> list_serial_devices(
    const QString& by_id_dir = QStringLiteral("/dev/serial/by-id"));

class DeviceDialog : public QDialog {
    Q_OBJECT
public:
    // For `port` (e.g. "COM2"), whose device is now `current`. The list comes
    // from `enumerate` and is read again whenever something in `folders`
    // (those of them that exist, looked for again on each change) changes.
    DeviceDialog(const QString& port, const QString& current,
                 SerialEnumeration enumerate = [] { return list_serial_devices(); },
                 QStringList folders = {QStringLiteral("/dev"), QStringLiteral("/dev/serial"),
                                        QStringLiteral("/dev/serial/by-id")},
                 QWidget* parent = nullptr);

    // The path in the field, trimmed. Empty means: no entry of its own, the
    // port follows the automatic order.
    QString chosen() const;
    // Reads the list again, keeping the selected device selected.
    void refresh();

    QTreeWidget* list() const { return list_; }
    QLineEdit* path_field() const { return path_; }

    // Columns of the list.
    enum Column { Name, Maker, Product, Serial, Node };

private:
    void watch_folders();
    void field_edited();

    SerialEnumeration enumerate_;
    QStringList folders_;
    QTreeWidget* list_ = nullptr;
    QLineEdit* path_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QFileSystemWatcher watcher_;
    QTimer settle_; // udev makes a burst of changes; one refresh after it
};

} // namespace tarvex
