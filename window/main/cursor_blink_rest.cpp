#include "window/main/cursor_blink_rest.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace tarvex {

namespace {

bool is_input(QEvent::Type type) {
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        return true;
    default:
        return false;
    }
}

void set_flash_time(int ms) {
    QGuiApplication::styleHints()->setCursorFlashTime(ms);
}

} // namespace

CursorBlinkRest::CursorBlinkRest(QCoreApplication* app, int spell_ms)
    : flash_ms_(QGuiApplication::styleHints()->cursorFlashTime()), spell_ms_(spell_ms) {
    if (flash_ms_ <= 0)
        return;
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &CursorBlinkRest::check);
    app->installEventFilter(this);
    since_input_.start();
    timer_.start(spell_ms_);
}

CursorBlinkRest::~CursorBlinkRest() {
    if (resting_)
        set_flash_time(flash_ms_);
}

bool CursorBlinkRest::eventFilter(QObject* watched, QEvent* event) {
    if (is_input(event->type())) {
        // An input event passes here once per widget it propagates to; the
        // clock's restart is all that repeats.
        since_input_.start();
        if (resting_) {
            resting_ = false;
            set_flash_time(flash_ms_);
            timer_.start(spell_ms_);
        }
    }
    return QObject::eventFilter(watched, event);
}

// The timer is not restarted on every input: it wakes once a spell and
// waits out what is left of the spell since the last input.
void CursorBlinkRest::check() {
    const qint64 quiet = since_input_.elapsed();
    if (quiet < spell_ms_) {
        timer_.start(static_cast<int>(spell_ms_ - quiet));
        return;
    }
    resting_ = true;
    set_flash_time(0);
}

} // namespace tarvex
