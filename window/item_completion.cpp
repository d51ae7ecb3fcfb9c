#include "window/item_completion.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace tarvex {

namespace {

// Watches the keys typed into the box's line edit and completes after each
// edit that typed a printable character.
class ItemCompletion : public QObject {
public:
    explicit ItemCompletion(QComboBox* box) : QObject(box), box_(box) {
        QLineEdit* edit = box->lineEdit();
        // Keys reach the line edit directly or through the box.
        box->installEventFilter(this);
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) { complete(text); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const QString typed = static_cast<QKeyEvent*>(event)->text();
            typing_ = !typed.isEmpty() && typed.at(0).isPrint();
        }
        return false;
    }

private:
    void complete(const QString& text) {
        QLineEdit* edit = box_->lineEdit();
        if (!typing_ || text.isEmpty() || edit->cursorPosition() != text.size())
            return;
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
    bool typing_ = false; // the last key pressed types a printable character
};

} // namespace

void complete_to_items(QComboBox* box) {
    box->setCompleter(nullptr);
    new ItemCompletion(box);
}

} // namespace tarvex
