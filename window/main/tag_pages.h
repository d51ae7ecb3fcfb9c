#pragma once
// The two command pages under the "ARM" page: 18000-6B and 18000-6C, built
// from the rows of window/main/command_table.cpp. Every command button builds one
// command text from its keyword and the current texts of its parameter boxes
// and hands it to the send function (TFormMain::SEND_STRING_COMA).

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

class QLineEdit;
class QTabWidget;
class QWidget;

namespace tarvex {

struct Command;
class WriteEnableCodeDialog;

class TagPages : public QObject {
    Q_OBJECT
public:
    using Send = std::function<void(const QString& command)>;

    // Builds TabSheet_180006B (active) and TabSheet180006c into
    // PageControlSRV. `send` is called with each command text. The
    // write-enable code is read from the settings file here.
    TagPages(QTabWidget* PageControlSRV, Send send, QObject* parent = nullptr);

    // The UID box: a parameter of the UID commands and where a REC_ID reply
    // lands.
    QLineEdit* Edit_UID() const { return Edit_UID_; }

    // The write-enable code BitBtnARM_WR_EN sends.
    QString write_enable_code() const { return write_enable_code_; }

    // Opens the dialog that shows and changes the write-enable code (window
    // modal, not blocking) and returns it; it deletes itself when closed.
    // Reached from BitBtnARM_WR_EN's context menu.
    WriteEnableCodeDialog* edit_write_enable_code();

    // Runs the click handler named `handler` (the handler's name in the
    // command table, e.g. "sb_RD_SNGL_UIDClick"), as a click on `Sender`
    // does. Returns false, doing nothing, when no handler has that name.
    bool run_handler(const QString& handler, QObject* Sender);

    // The one handler not built from its row: sends "ARM_WR_EN ", the
    // write-enable code and a space.
    void BitBtnARM_WR_ENClick(QObject* Sender);

private:
    // Sends the command's keyword followed by the current texts of its boxes,
    // joined by single spaces.
    void send_command(const Command& command);
    // The current text of the named parameter box, untouched.
    QString box_text(const char* name) const;

    using Handler = std::function<void(QObject* Sender)>;

    QHash<QString, QWidget*> controls_; // by objectName
    QHash<QString, Handler> handlers_;  // by the handler's name
    QLineEdit* Edit_UID_ = nullptr;
    QString write_enable_code_;
    Send send_;
};

} // namespace tarvex
