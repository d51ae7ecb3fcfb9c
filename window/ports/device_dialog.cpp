/*
 * Builds and runs a dialog in which a serial device is picked from a live list or typed as a path.
 * The path field holds the answer: choosing a row only copies that row's path into it, and
 * chosen() reads nothing else. Changes in the watched folders restart a short timer, and when it
 * runs out the list is read again and folders that have appeared are watched too. Reading the list
 * again never alters the field, so typed text survives adapters coming and going.
 */
#include "window/ports/device_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace tarvex {

namespace {

// Each folder change restarts the timer: changes at 0, 100 and 200 ms give a single refresh at 350
// ms.
constexpr int kSettleMs = 150;

// ttyS2 before ttyS10: shorter names of the same kind first.
bool node_before(const QString& a, const QString& b) {
    // Plain string order would put /dev/ttyS10 before /dev/ttyS2, as '1' sorts before '2'. Length
    // also decides between kinds: /dev/ttyS10 (11 characters) comes before /dev/ttyUSB0 (12).
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

} // namespace

QList<SerialDevice> list_serial_devices(const QString& by_id_dir) {
    // Each node's stable name, if it has one.
    QHash<QString, QString> by_id;
    const QDir dir(by_id_dir);
    // The names here are links to device nodes, which QDir leaves out unless System is asked for.
    // Sorting by name settles which link is kept when two lead to the same node: the first.
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::Name)) {
        const QString link = dir.absoluteFilePath(name);
        // Empty for a link that leads nowhere; such a link is skipped.
        const QString node = QFileInfo(link).canonicalFilePath();
        if (!node.isEmpty() && !by_id.contains(node))
            by_id.insert(node, link);
    }

    QList<SerialDevice> out;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
        SerialDevice d;
        d.node = port.systemLocation();
        // Both sides are resolved to canonical paths, so the lookup matches however the port's
        // location is spelled. A node without a link gets an empty by_id.
        d.by_id = by_id.value(QFileInfo(d.node).canonicalFilePath());
        d.maker = port.manufacturer();
        d.product = port.description();
        d.serial = port.serialNumber();
        out << d;
    }
    // Devices with a stable name come first, ordered by that name; the others follow in node
    // order.
    std::sort(out.begin(), out.end(), [](const SerialDevice& a, const SerialDevice& b) {
        if (a.by_id.isEmpty() != b.by_id.isEmpty())
            return !a.by_id.isEmpty();
        if (!a.by_id.isEmpty())
            return a.by_id < b.by_id;
        return node_before(a.node, b.node);
    });
    return out;
}

DeviceDialog::DeviceDialog(const QString& port, const QString& current,
                           SerialEnumeration enumerate, QStringList folders, QWidget* parent)
    : QDialog(parent), enumerate_(std::move(enumerate)), folders_(std::move(folders)) {
    setObjectName(QStringLiteral("DeviceDialog"));
    setWindowTitle(QStringLiteral("Device for %1").arg(port));

    auto* intro = new QLabel(
        QStringLiteral("The serial ports on this computer; the list follows adapters as they "
                       "are plugged in or pulled. Pick one, or type any path below."),
        this);
    intro->setWordWrap(true);

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("DeviceList"));
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Maker"),
                            QStringLiteral("Product"), QStringLiteral("Serial number"),
                            QStringLiteral("Device")});
    list_->setAccessibleName(QStringLiteral("Serial ports"));
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);

    auto* path_label = new QLabel(QStringLiteral("&Path for %1:").arg(port), this);
    path_ = new QLineEdit(current, this);
    path_->setObjectName(QStringLiteral("DevicePath"));
    path_->setPlaceholderText(QStringLiteral("empty: the automatic choice"));
    path_->setToolTip(QStringLiteral(
        "An absolute path such as /dev/ttyUSB0. Empty: the n-th adapter under "
        "/dev/serial/by-id, else /dev/ttyS(n-1)."));
    path_label->setBuddy(path_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(list_);
    layout->addWidget(path_label);
    layout->addWidget(path_);
    layout->addWidget(buttons_);
    resize(640, 320);

    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The item is null when no row is current; the field then stays as it is.
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item)
            path_->setText(item->data(Name, Qt::UserRole).toString());
    });
    // Double click or Enter on a row counts as OK, but only while OK itself would be allowed.
    connect(list_, &QTreeWidget::itemActivated, this, [this] {
        if (buttons_->button(QDialogButtonBox::Ok)->isEnabled())
            accept();
    });
    connect(path_, &QLineEdit::textChanged, this, [this] { field_edited(); });

    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, [this] {
        refresh();
        watch_folders(); // /dev/serial/by-id comes with the first adapter
    });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this,
            [this] { settle_.start(kSettleMs); });
    // Watching starts before the first listing, so an adapter arriving between the two still
    // causes a refresh.
    watch_folders();
    refresh();
    // The field got its first text before textChanged was connected, so OK is set here once by
    // hand.
    field_edited();
}

QString DeviceDialog::chosen() const {
    return path_->text().trimmed();
}

void DeviceDialog::refresh() {
    const QString selected = chosen();
    // Selecting a row below would otherwise rewrite the field: a typed /dev/ttyUSB0 would turn
    // into its by-id path.
    const QSignalBlocker quiet(list_); // the field keeps what was typed
    list_->clear();
    for (const SerialDevice& d : enumerate_()) {
        const QString name = QFileInfo(d.by_id.isEmpty() ? d.node : d.by_id).fileName();
        auto* item = new QTreeWidgetItem(list_, {name, d.maker, d.product, d.serial, d.node});
        item->setData(Name, Qt::UserRole, d.path());
        item->setToolTip(Name, d.path());
        // A device given by its node is found too, even when its row stands for the by-id path.
        if (d.path() == selected || d.node == selected)
            list_->setCurrentItem(item);
    }
}

// Can be called again at will: folders already watched or not there are passed over.
// QFileSystemWatcher drops a folder that is deleted, so one that returns is added anew.
void DeviceDialog::watch_folders() {
    const QStringList watched = watcher_.directories();
    for (const QString& folder : folders_)
        if (!watched.contains(folder) && QFileInfo(folder).isDir())
            watcher_.addPath(folder);
}

void DeviceDialog::field_edited() {
    const QString path = chosen();
    // The port map takes absolute paths only; empty removes the entry.
    buttons_->button(QDialogButtonBox::Ok)
        ->setEnabled(path.isEmpty() || path.startsWith(QLatin1Char('/')));
}

} // namespace tarvex
