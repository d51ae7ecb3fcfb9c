#pragma once
// Copies the operator saves (the journal window's Save…): as private as the
// record they come from.

#include <QByteArray>
#include <QString>

namespace tarvex {

// Writes `bytes` to `path` as a file only its owner can read and write
// (0600): a new file is made beside it (same folder, O_CREAT|O_EXCL, 0600),
// written, synced and renamed over `path`. An existing file at `path` is
// replaced, never written into or re-moded, and a link there is replaced
// rather than followed. Blocks on the disk: call it off the window's thread.
// Returns an empty string when the file was written, else the reason
// ("<path>: <system message>"); nothing is left behind then.
QString write_private_file(const QString& path, const QByteArray& bytes);

} // namespace tarvex
