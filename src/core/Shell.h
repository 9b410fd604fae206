#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

// Running the disk tool and other outside commands: each under a time limit,
// ended with everything it started when the calling thread's watch cancels,
// and property lists read from their answers.
namespace DiskService {

using CancelQuery = std::function<bool()>;

// Pauses between polls and eject attempts in production. Tests pass shorter ones.
inline constexpr double kPollInterval = 2.0;
inline constexpr double kEjectRetryPause = 2.0;

// How long each kind of disk-tool command may take before it is stopped.
inline constexpr double kReadLimit = 60.0;   // info, list
inline constexpr double kMountLimit = 60.0;  // mountDisk
inline constexpr double kEjectLimit = 60.0;  // each eject or unmount attempt
inline constexpr double kEraseLimit = 900.0; // eraseDisk

struct ShellResult {
    int code = 0;   // exit status; -1 when the shell could not be started or was stopped
    QString out;    // standard output; "" when it is not valid UTF-8
    QString err;    // standard error, the start error's description, or why it was stopped
    bool timedOut = false;  // stopped at its time limit
    bool cancelled = false; // stopped because the watch's cancel query said so

    // Why a tool failed, in one line: its last line on standard error (its
    // standard output holds its progress), or standard output's last line when
    // it said nothing there.
    [[nodiscard]] QString why() const;
};

// What every command run on one thread shares while a job owns that thread:
// the job's cancel query (a running command is ended as soon as it answers
// true), a factor on every time limit, and where a command stopped at its
// limit is reported.
struct CommandWatch {
    CancelQuery shouldCancel;
    double timeScale = 1.0;
    std::function<void(const QString &commandLine, double limitSeconds)> onTimedOut;
    // Set in the environment of every command run under the watch.
    QMap<QString, QString> environment;
};

// What a job tells our disk utility through the environment of its commands:
// the source folder (the disk holding it counts as internal), and the identity
// the disk an erase names must still have.
inline const QString kSourceVariable = QStringLiteral("QUILLMERE_SOURCE");
inline const QString kExpectIdentityVariable = QStringLiteral("QUILLMERE_EXPECT_IDENTITY");

// Puts `watch` in force for the calling thread until the scope ends.
class WatchScope {
public:
    explicit WatchScope(const CommandWatch *watch);
    ~WatchScope();
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;

private:
    const CommandWatch *m_previous;
};

// The watch in force for the calling thread; nothing outside a job.
[[nodiscard]] const CommandWatch *currentWatch();

// Whether the calling thread's watch asks its work to stop.
[[nodiscard]] bool cancelRequested();

// The limit a command of base limit `seconds` gets under the calling thread's
// watch: scaled, but never under 5 s (or the base when that is shorter), so a
// shortened test timing still leaves a slow machine room to answer.
[[nodiscard]] double effectiveLimit(double seconds);

// "60 s", "15 min": a limit as log lines give it.
[[nodiscard]] QString limitText(double seconds);

// Runs `/bin/sh -c commandLine` to completion, or until `limitSeconds` (a
// base limit; see effectiveLimit) has passed or the thread's watch asks to
// cancel: then the command's whole process group is ended. While it runs, the
// calling thread's lane counts it as progress: a slow tool is no stalled stick.
[[nodiscard]] ShellResult runShell(const QString &commandLine, double limitSeconds = kReadLimit);

// Kills every command runShell has running now, with all it started: for a
// program that leaves without waiting for its threads.
void endAllCommands();

// The top-level dictionary of a property list (XML or binary), or nothing.
[[nodiscard]] std::optional<QVariantMap> plistRoot(const QString &text);

// A word safe to put into a shell command line: bare when it holds only
// letters, digits and _ . / -, otherwise single-quoted.
[[nodiscard]] QString shellQuote(const QString &word);

// A pause that a cancel under the thread's watch ends at once; it counts as
// progress for the thread's lane.
void pauseUnlessCancelled(double seconds);

} // namespace DiskService
