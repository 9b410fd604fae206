#include "Shell.h"

#include "Lane.h"

#include "Plist.h"
#include "Texts.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>

#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace DiskService {

namespace {

QString decodeUtf8(const QByteArray &bytes)
{
    // Stateless: a character cut off at the end is an error too, not held back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text;
}

thread_local const CommandWatch *t_watch = nullptr;

bool watchCancels()
{
    return t_watch && t_watch->shouldCancel && t_watch->shouldCancel();
}

// How often a running command, and a pause between polls, look at the cancel query.
constexpr int kCancelSliceMs = 20;


// How long a killed command is waited for: one held in the kernel (a write
// to a stick that stopped answering) may never end, and nothing waits for ever.
constexpr int kKilledWaitMs = 5000;

// The process groups of the commands running now, so a program leaving in
// a hurry can end them all first.
struct Groups {
    std::mutex lock;
    std::set<pid_t> live;
};

Groups &groups()
{
    // Never destroyed: a thread left behind may still end a command at exit.
    static auto *all = new Groups;
    return *all;
}

void track(pid_t group)
{
    static std::once_flag once;
    // A normal exit with a drive left behind ends its command too.
    std::call_once(once, [] { std::atexit(endAllCommands); });
    const std::lock_guard guard(groups().lock);
    groups().live.insert(group);
}

void untrack(pid_t group)
{
    const std::lock_guard guard(groups().lock);
    groups().live.erase(group);
}

// Ends the command and everything it started: the shell runs the tool as a
// child, so the group goes, not only the shell. A polite signal first; what
// still runs a second later is killed, and waited for a while, not for ever.
void stopGroup(QProcess &process)
{
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    if (!process.waitForFinished(1000)) {
        ::kill(-pid, SIGKILL);
        process.waitForFinished(kKilledWaitMs);
    } else {
        ::kill(-pid, SIGKILL); // anything of the group the shell left behind
    }
}

} // namespace

void pauseUnlessCancelled(double seconds)
{
    QElapsedTimer clock;
    clock.start();
    const auto total = static_cast<qint64>(seconds * 1000.0);
    while (clock.elapsed() < total) {
        if (watchCancels())
            return;
        // A pause of our own choosing is no stall of the drive's.
        beat();
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(kCancelSliceMs, total - clock.elapsed())));
    }
}

// ---- shell runner and property lists --------------------------------------

WatchScope::WatchScope(const CommandWatch *watch) : m_previous(t_watch)
{
    t_watch = watch;
}

WatchScope::~WatchScope()
{
    t_watch = m_previous;
}

const CommandWatch *currentWatch() { return t_watch; }

void endAllCommands()
{
    // The lock is only ever held for a moment, never across a wait.
    const std::lock_guard guard(groups().lock);
    for (const pid_t group : groups().live)
        ::kill(-group, SIGKILL);
}

bool cancelRequested()
{
    return watchCancels();
}

double effectiveLimit(double seconds)
{
    const double scale = t_watch ? t_watch->timeScale : 1.0;
    return std::max(seconds * scale, std::min(seconds, 5.0));
}

QString limitText(double seconds)
{
    if (seconds >= 60.0 && std::fmod(seconds, 60.0) == 0.0)
        return QString::number(qint64(seconds / 60.0)) + QStringLiteral(" min");
    return formatFixed(seconds, seconds < 10.0 && std::fmod(seconds, 1.0) != 0.0 ? 1 : 0) + QStringLiteral(" s");
}

ShellResult runShell(const QString &commandLine, double limitSeconds)
{
    const CommandWatch *watch = t_watch;
    if (watchCancels())
        return {-1, QString(), QStringLiteral("Not run: the job was cancelled."), false, true};

    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), commandLine});
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    if (watch && !watch->environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = watch->environment.cbegin(); it != watch->environment.cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
    }
    // A group of its own, so a stop reaches the tool the shell started too;
    // and the shell dies with us, however we leave.
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process.start();
    if (!process.waitForStarted(-1))
        return {-1, QString(), process.errorString()};
    const auto group = static_cast<pid_t>(process.processId());
    track(group);
    const auto untracked = qScopeGuard([group] { untrack(group); });

    const double limit = effectiveLimit(limitSeconds);
    QElapsedTimer clock;
    clock.start();
    // waitForFinished drains both pipes while it waits, so no output size can stall the child.
    while (!process.waitForFinished(kCancelSliceMs) && process.state() != QProcess::NotRunning) {
        // A tool still at work is progress for the stall watch. A drive the job
        // gave up on asks its watch nothing more: the job may be gone.
        beat();
        const bool cancel = watch && watch->shouldCancel && watch->shouldCancel();
        const bool late = clock.elapsed() >= static_cast<qint64>(limit * 1000.0);
        if (!cancel && !late)
            continue;
        stopGroup(process);
        checkpoint();
        ShellResult stopped;
        stopped.code = -1;
        stopped.out = decodeUtf8(process.readAllStandardOutput());
        if (cancel) {
            stopped.cancelled = true;
            stopped.err = QStringLiteral("Stopped: the job was cancelled.");
        } else {
            stopped.timedOut = true;
            stopped.err = QStringLiteral("Stopped after %1 without an answer.").arg(limitText(limit));
            if (watch && watch->onTimedOut)
                watch->onTimedOut(commandLine, limit);
        }
        return stopped;
    }
    checkpoint();
    ShellResult result;
    result.code = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit && result.code == 0)
        result.code = 1;
    result.out = decodeUtf8(process.readAllStandardOutput());
    result.err = decodeUtf8(process.readAllStandardError());
    return result;
}

QString ShellResult::why() const
{
    for (const QString *text : {&err, &out}) {
        const QStringList lines = text->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (!it->trimmed().isEmpty())
                return it->trimmed();
        }
    }
    return {};
}

std::optional<QVariantMap> plistRoot(const QString &text)
{
    const auto value = Plist::parse(text.toUtf8());
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

QString shellQuote(const QString &word)
{
    // Anchored on the whole text: a bare "$" would also match before a final line break.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_./-]+")));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace DiskService
