#pragma once
// Which lines the journal window's "Lines" marks: the setting
// [journal] highlight, a regular expression (QRegularExpression, case
// sensitive) looked for anywhere in a line's text.

#include <QRegularExpression>
#include <QString>

class QSettings;

namespace tarvex {

// Marks a reply that reports a failure: ":00000007 ERROR LOCKED WR_SNGL_UID;".
inline constexpr char kDefaultHighlight[] = R"(\bERROR\b|\bBAD_)";

struct JournalHighlight {
    QRegularExpression pattern;
    // Empty, or why the setting was not used ("Journal highlight ... not
    // used: <reason>"), to be said once.
    QString problem;
};

// [journal] highlight of `settings`: kDefaultHighlight when absent; an empty
// value marks nothing; a value that is no valid pattern gives
// kDefaultHighlight and says why in `problem`.
JournalHighlight read_journal_highlight(QSettings& settings);

} // namespace tarvex
