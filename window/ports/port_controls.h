#pragma once
// What the window adds beside its port button and connect button: the port
// button's context menu (choose the device of the shown COM name; reconnect
// when the device returns), the connection's state in words on the connect
// button's tool tip and accessible description, and the wait for a lost
// device to come back.
//
// TFormMain forwards its clicks and the worker's reports here; the buttons
// themselves, their captions and colours stay the window's.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "window/ports/connection_state.h"
#include "window/ports/device_dialog.h"
#include "window/ports/device_watch.h"

class QMenu;
class QToolButton;

namespace tarvex {

class PortControls : public QObject {
    Q_OBJECT
public:
    // `connect_click` does what a click on the connect button does;
    // `port_hint` refreshes the port button's tool tip after its device
    // changed; `journal_note` records a status message (without its time)
    // in the journal only: an automatic reconnection. Both buttons must outlive this object (make it their
    // window's child).
    PortControls(QToolButton* port_button, QToolButton* connect_button,
                 std::function<void()> connect_click, std::function<void()> port_hint,
                 std::function<void(const QString&)> journal_note = {},
                 QObject* parent = nullptr);

    // The operator's clicks on the connect button: a connection is wanted
    // on the port shown (ends any wait for a lost device), or the running
    // one is to stop.
    void connecting();
    void stopping();
    // The worker's reports, on the window's thread, in the worker's order.
    void opened(const QString& device);
    void failed(const QString& device, int error, const QString& holder = {});
    // Returns the reason of the failure the connection ended with, in
    // words, for a status line: "could not open COM1: <reason>" after a
    // failed open, "lost COM1: <reason>" (with " Reconnects when it
    // returns." while waiting) after a loss; empty otherwise (the
    // operator's stop, the end of a worker already replaced).
    QString ended();
    // True while the connect click under way is the reconnection after a
    // loss (the wait's, not the operator's).
    bool auto_connecting() const { return auto_connect_; }

    // The port button's context menu for the COM name it shows now; the
    // caller owns it.
    QMenu* make_menu(QWidget* parent);
    // Opens the device dialog for the COM name shown (without waiting for
    // it); OK stores the path as that name's [ports] entry.
    void choose_device();
    // The dialog while it is open, else null.
    DeviceDialog* dialog() const { return dialog_; }

    // [ports] reconnect: whether a lost device is waited for (default off).
    static bool reconnect_enabled();
    // Stores the setting. Turning it off ends a wait under way; turning it
    // on while a loss stands starts one, which connects at once when the
    // device is there already.
    void set_reconnect_enabled(bool on);

    const ConnectionState& state() const { return state_; }
    bool waiting() const { return watch_.waiting(); }

private:
    void device_returned(const QString& path);
    void store_device(const QString& port, const QString& path);
    void show_state();
    void note(const QString& message);

    QToolButton* port_button_;
    QToolButton* connect_button_;
    std::function<void()> connect_click_;
    std::function<void()> port_hint_;
    std::function<void(const QString&)> journal_note_;
    bool auto_connect_ = false; // the connect click under way is the wait's
    ConnectionState state_;
    DeviceWatch watch_;
    QPointer<DeviceDialog> dialog_;
};

// The device `port` opens under the current settings and adapters.
QString device_for_port(const QString& port);

} // namespace tarvex
