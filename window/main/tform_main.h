#pragma once
// TFormMain: the program's one window. The title page, and the "ARM" page
// with the connection controls, the command box and the three logs; the
// command pages sit in PageControlSRV.

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/stream_watch.h"
#include "window/ports/arm_bridge.h"
#include "window/main/rec_row_estimate.h"
#include "link/connection_worker.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTextBlock;
class QTabWidget;
class QToolButton;

namespace tarvex {
class PortControls;
class Journal;
class TagPages;
}

class TFormMain : public QWidget, private tarvex::ArmTarget {
    Q_OBJECT
public:
    explicit TFormMain(QWidget* parent = nullptr);
    // Stops the connection worker, if any, and waits for it before the
    // controls go.
    ~TFormMain() override;

    // Connect (caption colour not red: turns it red and starts a worker) or
    // disconnect (red: turns it blue; the worker wakes and ends).
    void SpeedButtonARMClick(QObject* Sender);
    // Next port: Tag + 1, back to 1 after 10; caption "COM" + Tag.
    void SpeedButtonARMPortClick(QObject* Sender);
    // Queues the command box's text: the send flag turns red.
    void SpeedButtonARMSendClick(QObject* Sender);
    // Empties MemoARMRec once it shows more than 20 rows.
    void MemoARMRecChange(QObject* Sender);
    // Both clear MemoARMSend and MemoARMRec; the status log stays.
    void MemoARMRecDblClick(QObject* Sender);
    void MemoARMSendDblClick(QObject* Sender);
    // Puts SSTR into the command box and queues it.
    void SEND_STRING_COMA(const QString& SSTR);

    // What the operator's clicks would do to connect to COM<port>: selects
    // it on the port button (a port outside 1 to 10 leaves the button as it
    // stands), then clicks "ARM Connect".
    void connect_to(int port);

    QTabWidget* PageControlMain = nullptr;
    QWidget* TabSheetTitle = nullptr;
    QLabel* LabelTitle = nullptr;
    QLabel* LabelWWW = nullptr;
    QWidget* TabSheetARM = nullptr;
    QToolButton* SpeedButtonARMSend = nullptr;
    QComboBox* ComboBoxARMSend = nullptr;
    QPlainTextEdit* MemoARMSend = nullptr;
    QPlainTextEdit* MemoARMRec = nullptr;
    QPlainTextEdit* MemoARM_info = nullptr;
    QToolButton* SpeedButtonARMPort = nullptr;
    QToolButton* SpeedButtonARM = nullptr;
    QTabWidget* PageControlSRV = nullptr;

    tarvex::TagPages* pages() const { return pages_; }
    tarvex::ArmBridge& bridge() { return *bridge_; }
    // The record of this run: journal file, journal window, tags seen.
    tarvex::Journal& journal() { return *record_; }

