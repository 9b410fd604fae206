// quillmere-batch: runs one batch with the real engine, without a window.
// Unattended stations, the benchmarks and the end-to-end tests drive it.

#include "CopyEngine.h"
#include "DiskRules.h"
#include "DiskService.h"
#include "Station.h"
#include "ToolPath.h"

#include <QHash>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitBadArguments = 2 };

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop reads the pipe.
void onSigint(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

// Ctrl-C, a closed terminal, a service stop and a closed output all ask the job to end.
bool installStopPipe()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    // A closed output is seen as a failed write instead, which printLine turns into a stop.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

// A stop request ends the process within about 4.5 s: the cancel first; past
// 3 s a running erase, the flush and the eject are stopped too; 1.5 s later
// the runner leaves without the job.
constexpr int kStopGraceMs = 3000;
constexpr int kStopLastMs = 1500;

// Set once standard output is gone (the reader of a pipe left, as `| head`
// does): nothing more is printed, and the job is asked to end as a signal would.
bool g_outputClosed = false;
// On a terminal one live line (the job's progress) sits under the log lines
// and is redrawn in place; elsewhere there is none.
const bool g_terminal = ::isatty(STDOUT_FILENO) == 1;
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
    onSigint(SIGPIPE);
    return false;
}

int terminalWidth()
{
    struct winsize size {};
    if (g_terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
    return 80;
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

void printLine(const QString &line, bool newline = true)
{
    QByteArray bytes;
    if (!g_live.isEmpty())
        bytes += "\r\033[K"; // the log line takes the live line's place; the live line comes back under it
    bytes += line.toUtf8() + (newline ? "\n" : "");
    bytes += liveBytes();
    writeOut(bytes);
}

// The bell is for a person: it goes to the terminal (standard output, or
// standard error when the output goes to a pipe or a file), never into a log,
// where it would start the next line.
void ringBell()
{
    if (g_terminal)
        writeOut("\a");
    else if (::isatty(STDERR_FILENO) == 1)
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, "\a", 1);
}

// Terminal only: shows `text` as the live line (empty: none).
void setLive(const QString &text)
{
    if (!g_terminal || text == g_live)
        return;
    g_live = text;
    writeOut("\r\033[K" + liveBytes());
}

// What the job is doing, for a person watching: on a terminal one live line
// redrawn in place; elsewhere a line at every phase change and every 10 %,
// never more than one a second.
class ProgressShow {
public:
    explicit ProgressShow(const CopyEngine &engine) : m_engine(engine)
    {
        m_since.start();
        m_later.setSingleShot(true);
        QObject::connect(&m_later, &QTimer::timeout, [this] { flush(); });
        for (auto signal : {&CopyEngine::statusTextChanged, &CopyEngine::progressChanged, &CopyEngine::speedTextChanged,
                            &CopyEngine::timeRemainingChanged, &CopyEngine::readingBackChanged,
                            &CopyEngine::driveStatesChanged})
            QObject::connect(&engine, signal, &m_later, [this] { update(); });
    }
    // The job ended: nothing more is drawn or waits to be printed.
    void end()
    {
        m_later.stop();
        m_pending.clear();
        m_done = true;
        setLive(QString());
    }

private:
    void update()
    {
        if (m_done)
            return;
        // The engine's status is "N%  •  phase", or "N%  •  speed  •  time left" while bytes move.
        const QStringList parts = m_engine.statusText().split(QStringLiteral("  •  "));
        if (parts.size() < 2)
            return;
        // A phase that starts its own count (the read-back after the copy) never takes the number back.
        m_percent = std::max(m_percent, int(m_engine.progress() * 100 + 0.5));
        const int percent = m_percent;
        QString phase = parts.size() == 2 ? parts[1] : QString();
        QString text;
        if (phase.isEmpty()) {
            phase = m_engine.readingBack() ? QStringLiteral("Reading back") : QStringLiteral("Copying");
            // Speed and time left only once there is a rate to go by.
            const bool measured = !parts[1].startsWith(QStringLiteral("0 MB/s")) && parts[2].endsWith(QStringLiteral(" left"))
                                  && !parts[2].startsWith(QStringLiteral("calculating"));
            text = measured ? QStringLiteral("%1% · %2 · %3 · %4").arg(percent).arg(phase, parts[1], parts[2])
                            : QStringLiteral("%1% · %2").arg(percent).arg(phase);
        } else {
            text = QStringLiteral("%1% · %2").arg(percent).arg(phase);
        }
        // The batch waits for a drive without progress: say which, not a countdown.
        if (!m_engine.waitingFor().isEmpty())
            text = QStringLiteral("%1% · %2 · waiting for /dev/%3 (no progress)").arg(percent).arg(phase, m_engine.waitingFor().constFirst());
        if (g_terminal) {
            setLive(QStringLiteral("⏳ ") + text);
            return;
        }
        const bool newPhase = phase != m_phase;
        const bool newTenth = percent / 10 > m_tenth;
        if (!newPhase && !newTenth && m_pending.isEmpty())
            return;
        m_phase = phase;
        m_tenth = percent / 10;
        m_pending = text;
        if (m_printed && m_since.elapsed() < 1000) {
            if (!m_later.isActive())
                m_later.start(int(1000 - m_since.elapsed()));
            return;
        }
        flush();
    }
    void flush()
    {
        if (m_pending.isEmpty())
            return;
        printLine(QStringLiteral("Progress: ") + m_pending);
        m_pending.clear();
        m_printed = true;
        m_since.restart();
    }

    const CopyEngine &m_engine;
    QString m_phase;
    int m_percent = 0;
    int m_tenth = -1;
    QString m_pending;
    bool m_printed = false;
    bool m_done = false;
    QElapsedTimer m_since;
    QTimer m_later;
};

int badArguments(const QString &why)
{
    const QByteArray bytes = (QStringLiteral("quillmere-batch: ") + why
                              + QStringLiteral("\nTry 'quillmere-batch --help'.\n")).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    return ExitBadArguments;
}

// Everything about the payload and the picked drives that is known before an
// erase: each problem, so one run names them all. Sentences; none when the job may start.
QStringList problemsBeforeErase(const QString &source, TargetFilesystem fs, const QList<USBDrive> &picked)
{
    const DiskService::FileIndex index = DiskService::indexFiles(source);
    if (index.files.isEmpty())
        return {QStringLiteral("no visible files in %1").arg(source)};
    QStringList problems;
    qint64 smallest = 0;
    for (const USBDrive &drive : picked) {
        // A drive without a size is measured again by the job.
        if (drive.sizeBytes > 0)
            smallest = smallest > 0 ? std::min(smallest, drive.sizeBytes) : drive.sizeBytes;
    }
    if (smallest > 0) {
        if (const auto problem = DiskService::outerBoundProblem(index.bytes, smallest))
            problems << *problem;
    }
    for (const USBDrive &drive : picked) {
        if (drive.sizeBytes <= 0)
            continue;
        if (const auto problem = DiskService::spaceProblem(index, fs, drive.sizeBytes, drive.node))
            problems << *problem;
    }
    const QStringList names = DiskService::payloadProblems(index, fs);
    problems += names.mid(0, DiskService::kProblemsShown);
    if (names.size() > DiskService::kProblemsShown)
        problems << QStringLiteral("… and %1 more file(s) that %2 cannot hold as they are.")
                        .arg(names.size() - DiskService::kProblemsShown)
                        .arg(fs.displayName());
    return problems;
}

// What went wrong is said on standard error too, where standard output goes
// elsewhere (a log, /dev/null): a caller that reads only errors still learns it.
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

// A job refused before any erase: on standard error, every problem at once.
int refuseJob(const QStringList &problems)
{
    QString text = QStringLiteral("quillmere-batch: the job cannot be done as asked; nothing was erased:\n");
    for (const QString &problem : problems)
        text += QStringLiteral("  • ") + problem + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    return ExitBadArguments;
}

void drainStopPipe()
{
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
}

struct StationOptions {
    StationRules rules;
    QString reportPath;
    QString logPath;
    bool confirmed = false;
    bool readBack = true;
    bool probe = true;
    double stallLimit = CopyEngine::kDefaultStallLimit;
    bool verbose = false;
    bool bell = false;
    int parallel = 8;
    double scale = 1.0;
};

// Station mode: prepares the sticks that arrive until it is stopped.
int runStation(QCoreApplication &app, const QString &source, const QString &label, TargetFilesystem fs,
               const StationOptions &opt)
{
    Station station(source, label, fs, opt.rules);
    station.setReadBack(opt.readBack);
    station.setProbe(opt.probe);
    station.setStallLimit(opt.stallLimit);
    station.setTimeScale(opt.scale);
    station.setReportPath(opt.reportPath);
    station.setParallel(opt.parallel);

    // Every line, the jobs' own included, goes to the log file; the screen shows one line per stick and event.
    std::unique_ptr<QFile> log;
    if (!opt.logPath.isEmpty()) {
        log = std::make_unique<QFile>(opt.logPath);
        if (!log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            printLine(QStringLiteral("❌ The log file %1 cannot be written: %2. Nothing was erased.").arg(opt.logPath, log->errorString()));
            return ExitFailure;
        }
    }
    auto toLog = [&log](const QString &text) {
        if (!log)
            return;
        log->write((QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') + text + QLatin1Char('\n')).toUtf8());
        log->flush();
    };
    QObject::connect(&station, &Station::line, &app, [toLog](const QString &text) {
        toLog(text);
        printLine(text);
    });
    QObject::connect(&station, &Station::detail, &app, [toLog, verbose = opt.verbose](const QString &text) {
        toLog(text);
        if (verbose)
            printLine(text);
    });
    // The running count: on a terminal the live line under the events, elsewhere a line whenever it changes.
    QObject::connect(&station, &Station::tally, &app, [toLog](const QString &text) {
        toLog(text);
        if (g_terminal)
            setLive(text);
        else
            printLine(text);
    });
    QObject::connect(&station, &Station::finished, &app, [] { setLive(QString()); });
    if (opt.bell)
        QObject::connect(&station, &Station::attention, &app, ringBell);

    printLine(QStringLiteral("Station mode: every external USB stick that arrives and matches these rules is ERASED"));
    printLine(QStringLiteral("and prepared as %1 '%2' from %3:").arg(fs.displayName(), label, source));
    for (const QString &rule : opt.rules.describe(!opt.confirmed))
        printLine(rule);
    printLine(QStringLiteral("  • at most %1 stick(s) at once; the others wait their turn").arg(opt.parallel));
    if (!opt.reportPath.isEmpty())
        printLine(QStringLiteral("  • a row per stick in %1").arg(opt.reportPath));
    if (const auto problem = station.begin()) {
        printLine(QStringLiteral("❌ The station cannot start: %1. Nothing was erased.").arg(*problem));
        return ExitFailure;
    }

    QSocketNotifier signals(g_signalPipe[0], QSocketNotifier::Read);
    int stops = 0;
    QObject::connect(&signals, &QSocketNotifier::activated, &station, [&station, &stops] {
        drainStopPipe();
        ++stops;
        if (stops == 1) {
            station.stop();
        } else if (stops == 2) {
            station.cancel();
        } else if (stops == 3) {
            // A job that does not end even so is left behind, and the report says so.
            station.shutdown();
            QTimer::singleShot(kStopLastMs, &station, [&station] {
                // No tool of ours writes on after the report says the jobs were left.
                DiskService::endAllCommands();
                station.abandon();
                printLine(QStringLiteral("🛑 The station did not stop in time; leaving its jobs behind."));
                std::_Exit(ExitFailure);
            });
        }
    });
    QObject::connect(&station, &Station::finished, &app, [&station] { QCoreApplication::exit(station.exitCode()); });

    // Nothing is taken before a person said so, unless --yes did.
    std::unique_ptr<QSocketNotifier> enter;
    QByteArray typed;
    bool declined = false;
    if (opt.confirmed) {
        station.open();
    } else {
        printLine(QStringLiteral("Press Enter to start taking sticks; Ctrl-C leaves without touching any."));
        enter = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(enter.get(), &QSocketNotifier::activated, &station, [&station, &enter, &typed, &declined] {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                typed.append(buf, n);
                if (!typed.contains('\n'))
                    return;
                enter->setEnabled(false);
                station.open();
                return;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            enter->setEnabled(false);
            declined = true;
            printLine(QStringLiteral("❌ No confirmation (standard input closed): no stick was taken. Use --yes to start without it."));
            station.stop();
        });
    }
    const int code = QCoreApplication::exec();
    return declined ? int(ExitFailure) : code;
}

// A filesystem by its name, in any letter case.
std::optional<TargetFilesystem> filesystemNamed(const QString &name)
{
    for (TargetFilesystem fs : TargetFilesystem::allCases()) {
        if (fs.rawValue().compare(name, Qt::CaseInsensitive) == 0)
            return fs;
    }
    return std::nullopt;
}

// How the label a person typed changes on its way to the volume, in a few words; empty when it does not.
QString labelChanges(const QString &typed, const QString &final, TargetFilesystem fs)
{
    const QString trimmed = typed.trimmed();
    if (trimmed == final)
        return {};
    QStringList why;
    QString squeezed = trimmed;
    squeezed.remove(QRegularExpression(QStringLiteral("\\s")));
    if (fs == TargetFilesystem::fat32)
        squeezed = squeezed.toUpper();
    if (squeezed.size() > final.size() && final.size() >= 11)
        why << QStringLiteral("%1 characters").arg(final.size());
    if (squeezed.size() != trimmed.size() && trimmed.contains(QRegularExpression(QStringLiteral("\\s"))))
        why << QStringLiteral("no spaces");
    if (fs == TargetFilesystem::fat32 && trimmed.toUpper() != trimmed)
        why << QStringLiteral("upper case");
    static const QRegularExpression other(QStringLiteral("[^\\p{L}\\p{M}\\p{N}_\\-\\s]"));
    if (trimmed.contains(other))
        why << QStringLiteral("letters, digits, _ and - only");
    return why.join(QStringLiteral(", "));
}

QString shortName(TargetFilesystem fs)
{
    return fs == TargetFilesystem::fat32 ? QStringLiteral("FAT32") : fs.displayName();
}

// The end of a batch for one drive, as a line a person reads: its record's own words.
QString driveLine(const DriveReport &row)
{
    return QStringLiteral("Drive /dev/") + row.node + QStringLiteral(": ") + row.words().line;
}

// `quillmere-batch --list`: the drives --disk can name, as the disk tool lists them.
int listDrives()
{
    const DiskService::DriveScan scan = DiskService::listDrives();
    if (!scan.problem.isEmpty()) {
        const QByteArray bytes = (QStringLiteral("quillmere-batch: ") + scan.problem + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        return ExitFailure;
    }
    if (scan.drives.isEmpty()) {
        printLine(QStringLiteral("No external drive is attached."));
        return ExitSuccess;
    }
    QList<QStringList> rows{{QStringLiteral("IDENTIFIER"), QStringLiteral("SIZE"), QStringLiteral("MEDIA"),
                             QStringLiteral("PORT"), QStringLiteral("SERIAL"), QStringLiteral("NOTE")}};
    for (const USBDrive &d : scan.drives) {
        rows << QStringList{d.node,
                            DiskService::driveSize(d.sizeBytes),
                            d.media.isEmpty() ? d.display : d.media,
                            d.port.isEmpty() ? QStringLiteral("-") : d.port,
                            d.serial.isEmpty() ? QStringLiteral("-") : d.serial,
                            d.eligible ? (d.isLarge() ? QStringLiteral("128 GB or larger: make sure") : QString())
                                       : QStringLiteral("refused: ") + d.excludeReason.value_or(QString())};
    }
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList &row : std::as_const(rows)) {
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const QStringList &row : std::as_const(rows)) {
        QString text;
        for (qsizetype i = 0; i < row.size(); ++i)
            text += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        printLine(text.trimmed());
    }
    return ExitSuccess;
}

// The help, grouped and wrapped to the terminal (or 80 columns), as GNU tools print theirs.
QString helpText()
{
    const int width = std::min(terminalWidth(), 100);
    const int indent = 26;
    auto wrap = [width](const QString &text, int first, int rest) {
        QStringList lines;
        QString line;
        int room = width - first;
        for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (!line.isEmpty() && line.size() + 1 + word.size() > room) {
                lines << line;
                line.clear();
                room = width - rest;
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        if (!line.isEmpty())
            lines << line;
        return lines.join(QLatin1Char('\n') + QString(rest, QLatin1Char(' ')));
    };
    auto option = [&](const QString &names, const QString &text) {
        QString head = QStringLiteral("  ") + names;
        if (head.size() >= indent - 1)
            return head + QLatin1Char('\n') + QString(indent, QLatin1Char(' ')) + wrap(text, indent, indent) + QLatin1Char('\n');
        return head.leftJustified(indent) + wrap(text, indent, indent) + QLatin1Char('\n');
    };
    auto para = [&](const QString &text) { return wrap(text, 0, 0) + QLatin1Char('\n'); };

    QString out;
    out += QStringLiteral("Usage: quillmere-batch [OPTION]... --source DIR --disk ID [--disk ID]...\n"
                          "  or:  quillmere-batch --station --source DIR --min-size S --max-size S\n"
                          "  or:  quillmere-batch --list\n\n");
    out += para(QStringLiteral("Erases, formats and fills USB drives from one folder, reads every file back from every "
                               "drive, then ejects them and says which are safe to remove. Every drive named with --disk "
                               "is ERASED; with --station, every stick plugged in that matches its rules."));
    out += QStringLiteral("\nA batch:\n");
    out += option(QStringLiteral("--source DIR"), QStringLiteral("folder whose visible files are copied (required)"));
    out += option(QStringLiteral("--disk ID"), QStringLiteral("a whole external disk to erase and fill, e.g. sdb "
                                                              "(repeatable; --list shows them)"));
    out += option(QStringLiteral("--label L"), QStringLiteral("volume label (default USB_DRIVE); a label the filesystem "
                                                              "cannot hold as typed is shown as it will be before any erase"));
    out += option(QStringLiteral("--filesystem FS"), QStringLiteral("exFAT (default), fat32, apfs or hfsPlus, in any letter case"));
    out += option(QStringLiteral("--no-verify"), QStringLiteral("do not read the files back after the copy"));
    out += option(QStringLiteral("--no-probe"), QStringLiteral("do not check that each stick holds what it claims "
                                                               "before erasing it (a few seconds a stick)"));
    out += option(QStringLiteral("--keep-going"), QStringLiteral("a drive that fails drops out alone and the others are "
                                                                 "finished; the batch still ends as failed"));
    out += option(QStringLiteral("--stall-limit SECONDS"), QStringLiteral("a drive whose copy, flush or read-back makes no "
                                                                          "progress this long is left behind as stalled and "
                                                                          "counts as failed (default 60)"));
    out += option(QStringLiteral("--list"), QStringLiteral("list the external drives --disk can name (identifier, size, "
                                                           "media, port, serial), then exit"));
    out += QStringLiteral("\nA station (prepares every matching stick plugged in until Ctrl-C):\n");
    out += option(QStringLiteral("--station"), QStringLiteral("take sticks as they are plugged in, instead of --disk"));
    out += option(QStringLiteral("--min-size S, --max-size S"),
                  QStringLiteral("sizes of the sticks it takes, e.g. 4G and 64G (required; K, M, G, T or KiB…TiB)"));
    out += option(QStringLiteral("--port PATTERN"), QStringLiteral("take only sticks in USB ports matching PATTERN, "
                                                                   "e.g. 2-1.* (repeatable)"));
    out += option(QStringLiteral("--include-present"), QStringLiteral("take the sticks attached when it starts too"));
    out += option(QStringLiteral("--yes"), QStringLiteral("start at once instead of waiting for Enter"));
    out += option(QStringLiteral("--parallel N"), QStringLiteral("prepare at most N sticks at once (default 8)"));
    out += QStringLiteral("\nOutput:\n");
    out += option(QStringLiteral("--report FILE"), QStringLiteral("write what was done to each drive to FILE, "
                                                                  "JSON or CSV by its ending (.json, .csv)"));
    out += option(QStringLiteral("--verbose"), QStringLiteral("station: print each job's own log lines too"));
    out += option(QStringLiteral("--log FILE"), QStringLiteral("station: append every line, each job's own too, to FILE"));
    out += option(QStringLiteral("--bell"), QStringLiteral("station: ring the terminal bell when a stick is ready or failed"));
    out += option(QStringLiteral("-h, --help"), QStringLiteral("print this help, then exit"));
    out += option(QStringLiteral("--version"), QStringLiteral("print the version, then exit"));
    out += QStringLiteral("\nExit status:\n");
    out += option(QStringLiteral("0"), QStringLiteral("every drive is ready and safe to remove"));
    out += option(QStringLiteral("1"), QStringLiteral("a drive failed, or the job was cancelled (Ctrl-C, SIGTERM, SIGHUP)"));
    out += option(QStringLiteral("2"), QStringLiteral("bad arguments; nothing was touched"));
    out += option(QStringLiteral("3"), QStringLiteral("copied, but a drive would not eject"));
    out += option(QStringLiteral("4"), QStringLiteral("a drive failed the read-back: do not hand it out"));
    out += QStringLiteral("\nExamples:\n"
                          "  quillmere-batch --list\n"
                          "  sudo quillmere-batch --source ~/talks --label TALKS --disk sdb --disk sdc\n"
                          "  sudo quillmere-batch --source ~/talks --filesystem fat32 --disk sdb \\\n"
                          "      --report ~/sticks.csv\n"
                          "  sudo quillmere-batch --station --source ~/talks --min-size 4G --max-size 64G \\\n"
                          "      --bell --report ~/sticks.csv\n");
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmere-batch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    ToolPath::prependToPath(QCoreApplication::applicationDirPath());

    QCommandLineParser parser;
    auto opt = [](const QString &name, const QString &value = QString(), const QString &byDefault = QString()) {
        return QCommandLineOption(name, QString(), value, byDefault);
    };
    const QCommandLineOption helpOpt({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption versionOpt = opt(QStringLiteral("version"));
    const QCommandLineOption listOpt = opt(QStringLiteral("list"));
    const QCommandLineOption sourceOpt = opt(QStringLiteral("source"), QStringLiteral("DIR"));
    const QCommandLineOption labelOpt = opt(QStringLiteral("label"), QStringLiteral("L"), QStringLiteral("USB_DRIVE"));
    const QCommandLineOption fsOpt = opt(QStringLiteral("filesystem"), QStringLiteral("FS"), QStringLiteral("exFAT"));
    const QCommandLineOption diskOpt = opt(QStringLiteral("disk"), QStringLiteral("ID"));
    // Multiplies every wait of the job; tests only, so not in the help.
    const QCommandLineOption scaleOpt = opt(QStringLiteral("time-scale"), QStringLiteral("X"), QStringLiteral("1"));
    const QCommandLineOption noVerifyOpt = opt(QStringLiteral("no-verify"));
    const QCommandLineOption keepGoingOpt = opt(QStringLiteral("keep-going"));
    const QCommandLineOption stallOpt = opt(QStringLiteral("stall-limit"), QStringLiteral("SECONDS"),
                                            QString::number(CopyEngine::kDefaultStallLimit));
    const QCommandLineOption noProbeOpt = opt(QStringLiteral("no-probe"));
    const QCommandLineOption reportOpt = opt(QStringLiteral("report"), QStringLiteral("FILE"));
    const QCommandLineOption stationOpt = opt(QStringLiteral("station"));
    const QCommandLineOption minSizeOpt = opt(QStringLiteral("min-size"), QStringLiteral("S"));
    const QCommandLineOption maxSizeOpt = opt(QStringLiteral("max-size"), QStringLiteral("S"));
    const QCommandLineOption portOpt = opt(QStringLiteral("port"), QStringLiteral("PATTERN"));
    const QCommandLineOption presentOpt = opt(QStringLiteral("include-present"));
    const QCommandLineOption yesOpt = opt(QStringLiteral("yes"));
    const QCommandLineOption parallelOpt = opt(QStringLiteral("parallel"), QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption verboseOpt = opt(QStringLiteral("verbose"));
    const QCommandLineOption bellOpt = opt(QStringLiteral("bell"));
    const QCommandLineOption logOpt = opt(QStringLiteral("log"), QStringLiteral("FILE"));
    parser.addOptions({helpOpt, versionOpt, listOpt, sourceOpt, labelOpt, fsOpt, diskOpt, noVerifyOpt, keepGoingOpt, stallOpt, noProbeOpt, reportOpt,
                       stationOpt, minSizeOpt, maxSizeOpt, portOpt, presentOpt, yesOpt, parallelOpt, verboseOpt, bellOpt,
                       logOpt, scaleOpt});

    if (!parser.parse(QCoreApplication::arguments()))
        return badArguments(parser.errorText());
    if (parser.isSet(helpOpt)) {
        printLine(helpText(), false);
        return ExitSuccess;
    }
    if (parser.isSet(versionOpt)) {
        printLine(QStringLiteral("quillmere-batch ") + QCoreApplication::applicationVersion());
        return ExitSuccess;
    }
    if (!parser.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(listOpt)) {
        if (parser.optionNames().size() > 1)
            return badArguments(QStringLiteral("--list takes no other option"));
        return listDrives();
    }

    const QString source = parser.value(sourceOpt);
    if (source.isEmpty())
        return badArguments(QStringLiteral("--source DIR is required"));
    if (!QFileInfo(source).isDir())
        return badArguments(QStringLiteral("'%1' is not a folder").arg(source));

    const auto fs = filesystemNamed(parser.value(fsOpt));
    if (!fs)
        return badArguments(QStringLiteral("unknown filesystem '%1' (exFAT, fat32, apfs or hfsPlus)").arg(parser.value(fsOpt)));

    // The label the sticks get, and a word when it is not what was typed.
    const QString typedLabel = parser.value(labelOpt);
    const QString label = DiskService::finalLabel(typedLabel, *fs);
    QString labelNote;
    if (parser.isSet(labelOpt) && label != typedLabel.trimmed()) {
        const QString fallback = DiskService::finalLabel(QString(), *fs);
        QString squeezed = typedLabel;
        squeezed.remove(QRegularExpression(QStringLiteral("\\s")));
        if (label == fallback && squeezed.compare(fallback, Qt::CaseInsensitive) != 0)
            return badArguments(QStringLiteral("--label '%1' leaves no character a volume name can hold on %2; leave --label out "
                                               "for %3")
                                    .arg(typedLabel, shortName(*fs), fallback));
        const QString why = labelChanges(typedLabel, label, *fs);
        labelNote = QStringLiteral("Label '%1' becomes '%2' on %3%4.")
                        .arg(typedLabel, label, shortName(*fs), why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
    }

    const QString reportPath = parser.value(reportOpt);
    if (parser.isSet(reportOpt) && !BatchReport::knownFormat(reportPath))
        return badArguments(QStringLiteral("--report FILE ends in .json or .csv"));
    if (parser.isSet(reportOpt)) {
        if (const auto why = BatchReport::pathProblem(reportPath))
            return badArguments(QStringLiteral("--report %1: %2").arg(reportPath, *why));
    }

    bool scaleOk = false;
    const double scale = parser.value(scaleOpt).toDouble(&scaleOk);
    if (!scaleOk || !(scale > 0))
        return badArguments(QStringLiteral("--time-scale takes a positive number"));
    bool stallOk = false;
    const double stallLimit = parser.value(stallOpt).toDouble(&stallOk);
    if (!stallOk || !(stallLimit > 0))
        return badArguments(QStringLiteral("--stall-limit takes a positive number of seconds"));

    const bool station = parser.isSet(stationOpt);
    for (const auto *o : {&minSizeOpt, &maxSizeOpt, &portOpt, &presentOpt, &yesOpt, &parallelOpt, &verboseOpt, &bellOpt, &logOpt}) {
        if (!station && parser.isSet(*o))
            return badArguments(QStringLiteral("--%1 belongs to --station").arg(o->names().constFirst()));
    }
    if (station) {
        if (parser.isSet(diskOpt))
            return badArguments(QStringLiteral("a station takes the sticks that arrive; leave out --disk"));
        StationOptions opt;
        StationRules &rules = opt.rules;
        const auto min = DiskService::parseSize(parser.value(minSizeOpt));
        const auto max = DiskService::parseSize(parser.value(maxSizeOpt));
        if (!parser.isSet(minSizeOpt) || !parser.isSet(maxSizeOpt))
            return badArguments(QStringLiteral("a station needs --min-size S and --max-size S"));
        if (!min || !max)
            return badArguments(QStringLiteral("--min-size and --max-size take sizes such as 7G or 64GiB"));
        if (*min > *max)
            return badArguments(QStringLiteral("--min-size is larger than --max-size"));
        if (*max >= kLargeDriveBytes)
            printLine(QStringLiteral("⚠️ The size window reaches 128 GB and beyond: make sure no backup disk is ever plugged in here."));
        rules.minBytes = *min;
        rules.maxBytes = *max;
        static const QRegularExpression portChars(QStringLiteral("^[0-9.*?\\[\\]-]+$"));
        for (const QString &pattern : parser.values(portOpt)) {
            if (!portChars.match(pattern).hasMatch())
                return badArguments(QStringLiteral("'%1' is not a USB port pattern (e.g. 2-1.3 or 2-1.*)").arg(pattern));
            rules.portPatterns << pattern;
        }
        rules.includePresent = parser.isSet(presentOpt);
        bool parallelOk = false;
        opt.parallel = parser.value(parallelOpt).toInt(&parallelOk);
        if (!parallelOk || opt.parallel < 1)
            return badArguments(QStringLiteral("--parallel takes a whole number of at least 1"));
        opt.reportPath = reportPath;
        opt.logPath = parser.value(logOpt);
        opt.confirmed = parser.isSet(yesOpt);
        opt.readBack = !parser.isSet(noVerifyOpt);
        opt.probe = !parser.isSet(noProbeOpt);
        opt.stallLimit = stallLimit;
        opt.verbose = parser.isSet(verboseOpt);
        opt.bell = parser.isSet(bellOpt);
        opt.scale = scale;
        if (!installStopPipe())
            return badArguments(QStringLiteral("cannot watch for Ctrl-C"));
        if (!labelNote.isEmpty())
            printLine(labelNote);
        return runStation(app, QFileInfo(source).absoluteFilePath(), label, *fs, opt);
    }

    // Identifiers go into shell command lines, so only plain names pass.
    static const QRegularExpression plainId(QStringLiteral("^[A-Za-z0-9_]+$"));
    QStringList disks;
    for (QString disk : parser.values(diskOpt)) {
        if (disk.startsWith(QStringLiteral("/dev/")))
            disk.remove(0, 5);
        if (!plainId.match(disk).hasMatch())
            return badArguments(QStringLiteral("'%1' is not a disk identifier").arg(disk));
        if (disks.contains(disk))
            return badArguments(QStringLiteral("/dev/%1 is named twice").arg(disk));
        disks << disk;
    }
    if (disks.isEmpty())
        return badArguments(QStringLiteral("at least one --disk ID is required (quillmere-batch --list shows them)"));

    // The window only offers drives that discovery lists as external; a typed
    // identifier gets the same check, so a slip can never name the start-up disk.
    // The job holds each drive to the identity listed here.
    QHash<QString, USBDrive> external;
    const DiskService::DriveScan scan = DiskService::listDrives();
    for (const USBDrive &drive : scan.drives)
        external.insert(drive.node, drive);
    QList<USBDrive> picked;
    for (const QString &disk : std::as_const(disks)) {
        if (external.contains(disk)) {
            picked.append(external.value(disk));
            continue;
        }
        // The tool itself may see no drive at all: say why.
        if (!scan.problem.isEmpty())
            return badArguments(scan.problem + QStringLiteral("; nothing was erased"));
        return badArguments(QStringLiteral("/dev/%1 is not an attached external drive (quillmere-batch --list shows "
                                           "them); nothing was erased").arg(disk));
    }

    // What can be known before the erase is refused before it.
    if (const QStringList problems = problemsBeforeErase(source, *fs, picked); !problems.isEmpty())
        return refuseJob(problems);

    // What the report will say if the runner has to leave before the job ends.
    BatchReport pending;
    pending.source = QFileInfo(source).absoluteFilePath();
    pending.started = QDateTime::currentDateTime();
    pending.ended = pending.started;
    pending.outcome = Outcome::running;
    for (const USBDrive &drive : std::as_const(picked)) {
        DriveReport row = DriveReport::of(drive, label, *fs);
        row.outcome = DriveReport::Verdict::Running;
        pending.drives.append(row);
    }
    // Written now, so a report that cannot be written stops the batch before any erase.
    if (!reportPath.isEmpty()) {
        if (const auto why = pending.save(reportPath))
            return badArguments(QStringLiteral("--report %1: %2").arg(reportPath, *why));
    }

    if (!installStopPipe())
        return badArguments(QStringLiteral("cannot watch for Ctrl-C"));
    if (!labelNote.isEmpty())
        printLine(labelNote);

    CopyEngine engine;
    engine.setTimeScale(scale);
    engine.setReadBack(!parser.isSet(noVerifyOpt));
    engine.setKeepGoing(parser.isSet(keepGoingOpt));
    engine.setStallLimit(stallLimit);
    engine.setProbe(!parser.isSet(noProbeOpt));
    QObject::connect(&engine, &CopyEngine::logLineAppended, &app, [](const QString &text) { printLine(text); });
    ProgressShow progress(engine);

    QSocketNotifier sigint(g_signalPipe[0], QSocketNotifier::Read);
    bool stopping = false;
    QObject::connect(&sigint, &QSocketNotifier::activated, &engine, [&engine, &stopping, &pending, &progress, reportPath] {
        drainStopPipe();
        if (stopping)
            return;
        stopping = true;
        // start() ran before the loop, so the job exists even if the engine
        // has not published isRunning yet. The cancel ends a running command
        // at once; should the job still not end (a write the kernel holds),
        // the runner leaves without it, and its report says so.
        engine.cancel();
        QTimer::singleShot(kStopGraceMs, &engine, [&engine, &pending, &progress, reportPath] {
            if (engine.cancelAndWait(kStopLastMs))
                return;
            // No tool of ours writes on after the report says the job was left.
            DiskService::endAllCommands();
            progress.end();
            printLine(QStringLiteral("🛑 The job did not stop in time; leaving it behind."));
            pending.ended = QDateTime::currentDateTime();
            pending.outcome = Outcome::abandoned;
            for (DriveReport &row : pending.drives) {
                row.outcome = DriveReport::Verdict::Abandoned;
                row.detail = QStringLiteral("the runner left before this drive's job ended");
                printLine(driveLine(row));
            }
            if (!reportPath.isEmpty()) {
                [[maybe_unused]] const auto why = pending.save(reportPath);
            }
            printLine(QStringLiteral("Outcome: ") + pending.outcome);
            failureToStandardError({QStringLiteral("the job did not stop in time; it was left behind. Outcome: ") + pending.outcome});
            std::_Exit(ExitFailure);
        });
    });

    engine.setOnFinished([&engine, &progress, reportPath](const JobOutcome &outcome) {
        progress.end();
        printLine(QStringLiteral("Status: ") + engine.statusText());
        BatchReport report = engine.lastReport();
        report.settle(outcome.kind());
        if (!reportPath.isEmpty()) {
            if (const auto why = report.save(reportPath))
                printLine(QStringLiteral("⚠️ The report could not be written to ") + reportPath + QStringLiteral(": ") + *why);
            else
                printLine(QStringLiteral("Report: ") + reportPath);
        }
        // One line per drive, whatever the outcome: each drive's own state.
        QStringList notSafe;
        for (const DriveReport &row : std::as_const(report.drives)) {
            printLine(driveLine(row));
            if (row.outcome != DriveReport::Verdict::Safe)
                notSafe << driveLine(row);
        }
        QString last = QStringLiteral("Outcome: ") + report.outcome;
        if (report.outcome == Outcome::ejectIncomplete)
            last += QLatin1Char(' ') + outcome.nodes().join(QLatin1Char(' '));
        printLine(last);
        const int status = Outcome::exitStatus(report.severity);
        if (status != ExitSuccess)
            failureToStandardError(notSafe << last);
        QCoreApplication::exit(status);
    });
    engine.startPicked(source, label, picked, *fs);
    return QCoreApplication::exec();
}
