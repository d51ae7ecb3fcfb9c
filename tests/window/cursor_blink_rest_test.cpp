// The text cursor rests after a spell without input and blinks again at the
// next key or mouse input, in the fields that have a blinking cursor.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStyleHints>
#include <QTest>
#include <memory>

#include "window/main/cursor_blink_rest.h"

using tarvex::CursorBlinkRest;

namespace {

// Short times, so that the spell and the blinking are seen within a second.
constexpr int kFlashMs = 100; // a blink every 50 ms
constexpr int kSpellMs = 300;
constexpr int kPatienceMs = 5000; // for a loaded machine; the wait ends once it rests

// Counts the timer events that reach a widget or its children (the text
// control that blinks its cursor is a child of the field).
class TimerCount : public QObject {
public:
    explicit TimerCount(QWidget* field) : field_(field) { qApp->installEventFilter(this); }
    int over(int ms) {
        count_ = 0;
        QTest::qWait(ms);
        return count_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer) {
            for (QObject* o = watched; o; o = o->parent())
                if (o == field_) {
                    ++count_;
                    break;
                }
        }
        return false;
    }

private:
    QWidget* field_;
    int count_ = 0;
};

std::unique_ptr<QWidget> make_field(const QString& kind) {
    if (kind == "line edit")
        return std::make_unique<QLineEdit>(QStringLiteral("ARM"));
    return std::make_unique<QPlainTextEdit>(QStringLiteral("ARM"));
}

} // namespace

class CursorBlinkRestTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QApplication::setCursorFlashTime(kFlashMs); }
    void cursorRestsAfterTheSpellAndBlinksAgainOnInput_data();
    void cursorRestsAfterTheSpellAndBlinksAgainOnInput();
    void inputWithinTheSpellKeepsTheCursorBlinking();
    void endingTheRestBringsTheFlashTimeBack();
    void aPlatformThatDoesNotBlinkIsLeftAlone();
};

void CursorBlinkRestTest::cursorRestsAfterTheSpellAndBlinksAgainOnInput_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("input");
    for (const char* field : {"line edit", "plain text edit"})
        for (const char* input : {"key", "mouse click", "wheel"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(field, input)))
                << QString(field) << QString(input);
}

void CursorBlinkRestTest::cursorRestsAfterTheSpellAndBlinksAgainOnInput() {
    QFETCH(QString, field);
    QFETCH(QString, input);
    const std::unique_ptr<QWidget> w = make_field(field);
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->setFocus();
    TimerCount timers(w.get());
    CursorBlinkRest rest(qApp, kSpellMs);

    QVERIFY(!rest.resting());
    QVERIFY(timers.over(kFlashMs) > 0); // blinking
    QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), kPatienceMs);
    QCOMPARE(QApplication::cursorFlashTime(), 0);
    QCOMPARE(timers.over(2 * kFlashMs), 0); // no blink timer left in the field

    if (input == "key") {
        QTest::keyClick(w.get(), Qt::Key_End);
    } else if (input == "mouse click") {
        auto* area = qobject_cast<QAbstractScrollArea*>(w.get());
        QTest::mouseClick(area ? area->viewport() : w.get(), Qt::LeftButton);
    } else {
        QWheelEvent wheel(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), {}, {0, -120},
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w.get(), &wheel);
    }
    QVERIFY(!rest.resting());
    QCOMPARE(QApplication::cursorFlashTime(), kFlashMs);
    QVERIFY(timers.over(kFlashMs) > 0); // blinking again
    QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), kPatienceMs); // and rests again
}

void CursorBlinkRestTest::inputWithinTheSpellKeepsTheCursorBlinking() {
    QLineEdit field;
    field.show();
    CursorBlinkRest rest(qApp, kSpellMs);
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 3 * kSpellMs) {
        QTest::keyClick(&field, Qt::Key_Left);
        QElapsedTimer since_key;
        since_key.start();
        QTest::qWait(kSpellMs / 3);
        // Only a wait stretched past the spell (a loaded machine) may rest.
        QVERIFY(!rest.resting() || since_key.elapsed() >= kSpellMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), kPatienceMs);
}

void CursorBlinkRestTest::endingTheRestBringsTheFlashTimeBack() {
    {
        CursorBlinkRest rest(qApp, kSpellMs);
        QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), kPatienceMs);
    }
    QCOMPARE(QApplication::cursorFlashTime(), kFlashMs);
}

void CursorBlinkRestTest::aPlatformThatDoesNotBlinkIsLeftAlone() {
    QApplication::setCursorFlashTime(0);
    CursorBlinkRest rest(qApp, kSpellMs);
    QLineEdit field;
    field.show();
    QTest::keyClick(&field, Qt::Key_Left);
    QCOMPARE(QApplication::cursorFlashTime(), 0);
    QTest::qWait(2 * kSpellMs);
    QVERIFY(!rest.resting());
    QTest::keyClick(&field, Qt::Key_Left);
    QCOMPARE(QApplication::cursorFlashTime(), 0);
}

QTEST_MAIN(CursorBlinkRestTest)
#include "cursor_blink_rest_test.moc"
