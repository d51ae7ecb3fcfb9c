#include "window/journal/journal_highlight.h"

#include <QSettings>

namespace tarvex {

JournalHighlight read_journal_highlight(QSettings& settings) {
    JournalHighlight h;
    const QVariant value = settings.value(QStringLiteral("journal/highlight"));
    // A value with a comma reads as a list; the pattern is the text as written.
    const QString text = !value.isValid() ? QString::fromLatin1(kDefaultHighlight)
                         : value.typeId() == QMetaType::QStringList
                             ? value.toStringList().join(QLatin1Char(','))
                             : value.toString();
    h.pattern.setPattern(text);
    if (!h.pattern.isValid()) {
        h.problem = QStringLiteral("Journal highlight %1 not used: %2 at character %3")
                        .arg(text, h.pattern.errorString())
                        .arg(h.pattern.patternErrorOffset() + 1);
        h.pattern.setPattern(QString::fromLatin1(kDefaultHighlight));
    }
    return h;
}

} // namespace tarvex
