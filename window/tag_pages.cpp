#include "tag_pages.h"

#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>

namespace tarvex {

// First cut: the two pages and the UID box only; the buttons follow.
TagPages::TagPages(QTabWidget* PageControlSRV, Send send, QObject* parent)
    : QObject(parent), send_(std::move(send)) {
    auto* page6b = new QWidget;
    page6b->setObjectName(QStringLiteral("TabSheet_180006B"));
    auto* page6c = new QWidget;
    page6c->setObjectName(QStringLiteral("TabSheet180006c"));
    PageControlSRV->addTab(page6b, QStringLiteral("18000-6B"));
    PageControlSRV->addTab(page6c, QStringLiteral("18000-6C"));
    PageControlSRV->setCurrentWidget(page6b);
    Edit_UID_ = new QLineEdit(QStringLiteral("E0 04 00 00 C2 65 6D 01"), page6b);
    Edit_UID_->setObjectName(QStringLiteral("Edit_UID"));
    Edit_UID_->setGeometry(127, 58, 137, 21);
}

} // namespace tarvex
