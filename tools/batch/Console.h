#pragma once

#include <QString>
#include <QStringList>

// What the runner says at its terminal and what it hears from it: log lines
// with one live line redrawn under them, the bell, the errors, and the stop
// requests (Ctrl-C, a closed terminal, a service stop, a closed output).
namespace Console {

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitBadArguments = 2 };

// A stop request ends the process within about 4.5 s: the cancel first; past
// 3 s a running erase, the flush and the eject are stopped too; 1.5 s later
// the runner leaves without the job.
constexpr int kStopGraceMs = 3000;
constexpr int kStopLastMs = 1500;

// Stop requests arrive on a pipe the event loop reads (stopPipe()); false when they cannot be watched.
bool installStopPipe();
[[nodiscard]] int stopPipe();
// Reads what is waiting on the pipe, so each request is seen once.
void drainStopPipe();

// Whether standard output is a terminal: only there is a live line drawn.
[[nodiscard]] bool isTerminal();
// The terminal's columns (80 where there is none).
[[nodiscard]] int terminalWidth();

// One line of output; the live line comes back under it. A closed output stops the job.
void printLine(const QString &line, bool newline = true);
// Terminal only: shows `text` as the live line (empty: none).
void setLive(const QString &text);
void ringBell();

// "quillmere-batch: why" and where help is, on standard error; the exit status for bad arguments.
int badArguments(const QString &why);
// What went wrong, on standard error too where standard output goes elsewhere.
void failureToStandardError(const QStringList &lines);

} // namespace Console
