#pragma once

#include <QElapsedTimer>
#include <QString>

// Time-stamped lines about the steps of a command, for finding where its time
// goes. Written only when QUILLMERE_DISKUTIL_TRACE asks: a file name (lines
// are appended, so the tools of several drives can share one file) or "-" for
// standard error. Never on standard output, which callers read.
//
//   1765960273.512 sdb +1.204s udisks Format gpt: ok in 4.311s
//   (wall clock, the disk, time since the command began, what happened)
namespace Trace {

inline constexpr char kVariable[] = "QUILLMERE_DISKUTIL_TRACE";

[[nodiscard]] bool enabled();

// The disk the lines of this command are about.
void setSubject(const QString &disk);

void line(const QString &what);

// Writes "<what>: <outcome> in <seconds>" when done() is called, or
// "<what>: ended early in <seconds>" when it goes out of scope first.
class Step {
public:
    explicit Step(QString what);
    ~Step();
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;
    void done(const QString &outcome = QStringLiteral("ok"));

private:
    QString m_what;
    QElapsedTimer m_clock;
    bool m_done = false;
};

} // namespace Trace
