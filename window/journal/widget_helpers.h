#pragma once
// Small helpers the journal window's pages share for their widgets.

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QString>
#include <QTableView>
#include <QWidget>

namespace tarvex {

// Names `w` and says what it is, for a screen reader.
inline void describe(QWidget* w, const QString& name, const QString& description) {
    w->setAccessibleName(name);
    w->setAccessibleDescription(description);
}

// Shows `text` in `note` and says it to a screen reader too.
inline void set_note(QLabel* note, const QString& text) {
    note->setText(text);
    note->setAccessibleDescription(text);
}

// Gives `view` the model `model`; the selection model it had goes with the
// old one.
inline void set_view_model(QTableView* view, QAbstractItemModel* model) {
    if (view->model() == model)
        return;
    QItemSelectionModel* old = view->selectionModel();
    view->setModel(model);
    delete old;
}

} // namespace tarvex
