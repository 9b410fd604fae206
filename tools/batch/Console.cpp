#include "Console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Console {

namespace {

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop reads the pipe.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

// Set once standard output is gone (the reader of a pipe left, as `| head`
// does): nothing more is printed, and the job is asked to end as a signal would.
bool g_outputClosed = false;
// On a terminal one live line (the job's progress) sits under the log lines
// and is redrawn in place; elsewhere there is none.
QString g_live;

bool writeOut(const QByteArray &bytes)
{
    if (g_outputClosed)
        return false;
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size());
    if (written && std::fflush(stdout) == 0)
        return true;
    g_outputClosed = true;
    static const char note[] = "quillmere-batch: standard output was closed; stopping the job.\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, note, sizeof note - 1);
    onSignal(SIGPIPE);
    return false;
}

// The live line, cut to the terminal's width so it never wraps (a wrapped line cannot be redrawn).
QByteArray liveBytes()
{
    if (g_live.isEmpty())
        return {};
    const int width = terminalWidth() - 1;
    QString text = g_live;
    if (text.size() > width)
        text = text.left(width - 1) + QStringLiteral("…");
    return text.toUtf8();
}

} // namespace

bool installStopPipe()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    // A closed output is seen as a failed write instead, which printLine turns into a stop.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

int stopPipe()
{
    return g_signalPipe[0];
}

void drainStopPipe()
{
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
}

bool isTerminal()
{
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

int terminalWidth()
{
    struct winsize size {};
    if (isTerminal() && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
    return 80;
}

void printLine(const QString &line, bool newline)
{
    QByteArray bytes;
    if (!g_live.isEmpty())
        bytes += "\r\033[K"; // the log line takes the live line's place; the live line comes back under it
    bytes += line.toUtf8() + (newline ? "\n" : "");
    bytes += liveBytes();
    writeOut(bytes);
}

void setLive(const QString &text)
{
    if (!isTerminal() || text == g_live)
        return;
    g_live = text;
    writeOut("\r\033[K" + liveBytes());
}

// The bell is for a person: it goes to the terminal (standard output, or
// standard error when the output goes to a pipe or a file), never into a log,
// where it would start the next line.
void ringBell()
{
    if (isTerminal())
        writeOut("\a");
    else if (::isatty(STDERR_FILENO) == 1)
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, "\a", 1);
}

int badArguments(const QString &why)
{
    const QByteArray bytes = (QStringLiteral("quillmere-batch: ") + why
                              + QStringLiteral("\nTry 'quillmere-batch --help'.\n")).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    return ExitBadArguments;
}

// A caller that reads only errors (standard output in a log or /dev/null) still learns it.
void failureToStandardError(const QStringList &lines)
{
    struct stat out {}, err {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev
        && out.st_ino == err.st_ino)
        return;
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += QStringLiteral("quillmere-batch: ").toUtf8() + line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace Console
