#include "window/main/narrow_arrow_style.h"

#include <QComboBox>
#include <QProxyStyle>
#include <QStyleOptionComboBox>

namespace tarvex {

namespace {

// The base style with the combo box's arrow cut to kNarrowArrowWidth at its
// right edge; the edit field reaches up to the arrow.
class NarrowArrowStyle : public QProxyStyle {
public:
    // Works with the application's style, whichever it is.
    explicit NarrowArrowStyle(QObject* owner) { setParent(owner); }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        const QRect base = QProxyStyle::subControlRect(control, option, sub, widget);
        if (control != CC_ComboBox)
            return base;
        const QRect arrow = QProxyStyle::subControlRect(control, option, SC_ComboBoxArrow, widget);
        if (arrow.width() <= kNarrowArrowWidth)
            return base;
        const int cut = arrow.width() - kNarrowArrowWidth;
        if (sub == SC_ComboBoxArrow)
            return base.adjusted(cut, 0, 0, 0);
        if (sub == SC_ComboBoxEditField)
            return base.adjusted(0, 0, cut, 0);
        return base;
    }
};

// Pixels the edit field of `box` has for text under `style`: the field less
// the line edit's own margins and the cursor.
int text_room(const QComboBox* box, const QStyle* style) {
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = true;
    option.frame = true;
    const QRect field =
        style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
    constexpr int kLineEditMargins = 2 * 2 + 1;
    return field.width() - kLineEditMargins;
}

} // namespace

bool narrow_arrow_if_needed(QComboBox* box, const QString& text) {
    if (box->fontMetrics().horizontalAdvance(text) <= text_room(box, box->style()))
        return false;
    box->setStyle(new NarrowArrowStyle(box));
    return true;
}

} // namespace tarvex
