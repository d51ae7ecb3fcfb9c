#pragma once
// The write-enable code: the one setting of the program. BitBtnARM_WR_EN
// sends it to the reader to allow writes; it is kept in the settings file
// (settings/write_enable_code.h) and changed through WriteEnableCodeDialog.

#include <QDialog>
#include <QString>

#include "settings/write_enable_code.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

namespace tarvex {

// Shows the current code in a password field (with a box to show it in the
// clear) and stores a new one on OK. The dialog closes only when the code
// was stored; then it emits codeStored with the new code.
class WriteEnableCodeDialog : public QDialog {
    Q_OBJECT
public:
    WriteEnableCodeDialog(const QString& current_code, QWidget* parent = nullptr);

    QLineEdit* code_box() const { return code_; }

signals:
    void codeStored(const QString& code);

private:
    void store_and_close();

    QLineEdit* code_ = nullptr;
    QCheckBox* show_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* ok_ = nullptr;
};

} // namespace tarvex
