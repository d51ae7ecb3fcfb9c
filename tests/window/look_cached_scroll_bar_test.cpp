// The received log's scroll bar keeps a picture of each look it showed
// lately: it looks as a plain scroll bar does, and draws a look it has
// shown before only once.

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <memory>

#include "window/main/look_cached_scroll_bar.h"

using tarvex::LookCachedScrollBar;

namespace {

// The log's bar: 116 pixels high.
constexpr int kLength = 116;

void set_up(QScrollBar& bar, int maximum, int value, int page, bool enabled) {
    bar.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    bar.resize(bar.orientation() == Qt::Vertical ? QSize(bar.sizeHint().width(), kLength)
                                                 : QSize(kLength, bar.sizeHint().height()));
    bar.setRange(0, maximum);
    bar.setPageStep(page);
    bar.setValue(value);
    bar.setEnabled(enabled);
}

// The bar's own pixels, on a colour no style paints: a pixel the bar left
// alone would show it.
QImage pixels(QScrollBar& bar) {
    QImage image(bar.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace

class LookCachedScrollBarTest : public QObject {
    Q_OBJECT
private slots:
    void looksAsAPlainScrollBarDoes_data() {
        QTest::addColumn<Qt::Orientation>("orientation");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("no range: no slider") << Qt::Vertical << 0 << 0 << 7 << true;
        QTest::newRow("at the end") << Qt::Vertical << 13 << 13 << 7 << true;
        QTest::newRow("at the start") << Qt::Vertical << 13 << 0 << 7 << true;
        QTest::newRow("in the middle") << Qt::Vertical << 13 << 6 << 7 << true;
        QTest::newRow("one row past the page") << Qt::Vertical << 1 << 1 << 7 << true;
        QTest::newRow("disabled") << Qt::Vertical << 13 << 13 << 7 << false;
        QTest::newRow("horizontal") << Qt::Horizontal << 13 << 6 << 7 << true;
    }
    void looksAsAPlainScrollBarDoes() {
        QFETCH(Qt::Orientation, orientation);
        QFETCH(int, maximum);
        QFETCH(int, value);
        QFETCH(int, page);
        QFETCH(bool, enabled);
        QScrollBar plain(orientation);
        set_up(plain, maximum, value, page, enabled);
        LookCachedScrollBar kept(orientation);
        set_up(kept, maximum, value, page, enabled);
        QVERIFY(kept.keeps_looks());
        const QImage expected = pixels(plain);
        QCOMPARE(pixels(kept), expected); // a new picture
        QCOMPARE(kept.drawn(), 1);
        QCOMPARE(pixels(kept), expected); // the picture kept
        QCOMPARE(kept.drawn(), 1);
    }

    // A stream's slider: back and forth between three places.
    void aLookShownBeforeIsCopiedNotDrawn() {
        LookCachedScrollBar bar(Qt::Vertical);
        set_up(bar, 13, 13, 7, true);
        for (int round = 0; round < 4; ++round)
            for (int maximum : {13, 5, 0}) {
                bar.setRange(0, maximum);
                bar.setValue(maximum);
                pixels(bar);
            }
        QCOMPARE(bar.drawn(), 3);
    }

    void theLookUsedLeastLatelyGoesFirst() {
        LookCachedScrollBar bar(Qt::Vertical);
        set_up(bar, 1000, 0, 7, true);
        const int looks = static_cast<int>(LookCachedScrollBar::kLooks);
        for (int value = 0; value <= looks; ++value) { // one look more than kept
            bar.setValue(value);
            pixels(bar);
        }
        QCOMPARE(bar.drawn(), looks + 1);
        bar.setValue(looks); // kept
        pixels(bar);
        QCOMPARE(bar.drawn(), looks + 1);
        bar.setValue(0); // the oldest, gone
        pixels(bar);
        QCOMPARE(bar.drawn(), looks + 2);
    }

    void anotherStyleIsPaintedAsAPlainBar() {
        LookCachedScrollBar bar(Qt::Vertical);
        set_up(bar, 13, 13, 7, true);
        bar.setStyle(QStyleFactory::create(QStringLiteral("Windows")));
        QVERIFY(!bar.keeps_looks());
        pixels(bar);
        pixels(bar);
        QCOMPARE(bar.drawn(), 2);
    }
};

QTEST_MAIN(LookCachedScrollBarTest)
#include "look_cached_scroll_bar_test.moc"
