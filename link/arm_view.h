#pragma once
// What the connection worker needs of the operator window, and nothing more.
//
// The worker runs on its own thread; every operation here is called from it.
// An implementation must make each call safe with respect to the window's
// thread, must never block waiting on the window's thread (the window may be
// waiting for the worker to end), and must apply the log and UID changes in
// the order the worker makes them.

#include <string>

namespace tarvex {

enum class Log { Send, Rec, Info };

class ArmView {
public:
    virtual ~ArmView() = default;

    // Run flag (caption colour of the connect button): true while it is red,
    // i.e. while a connection is wanted.
    virtual bool run_flag_red() const = 0;
    // Turns the run flag black: the port failed to open or went away.
    virtual void set_run_flag_black() = 0;

    // Send flag (caption colour of "Send string"): true while a command waits.
    virtual bool send_flag_red() const = 0;
    // Turns the send flag black: the waiting command has been taken.
    virtual void set_send_flag_black() = 0;

    // Current text of the command box.
    virtual std::u16string command_text() const = 0;
    // Current caption of the port selector, e.g. u"COM1".
    virtual std::u16string port_caption() const = 0;

    // The three logs: the sent frames, the received lines and the status log.
    virtual void clear_log(Log log) = 0;
    virtual void add_line(Log log, const std::u16string& line) = 0;

    // Replaces the text of the UID box.
    virtual void set_uid(const std::u16string& uid) = 0;

    // Why the port failed: the device path and the errno value, after a
    // failed open or when the device went away (EIO). The status log carries
    // the fixed "ARM Error" line; this is for the operator's tool tip.
    virtual void port_failed(const std::string& device, int error) = 0;

    // The port `device` is open and configured.
    virtual void port_opened(const std::string& device) { (void)device; }
    // The connection has ended: the port is closed (or never opened) and
    // the stop line is in the status log. The last call a worker makes.
    virtual void connection_ended() {}
};

} // namespace tarvex
