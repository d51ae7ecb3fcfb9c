/*
 * Ties the port button's menu, the connection state in words and the wait for a lost device
 * together. Clicks and worker reports go into state_, and show_state() then copies its text to the
 * connect button. When ended() reports a loss and the setting allows it, watch_ waits for the
 * device; its return runs the window's own connect click with auto_connect_ set, so that
 * connecting() can tell it from the operator's. Settings are opened afresh for each read or write,
 * so a choice made in the menu or dialog counts from the next use.
 */
#include "window/ports/port_controls.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QSettings>
#include <QToolButton>

#include "settings/port_map.h"
#include "settings/settings_file.h"

namespace tarvex {

namespace {
// Shares the [ports] group with the COM entries; store_device() removes only keys that equal the
// port's name, so this one stays.
const QString kReconnectKey = QStringLiteral("ports/reconnect");
} // namespace

QString device_for_port(const QString& port) {
    const std::unique_ptr<QSettings> settings = open_settings();
    return PortMap::load(*settings).device(port);
}

PortControls::PortControls(QToolButton* port_button, QToolButton* connect_button,
                           std::function<void()> connect_click, std::function<void()> port_hint,
                           std::function<void(const QString&)> journal_note, QObject* parent)
    : QObject(parent), port_button_(port_button), connect_button_(connect_button),
      connect_click_(std::move(connect_click)), port_hint_(std::move(port_hint)),
      journal_note_(std::move(journal_note)) {
    port_button_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(port_button_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = make_menu(port_button_);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(port_button_->mapToGlobal(at));
    });
    connect(&watch_, &DeviceWatch::returned, this, &PortControls::device_returned);
    // Gives the connect button its text before anything has happened.
    show_state();
}

// Any wait ends here, whoever asked for the connection. The flag is set only while
// device_returned() runs the connect click, so a call from within that click counts as a
// reconnection and keeps the earlier loss in the text.
void PortControls::connecting() {
    watch_.cancel();
    const QString port = port_button_->text();
    if (auto_connect_)
        state_.reconnecting(port, device_for_port(port));
    else
        state_.connecting(port, device_for_port(port));
    show_state();
}

void PortControls::stopping() {
    watch_.cancel();
    state_.stopping();
    show_state();
}

void PortControls::opened(const QString& device) {
    state_.opened(device);
    show_state();
}

void PortControls::failed(const QString& device, int error, const QString& holder) {
    state_.failed(device, error, holder);
    show_state();
}

QString PortControls::ended() {
    // Read before state_.ended(), which takes the report in and may move the phase on.
    const bool failed_open = state_.phase() == ConnectionState::Phase::OpenFailed;
    const bool lost = state_.ended();
    if (lost && reconnect_enabled() && !state_.device().isEmpty()) {
        // The watch never reports back from inside this call, so the waiting flag set next cannot
        // overwrite the outcome of a return. It is set before text() is read, so the status line
        // mentions the wait.
        watch_.wait_for(state_.device());
        state_.set_waiting(true);
    }
    show_state();
    return failed_open || lost ? state_.text() : QString();
}

void PortControls::note(const QString& message) {
    if (journal_note_)
        journal_note_(message);
}

// The watch has already ended its wait when this runs. If the button meanwhile shows COM2, mapped
// to another device, the return of COM1's device only updates the text and connects nothing.
void PortControls::device_returned(const QString& path) {
    state_.set_waiting(false);
    // Only the device the port button would open again: the operator may
    // have moved to another port or device meanwhile.
    if (QDir::cleanPath(device_for_port(port_button_->text())) != QDir::cleanPath(path)) {
        show_state();
        return;
    }
    // Noted before the click, so the journal has the reason ahead of whatever the connection
    // attempt reports.
    note(QStringLiteral("reconnecting %1 (%2) after a loss at %3")
             .arg(port_button_->text(), path, state_.lost_at().toString(QStringLiteral("HH:mm:ss"))));
    auto_connect_ = true;
    connect_click_();
    auto_connect_ = false;
}

QMenu* PortControls::make_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    const QString port = port_button_->text();
    menu->addAction(QStringLiteral("Choose device for %1…").arg(port), this,
                    &PortControls::choose_device);
    QAction* reconnect = menu->addAction(QStringLiteral("Reconnect when the device returns"));
    reconnect->setCheckable(true);
    // Set before toggled is connected; otherwise merely opening the menu would store the setting
    // again and could start a wait.
    reconnect->setChecked(reconnect_enabled());
    connect(reconnect, &QAction::toggled, this, &PortControls::set_reconnect_enabled);
    return menu;
}

void PortControls::choose_device() {
    // dialog_ is a QPointer and turns null once the closed dialog has deleted itself, so a second
    // request brings the open one forward.
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    // Kept for the whole life of the dialog: OK stores the path under this name even if the button
    // shows another by then.
    const QString port = port_button_->text();
    auto* dialog = new DeviceDialog(port, device_for_port(port), [] { return list_serial_devices(); },
                                    {QStringLiteral("/dev"), QStringLiteral("/dev/serial"),
                                     QStringLiteral("/dev/serial/by-id")},
                                    port_button_->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this,
            [this, dialog, port] { store_device(port, dialog->chosen()); });
    dialog_ = dialog;
    dialog->open();
}

// Clears every spelling of the name before writing one: with COM2 as the port, both "com2" and
// "COM2" go. An empty path writes nothing back, which leaves the port to the automatic choice.
void PortControls::store_device(const QString& port, const QString& path) {
    const std::unique_ptr<QSettings> settings = open_settings();
    settings->beginGroup(QStringLiteral("ports"));
    for (const QString& key : settings->childKeys())
        if (key.trimmed().compare(port, Qt::CaseInsensitive) == 0)
            settings->remove(key); // com1 and COM1 are one port
    if (!path.isEmpty())
        settings->setValue(port, path);
    settings->endGroup();
    save_settings(*settings);
    port_hint_();
}

bool PortControls::reconnect_enabled() {
    return open_settings()->value(kReconnectKey, false).toBool();
}

void PortControls::set_reconnect_enabled(bool on) {
    const std::unique_ptr<QSettings> settings = open_settings();
    settings->setValue(kReconnectKey, on);
    save_settings(*settings);
    // With neither case true, such as turning it on while connected, only the stored value
    // changes.
    if (!on && watch_.waiting()) {
        watch_.cancel();
        state_.set_waiting(false);
    } else if (on && !watch_.waiting() && state_.phase() == ConnectionState::Phase::Lost) {
        // Turned on after the loss: it still counts, and a device already
        // back is taken at once.
        watch_.wait_for(state_.device(), DeviceWatch::Since::Gone);
        state_.set_waiting(true);
    }
    show_state();
}

// ConnectionState sends no signal, so each method that changes it has to call this afterwards.
void PortControls::show_state() {
    const QString text = state_.text();
    connect_button_->setToolTip(text);
    connect_button_->setAccessibleDescription(text);
}

} // namespace tarvex
