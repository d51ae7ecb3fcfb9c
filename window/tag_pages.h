#pragma once
// The two command pages under the "ARM" page: 18000-6B and 18000-6C.
// Every command button builds one command text from its keyword and the
// current texts of its parameter boxes and hands it to the send function
// (TFormMain::SEND_STRING_COMA).

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <initializer_list>

class QLineEdit;
class QTabWidget;
class QWidget;

namespace tarvex {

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

    // Click handlers of the 18000-6B page. Each builds its command text from
    // the box texts at the moment of the call and sends it.
    void sbGET_SNGL_UIDClick(QObject* Sender);
    void sb_RD_SNGL_UIDClick(QObject* Sender);
    void sbRD_SNGL_UIDClick(QObject* Sender);
    void sbWR8_SNGL_UIDClick(QObject* Sender);
    void sbRD_CURRENT_UIDClick(QObject* Sender);
    void sbWR_CURRENT_UIDClick(QObject* Sender);
    void sbLOAD_CONTROL_UIDClick(QObject* Sender);
    void sbGET_CONTROL_UIDClick(QObject* Sender);
    void sbCOLLISION_ARBITRClick(QObject* Sender);
    void sbAUTO_ONClick(QObject* Sender);
    void sbAUTO_OFFClick(QObject* Sender);
    // Also the handler of SpeedButtonGET_TEMPERATURE_6C.
    void SpeedButtonGET_TEMPERATURE_6BClick(QObject* Sender);
    void SpeedButtonVorn_SetMode6BClick(QObject* Sender);
    void SpeedButtonPOWER_ONClick(QObject* Sender);

    // Click handlers of the 18000-6C page.
    void BitBtnEPC_INIT_LABELClick(QObject* Sender);
    void BitBtn_TROV_WR_DATA_EPCClick(QObject* Sender);
    void BitBtn_TROV_WR_DATA_USERClick(QObject* Sender);
    void BitBtn_TROV_RD_DATA_EPCClick(QObject* Sender);
    void BitBtnTROV_RD_DATA_USERClick(QObject* Sender);
    void BitBtnVorn_QUERY_ACKClick(QObject* Sender);
    void BitBtnTROV_CURR_WR_DATA_EPCClick(QObject* Sender);
    void BitBtnTROV_CURR_WR_DATA_USERClick(QObject* Sender);
    void BitBtnTROV_CURR_RD_DATA_EPCClick(QObject* Sender);
    void BitBtnTROV_CURR_RD_DATA_USERClick(QObject* Sender);
    void BitBtnEPC_INVENTORY_TIMEClick(QObject* Sender);
    void BitBtnEPC_INVENTORY_N_TIMEClick(QObject* Sender);
    void BitBtnTROV_INVENTORY_STOPClick(QObject* Sender);
    void BitBtnSET_RF_LINEClick(QObject* Sender);
    void BitBtn_Vorn_POWER_ONClick(QObject* Sender);
    void BitBtn_Vorn_POWER_OFFClick(QObject* Sender);
    void BitBtnSET_RF_KHZClick(QObject* Sender);
    void BitBtnVorn_SET_ATT_OUTClick(QObject* Sender);
    void BitBtnWG_MODEClick(QObject* Sender);
    void BitBtnARM_GET_DEF_STRUCTClick(QObject* Sender);
    void BitBtnARM_WR_ENClick(QObject* Sender);
    void SpeedButton_Vorn_SetModeGen2Click(QObject* Sender);

private:
    // Sends `keyword` followed by the current texts of the named boxes,
    // joined by single spaces. The keyword carries its own trailing
    // separator, as the command tables quote it.
    void send_command(const char* keyword, std::initializer_list<const char*> boxes);
    // The current text of the named parameter box, untouched.
    QString box_text(const char* name) const;

    QHash<QString, QWidget*> controls_; // by objectName
    QLineEdit* Edit_UID_ = nullptr;
    QString write_enable_code_;
    Send send_;
};

} // namespace tarvex