    // Rows MemoARMRec shows, as its 20-row rule counts them.
    int rec_rows() const { return rec_rows_; }
    // Reply lines handed to MemoARMRec since start, including those its
    // 20-row rule has cleared away since.
    uint64_t rec_lines_total() const { return rec_lines_total_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_title_page();
    void build_arm_page();
    void set_accessibility();
    void paint_flags();
    void update_port_hint();
    void stop_worker();
    int count_rec_rows() const;
    // Appends reply lines to MemoARMRec, applying the 20-row rule to each
    // as if each changed the memo on its own.
    void add_rec_lines(const QStringList& lines);
    // Appends one line whose rows only its layout tells (`known` 0), or an
    // empty one, and applies the 20-row rule to it.
    void add_rec_line(const QString& line, int known);
    // Puts lines at the end of MemoARMRec in one edit; counts nothing.
    void put_rec_run(const QStringList& run);
    // Lays out a block of MemoARMRec; returns its rows and notes the row width.
    int rec_block_rows(const QTextBlock& block);

    // tarvex::ArmTarget
    void clear_log(tarvex::Log log) override;
    void add_lines(tarvex::Log log, const QStringList& lines,
                   std::span<const int64_t> arrived = {}) override;
    void set_uid(const QString& uid) override;
    void flags_changed() override;
    void port_failed(const QString& device, int error, const QString& holder) override;
    void connection_opened(const QString& device) override;
    void connection_ended() override;
    void batch_done() override;
    QPlainTextEdit* memo(tarvex::Log log) const;

    // Adds a status line of the window's own ("[time]" + message) after the
    // worker's; the journal takes it as it takes every status line.
    void add_status(const QString& message);
    // The command box shows `text` with the write-enable code masked; the
    // command the bridge holds stays as it is.
    void show_command(const QString& text);
    // The command the box's text stands for: ARM_WR_EN alone or with its
    // masked code sends the stored code.
    QString command_for_box(const QString& text) const;
    // What became of the stream that ran when the port was lost, told once
    // the automatic reconnection has opened it: started again when [inventory]
    // resume_after_reconnect is on, else said to be not resumed.
    void tell_stream_at_loss();

    std::unique_ptr<tarvex::ArmBridge> bridge_;
    std::unique_ptr<tarvex::TARMCOM> worker_;
    tarvex::TagPages* pages_ = nullptr;
    tarvex::PortControls* port_controls_ = nullptr; // port menu, state in words, reconnect
    std::unique_ptr<tarvex::Journal> record_;
    bool showing_command_ = false; // show_command is setting the box's text
    // The connection starting is an automatic reconnection: the sent and
    // received logs keep what they showed at the loss (a click clears them).
    bool keep_logs_ = false;
    tarvex::StreamWatch streams_;                 // of the current connection
    std::optional<std::string> stream_at_loss_;   // running when the port was lost
    std::optional<std::string> stream_to_tell_;   // for the reconnection under way
    int rec_rows_ = 0;
    uint64_t rec_lines_total_ = 0;
    bool rec_appending_ = false; // a batch keeps its own count
    std::unique_ptr<tarvex::RecRowEstimate> rec_estimate_;
    // Width of a row of MemoARMRec as its layout last used it; 0: unknown.
    qreal rec_row_width_ = 0;
    // The received log repaints at most once a frame, however fast replies
    // come; its text and row count are always current.
    void pace_rec_repaint();
    // Holds (true) or lets go (false) the repaints of MemoARMRec's text
    // area and scroll bar; letting go repaints both.
    void hold_rec_paint(bool hold);
    // Tells MemoARMRec of the lines added since the last frame (its size
    // and scroll bar; back to its end if it was there).
    void show_rec_lines();
    // MemoARMRec's scroll bar repaints at most every kRecBarMs while lines
    // stream: Fusion fills its groove and slider in spans that Qt's raster
    // engine shares out to pooled threads, waking them for each repaint.
    // Its range and value are always current; only the painting waits.
    void pace_rec_bar();
    QElapsedTimer rec_bar_painted_;
    QTimer rec_bar_repaint_;
    bool rec_size_stale_ = false;  // lines added that the memo's size leaves out
    bool rec_emptied_ = false;     // the 20-row rule emptied it since it last heard
    bool rec_follow_end_ = true;   // the memo was at its end when they came
    QElapsedTimer rec_painted_;
    QTimer rec_repaint_;
    // The UID box takes the first UID after a quiet spell at once, then at
    // most one every kUidMs while REC_ID replies stream: the latest, unless
    // the operator or the journal window changed the box meanwhile.
    void put_uid();
    QString uid_due_;
    bool uid_is_due_ = false;
    bool putting_uid_ = false;
    QElapsedTimer uid_put_;
    QTimer uid_pace_;
};

// The one main window, set at start-up. Nothing reads it: the worker reaches
// Edit_UID through the bridge, not through this global; it stays because the
// window's design names it as the program's reference to its main window.
extern TFormMain* FormMain;
