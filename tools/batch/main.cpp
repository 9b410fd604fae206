// quillmere-batch: runs one batch with the real engine, without a window.
// Unattended stations, the benchmarks and the end-to-end tests drive it.

#include "CopyEngine.h"
#include "DiskService.h"
#include "Station.h"
#include "ToolPath.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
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
#include <unistd.h>

namespace {

enum ExitCode { ExitSuccess = 0, ExitFailure = 1, ExitBadArguments = 2, ExitEjectIncomplete = 3, ExitReadBackFailed = 4 };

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

void printLine(const QString &line, bool newline = true)
{
    if (g_outputClosed)
        return;
    const QByteArray bytes = line.toUtf8() + (newline ? "\n" : "");
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size());
    if (written && std::fflush(stdout) == 0)
        return;
    g_outputClosed = true;
    static const char note[] = "quillmere-batch: standard output was closed; stopping the job.\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, note, sizeof note - 1);
    onSigint(SIGPIPE);
}

int badArguments(const QString &why)
{
    const QByteArray bytes = (QStringLiteral("quillmere-batch: ") + why
                              + QStringLiteral("\nTry 'quillmere-batch --help'.\n")).toUtf8();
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
    QObject::connect(&station, &Station::tally, &app, [toLog](const QString &text) {
        toLog(text);
        printLine(text);
    });
    if (opt.bell)
        QObject::connect(&station, &Station::attention, &app, [] { printLine(QStringLiteral("\a"), false); });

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmere-batch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    ToolPath::prependToPath(QCoreApplication::applicationDirPath());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Erases, formats and fills USB drives from one folder, then ejects them.\n"
        "Every drive named with --disk is ERASED; with --station, every stick plugged in that matches its rules. Every file is read back from every drive after\n"
        "the copy. Exit status: 0 success, 4 a drive failed the read-back (its bytes differ from\n"
        "the source: do not hand it out), 3 copied but a drive stayed attached, 1 failure or\n"
        "cancel, 2 bad arguments. Ctrl-C asks the job to stop."));
    parser.addHelpOption();
    const QCommandLineOption sourceOpt(QStringLiteral("source"), QStringLiteral("Folder whose visible files are copied."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption labelOpt(QStringLiteral("label"),
                                      QStringLiteral("Volume label (trimmed, sanitised, upper-cased for fat32)."),
                                      QStringLiteral("L"), QStringLiteral("USB_DRIVE"));
    const QCommandLineOption fsOpt(QStringLiteral("filesystem"), QStringLiteral("exFAT, fat32, apfs or hfsPlus."),
                                   QStringLiteral("FS"), QStringLiteral("exFAT"));
    const QCommandLineOption diskOpt(QStringLiteral("disk"),
                                     QStringLiteral("Whole-disk identifier to erase and fill (repeatable), e.g. disk4."),
                                     QStringLiteral("ID"));
    const QCommandLineOption scaleOpt(QStringLiteral("time-scale"),
                                      QStringLiteral("Multiplies every wait of the job (tests only)."),
                                      QStringLiteral("X"), QStringLiteral("1"));
    const QCommandLineOption noVerifyOpt(QStringLiteral("no-verify"),
                                         QStringLiteral("Skip reading every file back from the drives."));
    const QCommandLineOption reportOpt(QStringLiteral("report"),
                                       QStringLiteral("Write what was done to each drive to FILE (.json or .csv)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption stationOpt(QStringLiteral("station"),
                                        QStringLiteral("Station mode: prepare every external USB stick plugged in while it\n"
                                                       "runs that matches --min-size/--max-size (and --port), until Ctrl-C."));
    const QCommandLineOption minSizeOpt(QStringLiteral("min-size"), QStringLiteral("Station: smallest stick taken (e.g. 7G)."),
                                        QStringLiteral("S"));
    const QCommandLineOption maxSizeOpt(QStringLiteral("max-size"), QStringLiteral("Station: largest stick taken (e.g. 64G)."),
                                        QStringLiteral("S"));
    const QCommandLineOption portOpt(QStringLiteral("port"),
                                     QStringLiteral("Station: take sticks only in USB ports matching PATTERN (repeatable;\n"
                                                    "wildcards, e.g. 2-1.*)."),
                                     QStringLiteral("PATTERN"));
    const QCommandLineOption presentOpt(QStringLiteral("include-present"),
                                        QStringLiteral("Station: take the sticks attached at start too."));
    const QCommandLineOption yesOpt(QStringLiteral("yes"), QStringLiteral("Station: start without waiting for Enter."));
    const QCommandLineOption parallelOpt(QStringLiteral("parallel"), QStringLiteral("Station: at most N sticks at once."),
                                         QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption verboseOpt(QStringLiteral("verbose"), QStringLiteral("Station: print every job's own log lines too."));
    const QCommandLineOption bellOpt(QStringLiteral("bell"), QStringLiteral("Station: ring the terminal bell when a stick is ready or failed."));
    const QCommandLineOption logOpt(QStringLiteral("log"), QStringLiteral("Station: append every line, the jobs' own too, to FILE."),
                                    QStringLiteral("FILE"));
    parser.addOptions({sourceOpt, labelOpt, fsOpt, diskOpt, noVerifyOpt, reportOpt, stationOpt, minSizeOpt, maxSizeOpt,
                       portOpt, presentOpt, yesOpt, parallelOpt, verboseOpt, bellOpt, logOpt, scaleOpt});

    if (!parser.parse(QCoreApplication::arguments()))
        return badArguments(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        printLine(parser.helpText());
        return ExitSuccess;
    }
    if (!parser.positionalArguments().isEmpty())
        return badArguments(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));

    const QString source = parser.value(sourceOpt);
    if (source.isEmpty())
        return badArguments(QStringLiteral("--source DIR is required"));
    if (!QFileInfo(source).isDir())
        return badArguments(QStringLiteral("'%1' is not a folder").arg(source));

    const auto fs = TargetFilesystem::fromRawValue(parser.value(fsOpt));
    if (!fs)
        return badArguments(QStringLiteral("unknown filesystem '%1' (exFAT, fat32, apfs or hfsPlus)").arg(parser.value(fsOpt)));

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

    const bool station = parser.isSet(stationOpt);
    for (const auto *opt : {&minSizeOpt, &maxSizeOpt, &portOpt, &presentOpt, &yesOpt, &parallelOpt, &verboseOpt, &bellOpt, &logOpt}) {
        if (!station && parser.isSet(*opt))
            return badArguments(QStringLiteral("--%1 belongs to --station").arg(opt->names().constFirst()));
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
        opt.verbose = parser.isSet(verboseOpt);
        opt.bell = parser.isSet(bellOpt);
        opt.scale = scale;
        if (!installStopPipe())
            return badArguments(QStringLiteral("cannot watch for Ctrl-C"));
        return runStation(app, QFileInfo(source).absoluteFilePath(), DiskService::finalLabel(parser.value(labelOpt), *fs),
                          *fs, opt);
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
        return badArguments(QStringLiteral("at least one --disk ID is required"));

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
        return badArguments(QStringLiteral("/dev/%1 is not an attached external drive; nothing was erased").arg(disk));
    }

    if (!installStopPipe())
        return badArguments(QStringLiteral("cannot watch for Ctrl-C"));

    const QString label = DiskService::finalLabel(parser.value(labelOpt), *fs);

    CopyEngine engine;
    engine.setTimeScale(scale);
    engine.setReadBack(!parser.isSet(noVerifyOpt));
    QObject::connect(&engine, &CopyEngine::logLineAppended, &app, [](const QString &text) { printLine(text); });

    QSocketNotifier sigint(g_signalPipe[0], QSocketNotifier::Read);
    bool stopping = false;
    QObject::connect(&sigint, &QSocketNotifier::activated, &engine, [&engine, &stopping] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        if (stopping)
            return;
        stopping = true;
        // start() ran before the loop, so the job exists even if the engine
        // has not published isRunning yet. The cancel ends a running command
        // at once; should the job still not end (a write the kernel holds),
        // the runner leaves without it.
        engine.cancel();
        QTimer::singleShot(kStopGraceMs, &engine, [&engine] {
            if (engine.cancelAndWait(kStopLastMs))
                return;
            printLine(QStringLiteral("🛑 The job did not stop in time; leaving it behind."));
            printLine(QStringLiteral("Outcome: failure"));
            std::_Exit(ExitFailure);
        });
    });

    engine.setOnFinished([&engine, disks, reportPath](const JobOutcome &outcome) {
        printLine(QStringLiteral("Status: ") + engine.statusText());
        if (!reportPath.isEmpty()) {
            if (const auto why = engine.lastReport().save(reportPath))
                printLine(QStringLiteral("⚠️ The report could not be written to ") + reportPath + QStringLiteral(": ") + *why);
            else
                printLine(QStringLiteral("Report: ") + reportPath);
        }
        // One line per drive once the job got as far as the eject.
        if (outcome.kind() != JobOutcome::Failure) {
            for (const QString &disk : disks) {
                const auto fault = std::find_if(outcome.faults().cbegin(), outcome.faults().cend(),
                                                [&](const ReadBackFault &f) { return f.node == disk; });
                QString line = QStringLiteral("Drive /dev/") + disk + QStringLiteral(": ");
                if (fault != outcome.faults().cend())
                    line += QStringLiteral("FAILED read-back")
                            + (fault->file.isEmpty() ? QString() : QStringLiteral(" at ") + fault->file)
                            + QStringLiteral(" (") + fault->reason + QStringLiteral(") — do not hand it out");
                else
                    line += engine.readBack() ? QStringLiteral("verified") : QStringLiteral("copied, not read back");
                if (outcome.nodes().contains(disk))
                    line += QStringLiteral(", still attached");
                printLine(line);
            }
        }
        switch (outcome.kind()) {
        case JobOutcome::Success:
            printLine(QStringLiteral("Outcome: success"));
            QCoreApplication::exit(ExitSuccess);
            break;
        case JobOutcome::EjectIncomplete:
            printLine(QStringLiteral("Outcome: ejectIncomplete ") + outcome.nodes().join(QLatin1Char(' ')));
            QCoreApplication::exit(ExitEjectIncomplete);
            break;
        case JobOutcome::ReadBackFailed:
            printLine(QStringLiteral("Outcome: readBackFailed"));
            QCoreApplication::exit(ExitReadBackFailed);
            break;
        case JobOutcome::Failure:
            printLine(QStringLiteral("Outcome: failure"));
            QCoreApplication::exit(ExitFailure);
            break;
        }
    });
    engine.startPicked(source, label, picked, *fs);
    return QCoreApplication::exec();
}
