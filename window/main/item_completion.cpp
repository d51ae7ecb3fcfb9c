#include "window/main/item_completion.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace tarvex {

namespace {

// Watches the keys typed into the box and completes the text changed by a
// key that types a printable character.
class ItemCompletion : public QObject {
public:
    explicit ItemCompletion(QComboBox* box) : QObject(box), box_(box) {
        QLineEdit* edit = box->lineEdit();
        // Keys reach the line edit directly or through the box.
        box->installEventFilter(this);
        edit->installEventFilter(this);
        // On textChanged rather than textEdited: the line edit announces an
        // edit before the change, and a completion made then would be
        // followed by the change's own, older text.
        connect(edit, &QLineEdit::textChanged, this,
                [this](const QString& text) { complete(text); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const QString typed = static_cast<QKeyEvent*>(event)->text();
            typing_ = !typed.isEmpty() && typed.at(0).isPrint();
        } else if (event->type() == QEvent::KeyRelease) {
            typing_ = false;
        }
        return false;
    }

private:
    void complete(const QString& text) {
        QLineEdit* edit = box_->lineEdit();
        if (!typing_ || text.isEmpty() || edit->cursorPosition() != text.size())
            return;
        typing_ = false; // one completion per key
        for (int i = 0; i < box_->count(); ++i) {
            const QString item = box_->itemText(i);
            if (item.startsWith(text, Qt::CaseInsensitive)) {
                if (item != text) {
                    edit->setText(item);
                    edit->setSelection(text.size(), item.size() - text.size());
                }
                return;
            }
        }
    }

    QComboBox* box_;
    bool typing_ = false; // a key that types a printable character is being handled
};

} // namespace

void complete_to_items(QComboBox* box) {
    box->setCompleter(nullptr);
    new ItemCompletion(box);
}

} // namespace tarvex
