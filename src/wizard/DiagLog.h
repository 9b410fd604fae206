#pragma once

#include <QString>

// The diagnostic log: "Quillmere-diag.log" directly in the XDG state home,
// one "HH:mm:ss.SSS message" line per window event, only ever appended to.
// Missing folders are created, readable by the user alone; when that fails the
// line is simply lost.
namespace DiagLog {

inline constexpr char kFileName[] = "Quillmere-diag.log";

// $XDG_STATE_HOME when it names an absolute path, otherwise ~/.local/state.
[[nodiscard]] QString folder();
[[nodiscard]] QString filePath();

// Local time, zero-padded, no date: 09:05:07.042.
[[nodiscard]] QString timeStamp();

// Appends one line; every failure is swallowed.
void write(const QString &message);

} // namespace DiagLog
