#pragma once

#include <QString>

// Our own disk utility lives in ../libexec/quillmere beside every program of
// ours; putting that folder first on PATH makes each "diskutil" command line
// reach it rather than anything else of that name.
namespace ToolPath {

// <appDir>/../libexec/quillmere, cleaned.
[[nodiscard]] QString toolDir(const QString &appDir);

// Prepends toolDir(appDir) to PATH (once) and returns it.
QString prependToPath(const QString &appDir);

} // namespace ToolPath
