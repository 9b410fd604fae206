#include "BatchRun.h"

#include "Console.h"
#include "CopyEngine.h"
#include "DiskService.h"
#include "LiveLine.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <variant>

using namespace Console;

namespace {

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

// The window only offers drives that discovery lists as external; a typed
// identifier gets the same check, so a slip can never name the start-up disk.
// The job holds each drive to the identity listed here. Why not, when a disk is not one.
std::variant<QList<USBDrive>, QString> pickDrives(const QStringList &disks)
{
    QHash<QString, USBDrive> external;
    const DiskService::DriveScan scan = DiskService::listDrives();
    for (const USBDrive &drive : scan.drives)
        external.insert(drive.node, drive);
    QList<USBDrive> picked;
    for (const QString &disk : disks) {
        if (external.contains(disk)) {
            picked.append(external.value(disk));
            continue;
        }
        // The tool itself may see no drive at all: say why.
        if (!scan.problem.isEmpty())
            return scan.problem + QStringLiteral("; nothing was erased");
        return QStringLiteral("/dev/%1 is not an attached external drive (quillmere-batch --list shows them); nothing was erased")
            .arg(disk);
    }
    return picked;
}

// A running batch: the engine, what a person sees of it, and how a stop request ends it.
class BatchJob {
public:
    BatchJob(const Options &options, const QList<USBDrive> &picked, BatchReport pending)
        : m_options(options), m_picked(picked), m_pending(std::move(pending)), m_live(m_engine, options.fs.displayName()),
          m_stops(stopPipe(), QSocketNotifier::Read)
    {
        applyJobOptions(m_engine, options);
        m_engine.setKeepGoing(options.keepGoing);
        QObject::connect(&m_engine, &CopyEngine::logLineAppended, &m_engine, [](const QString &text) { printLine(text); });
        QObject::connect(&m_stops, &QSocketNotifier::activated, &m_engine, [this] { stop(); });
        m_engine.setOnFinished([this](const JobOutcome &outcome) { finish(outcome); });
    }

    int run()
    {
        m_engine.startPicked(m_options.source, m_options.label, m_picked, m_options.fs);
        return QCoreApplication::exec();
    }

private:
    // start() ran before the loop, so the job exists even if the engine has
    // not published isRunning yet. The cancel ends a running command at once;
    // should the job still not end (a write the kernel holds), the runner
    // leaves without it, and its report says so.
    void stop()
    {
        drainStopPipe();
        if (m_stopping)
            return;
        m_stopping = true;
        m_engine.cancel();
        QTimer::singleShot(kStopGraceMs, &m_engine, [this] {
            if (!m_engine.cancelAndWait(kStopLastMs))
                leaveBehind();
        });
    }

    [[noreturn]] void leaveBehind()
    {
        // No tool of ours writes on after the report says the job was left.
        DiskService::endAllCommands();
        m_live.end();
        printLine(QStringLiteral("🛑 The job did not stop in time; leaving it behind."));
        m_pending.ended = QDateTime::currentDateTime();
        m_pending.outcome = Outcome::abandoned;
        for (DriveReport &row : m_pending.drives) {
            row.outcome = DriveReport::Verdict::Abandoned;
            row.detail = QStringLiteral("the runner left before this drive's job ended");
            printLine(driveLine(row));
        }
        if (!m_options.reportPath.isEmpty()) {
            [[maybe_unused]] const auto why = m_pending.save(m_options.reportPath);
        }
        printLine(QStringLiteral("Outcome: ") + m_pending.outcome);
        failureToStandardError({QStringLiteral("the job did not stop in time; it was left behind. Outcome: ") + m_pending.outcome});
        std::_Exit(ExitFailure);
    }

    void finish(const JobOutcome &outcome)
    {
        m_live.end();
        printLine(QStringLiteral("Status: ") + m_engine.statusText());
        BatchReport report = m_engine.lastReport();
        report.settle(outcome.kind());
        if (!m_options.reportPath.isEmpty()) {
            if (const auto why = report.save(m_options.reportPath))
                printLine(QStringLiteral("⚠️ The report could not be written to ") + m_options.reportPath + QStringLiteral(": ") + *why);
            else
                printLine(QStringLiteral("Report: ") + m_options.reportPath);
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
    }

    const Options &m_options;
    const QList<USBDrive> m_picked;
    // What the report says if the runner has to leave before the job ends.
    BatchReport m_pending;
    CopyEngine m_engine;
    LiveLine m_live;
    QSocketNotifier m_stops;
    bool m_stopping = false;
};

} // namespace

QString driveLine(const DriveReport &row)
{
    return QStringLiteral("Drive /dev/") + row.node + QStringLiteral(": ") + row.words().line;
}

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

int runBatch(const Options &options)
{
    const auto picked = pickDrives(options.disks);
    if (const auto *why = std::get_if<QString>(&picked))
        return badArguments(*why);
    const auto &drives = std::get<QList<USBDrive>>(picked);

    // What can be known before the erase is refused before it.
    if (const QStringList problems = problemsBeforeErase(options.source, options.fs, drives); !problems.isEmpty())
        return refuseJob(problems);

    BatchReport pending;
    pending.source = QFileInfo(options.source).absoluteFilePath();
    pending.started = QDateTime::currentDateTime();
    pending.ended = pending.started;
    pending.outcome = Outcome::running;
    for (const USBDrive &drive : drives) {
        DriveReport row = DriveReport::of(drive, options.label, options.fs);
        row.outcome = DriveReport::Verdict::Running;
        pending.drives.append(row);
    }
    // Written now, so a report that cannot be written stops the batch before any erase.
    if (!options.reportPath.isEmpty()) {
        if (const auto why = pending.save(options.reportPath))
            return badArguments(QStringLiteral("--report %1: %2").arg(options.reportPath, *why));
    }

    if (!installStopPipe())
        return badArguments(QStringLiteral("cannot watch for Ctrl-C"));
    if (!options.labelNote.isEmpty())
        printLine(options.labelNote);
    BatchJob job(options, drives, pending);
    return job.run();
}
