#pragma once
// The write-enable code: the one setting of the program. BitBtnARM_WR_EN
// sends it to the reader to allow writes; it is kept in the settings file
// under [reader] write_enable_code and changed through WriteEnableCodeDialog.

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

namespace tarvex {

// The code used when none (or a malformed one) is stored.
inline constexpr char kDefaultWriteEnableCode[] = "381";

// True when `code` is 1 to 16 ASCII letters or digits: it travels as one
// field of a command text, so it can hold no space, ';' or other separator.
bool is_valid_write_enable_code(const QString& code);

// Returns the stored code, or kDefaultWriteEnableCode when the key is
// missing or its value is not a valid code.
QString read_write_enable_code(QSettings& settings);

// Stores `code` and writes the settings file (owner-only). Returns true when
// the code is valid and the file was written; false otherwise, and then an
// invalid code is not stored at all.
bool store_write_enable_code(QSettings& settings, const QString& code);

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
