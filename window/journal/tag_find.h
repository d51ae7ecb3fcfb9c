#pragma once
// What the Tags page's find box looks for: a UID in either of the forms an
// operator has in front of them.

#include <QString>

namespace tarvex {

// The UID text `typed` names, without spaces and in upper case, ready for
// tag_matches():
// - as the UID box and "Tags" show it, pairs with spaces,
//   "E0 04 00 00 B7 FD 0B 63" (spaces anywhere are ignored);
// - as the REC_ID reply in "Lines" carries it, "UE0040000B7FD0B63": one
//   word whose first character is no hex digit, or one of 17 characters or
//   more, is read by the reply's own rule (the first character is the
//   reply's marker and skipped, at most 16 characters after it count);
// - any other word as it is ("E0040000B7FD0B63", or a part such as "B7FD").
// Empty when `typed` holds nothing but spaces.
QString tag_find_key(const QString& typed);

// Whether the UID text `uid` (as "Tags" shows it) holds `key`, a
// tag_find_key(), spaces and case ignored. An empty key matches nothing.
bool tag_matches(const QString& uid, const QString& key);

} // namespace tarvex
