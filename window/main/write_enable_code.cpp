/*
 * Builds a small form around one line edit and saves its text to the settings file. Each change of
 * the text sets the OK button anew through is_valid_write_enable_code, so accepting leads to
 * store_and_close with a text that passed that check. There the write comes first, and the signal
 * and the closing follow only if it succeeded.
 */
#include "window/main/write_enable_code.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSettings>
#include <QVBoxLayout>

#include "settings/settings_file.h"

namespace tarvex {

namespace {
// Needs no anchors: the validator matches the pattern against the whole text.
const QRegularExpression& code_pattern() {
    static const QRegularExpression pattern(QStringLiteral("[A-Za-z0-9]{1,16}"));
    return pattern;
}
} // namespace

WriteEnableCodeDialog::WriteEnableCodeDialog(const QString& current_code, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("WriteEnableCodeDialog"));
    setWindowTitle(QStringLiteral("Write-enable code"));

    code_ = new QLineEdit(current_code, this);
    code_->setObjectName(QStringLiteral("EditWriteEnableCode"));
    code_->setEchoMode(QLineEdit::Password);
    // Limits typing only: a text set by the program is not checked, and an empty one is still
    // allowed as a step on the way. The OK button therefore has its own check.
    code_->setValidator(new QRegularExpressionValidator(code_pattern(), code_));
    code_->setAccessibleName(QStringLiteral("Write-enable code"));
    code_->setAccessibleDescription(QStringLiteral("Sent by ARM_WR_EN; 1 to 16 letters or digits"));

    show_ = new QCheckBox(QStringLiteral("Show"), this);
    show_->setObjectName(QStringLiteral("CheckBoxShowWriteEnableCode"));
    connect(show_, &QCheckBox::toggled, this,
            [this](bool on) { code_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });

    note_ = new QLabel(QStringLiteral("Sent by ARM_WR_EN. 1 to 16 letters or digits."), this);
    note_->setObjectName(QStringLiteral("LabelWriteEnableCodeNote"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &WriteEnableCodeDialog::store_and_close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(code_, &QLineEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(is_valid_write_enable_code(text)); });
    // The initial text was set before textChanged was connected, so the button's first state is
    // set by hand.
    ok_->setEnabled(is_valid_write_enable_code(current_code));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Code:"), code_);
    form->addRow(QString(), show_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note_);
    layout->addWidget(buttons);
}

void WriteEnableCodeDialog::store_and_close() {
    const QString code = code_->text();
    const auto settings = open_settings();
    // On failure the dialog stays open with the typed code, to try again or cancel.
    if (!store_write_enable_code(*settings, code)) {
        note_->setText(
            QStringLiteral("The code could not be saved to %1.").arg(settings_path()));
        return;
    }
    // Emitted before accept(), so directly connected slots have the code before the dialog
    // finishes.
    emit codeStored(code);
    accept();
}

} // namespace tarvex
