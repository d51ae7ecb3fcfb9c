#pragma once
// The two command pages under the "ARM" page: 18000-6B and 18000-6C.
// Every command button builds one command text from its keyword and the
// current texts of its parameter boxes and hands it to the send function
// (TFormMain::SEND_STRING_COMA).

#include <QObject>
#include <QString>
#include <functional>

class QLineEdit;
class QTabWidget;

namespace tarvex {

class TagPages : public QObject {
    Q_OBJECT
public:
    using Send = std::function<void(const QString& command)>;

    // Builds TabSheet_180006B (active) and TabSheet180006c into
    // PageControlSRV. `send` is called with each command text.
    TagPages(QTabWidget* PageControlSRV, Send send, QObject* parent = nullptr);

    // The UID box: a parameter of the UID commands and where a REC_ID reply
    // lands.
    QLineEdit* Edit_UID() const { return Edit_UID_; }

private:
    QLineEdit* Edit_UID_ = nullptr;
    Send send_;
};

} // namespace tarvex
