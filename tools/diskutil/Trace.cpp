/*
 * Formats time-stamped lines and appends them to the target an environment variable names. The
 * target, subject and start clock sit in one static sink shared by the free functions. A Step
 * times a span and reports it through line(), from done() or else from its destructor.
 */
#include "Trace.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace Trace {

namespace {

struct Sink {
    QString target = qEnvironmentVariable(kVariable);
    QString subject = QStringLiteral("-");
    QElapsedTimer sinceStart;
    Sink() { sinceStart.start(); }
};

Sink &sink()
{
    // Built on first use, which reads the variable and starts the clock: later changes to the
    // environment have no effect, and the "+" times count from that call.
    static Sink s;
    return s;
}

QString seconds(qint64 ms) { return QString::number(double(ms) / 1000.0, 'f', 3) + QLatin1Char('s'); }

} // namespace

bool enabled() { return !sink().target.isEmpty(); }

void setSubject(const QString &disk) { sink().subject = disk; }

void line(const QString &what)
{
    Sink &s = sink();
    if (s.target.isEmpty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Milliseconds are zero-padded to three digits: 1765960273012 prints as 1765960273.012, not
    // 1765960273.12.
    const QByteArray text = QStringLiteral("%1.%2 %3 +%4 %5\n")
                                .arg(now / 1000)
                                .arg(now % 1000, 3, 10, QLatin1Char('0'))
                                .arg(s.subject, seconds(s.sinceStart.elapsed()), what)
                                .toUtf8();
    if (s.target == u"-") {
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
        return;
    }
    // One write per line to a file opened for appending: lines of tools
    // running side by side never mix.
    const int fd = ::open(QFile::encodeName(s.target).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
    ::close(fd);
}

Step::Step(QString what) : m_what(std::move(what))
{
    if (enabled())
        m_clock.start();
}

Step::~Step()
{
    if (!m_done && enabled())
        line(QStringLiteral("%1: ended early in %2").arg(m_what, seconds(m_clock.elapsed())));
}

void Step::done(const QString &outcome)
{
    if (m_done)
        return;
    // Keeps a second done() and the destructor from reporting this step again.
    m_done = true;
    if (enabled())
        line(QStringLiteral("%1: %2 in %3").arg(m_what, outcome, seconds(m_clock.elapsed())));
}

} // namespace Trace
