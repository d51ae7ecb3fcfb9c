/*
 * Paints a scroll bar from a short list of pixmaps, each stored with the option values it was
 * drawn from. A paint either goes straight to QScrollBar or builds such a key, finds or draws the
 * matching pixmap, and copies it from the front of the list. A style change empties the list and
 * decides anew whether it is used.
 */
#include "window/main/look_cached_scroll_bar.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QStyleOptionSlider>
#include <algorithm>
#include <utility>

namespace tarvex {

LookCachedScrollBar::LookCachedScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {
    // keeps_looks_ starts false, so without this call the bar would paint plainly until a
    // StyleChange event came.
    style_changed();
}

void LookCachedScrollBar::style_changed() {
    // Look does not record the style, so pictures drawn by the old one would still match.
    pictures_.clear();
    keeps_looks_ = style()->name() == QLatin1String("fusion");
}

void LookCachedScrollBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::StyleChange)
        style_changed();
    QScrollBar::changeEvent(event);
}

void LookCachedScrollBar::paintEvent(QPaintEvent* event) {
    // Hovered, pressed or dragged, the bar shows which part the mouse is
    // on; only the bar itself knows that.
    if (!keeps_looks_ || underMouse() || isSliderDown() ||
        QGuiApplication::mouseButtons() != Qt::NoButton) {
        ++drawn_;
        QScrollBar::paintEvent(event);
        return;
    }
    // As QScrollBar::paintEvent sets it up with no part hovered or pressed.
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    // Whatever else comes to affect the drawing must join this key, or an outdated picture would
    // be shown.
    const Look look{option.rect,
                    option.minimum,
                    option.maximum,
                    option.sliderPosition,
                    option.sliderValue,
                    option.singleStep,
                    option.pageStep,
                    option.upsideDown,
                    option.orientation,
                    option.direction,
                    option.state,
                    option.palette.cacheKey(),
                    devicePixelRatio()};
    auto found = std::find_if(pictures_.begin(), pictures_.end(),
                              [&](const Picture& p) { return p.look == look; });
    if (found == pictures_.end()) {
        // A 16 by 116 bar at ratio 2 gets 32 by 232 device pixels, still painted in 16 by 116
        // coordinates.
        Picture picture{look, QPixmap(option.rect.size() * look.ratio)};
        picture.pixmap.setDevicePixelRatio(look.ratio);
        // Opaque, as the bar's pixels all are: copied without blending.
        picture.pixmap.fill(palette().color(QPalette::Window));
        QPainter painter(&picture.pixmap);
        // A painter on a pixmap does not take up the widget's font and colours by itself.
        painter.setFont(font());
        painter.setPen(palette().color(foregroundRole()));
        painter.setBrush(palette().brush(backgroundRole()));
        style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
        // Ended before the pixmap it paints on is moved into the list.
        painter.end();
        ++drawn_;
        // The last entry is the one unused longest; dropping it keeps the list within kLooks.
        if (pictures_.size() >= kLooks)
            pictures_.pop_back();
        pictures_.insert(pictures_.begin(), std::move(picture));
    } else if (found != pictures_.begin()) {
        // Using C in A B C D gives C A B D.
        std::rotate(pictures_.begin(), found, found + 1);
    }
    QPainter painter(this);
    // Read from the front because insert and rotate leave `found` no longer pointing at this
    // picture.
    painter.drawPixmap(0, 0, pictures_.front().pixmap);
}

} // namespace tarvex
