#pragma once
// A scroll bar that keeps a picture of each look it has shown lately, and
// shows a look it has drawn before by copying its picture.
//
// For the received log's bar: while replies stream, the 20-row rule empties
// the log every 20 rows, so its slider comes back to the same few places
// again and again, ten frames a second. The style (Fusion) draws a scroll
// bar's groove and slider in gradients whose spans Qt's raster engine
// shares out to pooled threads, waking them for each paint; a copy of the
// same pixels costs a small part of that. The picture is what the style
// draws for the bar as it stands, so the bar looks as a plain one does; it
// is kept only for a style that paints every pixel of the bar (Fusion).
// While the mouse is over the bar or a button is down (looks that follow
// the mouse), it paints as a plain scroll bar does.

#include <QPixmap>
#include <QRect>
#include <QScrollBar>
#include <QStyle>
#include <cstddef>
#include <vector>

namespace tarvex {

class LookCachedScrollBar : public QScrollBar {
public:
    explicit LookCachedScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    // Pictures kept at most, the latest used first: more than the places a
    // log's slider takes between two emptyings of 20 rows.
    static constexpr std::size_t kLooks = 48;

    // How many times the style has drawn the bar since it was made: for a
    // new picture, or directly.
    int drawn() const { return drawn_; }
    // Whether pictures are kept: the style paints every pixel of the bar.
    bool keeps_looks() const { return keeps_looks_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // What the style's picture of the bar depends on.
    struct Look {
        QRect rect;
        int minimum = 0;
        int maximum = 0;
        int position = 0;
        int value = 0;
        int single_step = 0;
        int page_step = 0;
        bool upside_down = false;
        Qt::Orientation orientation = Qt::Vertical;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        QStyle::State state;
        qint64 palette = 0; // its cache key
        qreal ratio = 1;    // device pixels a pixel
        bool operator==(const Look&) const = default;
    };
    struct Picture {
        Look look;
        QPixmap pixmap;
    };

    void style_changed();

    std::vector<Picture> pictures_; // the latest used first
    bool keeps_looks_ = false;
    int drawn_ = 0;
};

} // namespace tarvex
