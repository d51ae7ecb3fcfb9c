#pragma once
// The text cursor rests after a spell without input, as desktops have it: a
// blinking cursor repaints its field twice a second for as long as the
// program runs, which is most of what an idle, connected window costs. After
// the spell the cursor stays shown without blinking; the next key or mouse
// input brings the blinking back.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QCoreApplication;

namespace tarvex {

class CursorBlinkRest : public QObject {
    Q_OBJECT
public:
    // The desktops' own spell (GTK's gtk-cursor-blink-timeout).
    static constexpr int kSpellMs = 10000;

    // Watches every key and mouse event `app` delivers from now on. The
    // cursor flash time in force now is the one brought back on input; when
    // it is 0 (the platform does not blink) this object does nothing.
    // `spell_ms` is the time without input after which the cursor rests.
    explicit CursorBlinkRest(QCoreApplication* app, int spell_ms = kSpellMs);
    // Brings back the flash time if the cursor rests.
    ~CursorBlinkRest() override;
    CursorBlinkRest(const CursorBlinkRest&) = delete;
    CursorBlinkRest& operator=(const CursorBlinkRest&) = delete;

    // True while the cursor rests (flash time 0, set by this object).
    bool resting() const { return resting_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check();

    int flash_ms_;          // the flash time to bring back
    int spell_ms_;
    QElapsedTimer since_input_;
    QTimer timer_;          // runs only while the cursor blinks
    bool resting_ = false;
};

} // namespace tarvex
