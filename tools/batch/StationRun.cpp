/*
 * Runs a station from the command line, joining its signals to the screen, the log and the event
 * loop. runStation() installs the stop pipe before it builds StationRun, whose notifier watches
 * that pipe. run() opens the log, connects the output, prints the rules and begins the station,
 * then opens it at once or after Enter. From there the event loop drives everything: stop requests
 * climb from stop() to cancel() to shutdown(), and the station's finished signal ends the loop
 * with its exit code.
 */
#include "StationRun.h"

#include "Console.h"
#include "DiskService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

using namespace Console;

namespace {

// A running station: what it prints and logs, and how stop requests and Enter reach it.
class StationRun {
public:
    // The source is made absolute for the station. The job settings, report path and parallel
    // limit are set here, before run() calls begin().
    explicit StationRun(const Options &options)
        : m_options(options),
          m_station(QFileInfo(options.source).absoluteFilePath(), options.label, options.fs, options.rules),
          m_stops(stopPipe(), QSocketNotifier::Read)
    {
        applyJobOptions(m_station, options);
        m_station.setReportPath(options.reportPath);
        m_station.setParallel(options.parallel);
    }

    int run()
    {
        // First of all, so that a log that cannot be written ends the run before the station
        // begins.
        if (!openLog())
            return ExitFailure;
        // Connected before begin(), so lines sent while it starts are shown and logged too.
        showEvents();
        printRules();
        if (const auto problem = m_station.begin()) {
            printLine(QStringLiteral("❌ The station cannot start: %1. Nothing was erased.").arg(*problem));
            return ExitFailure;
        }
        QObject::connect(&m_stops, &QSocketNotifier::activated, &m_station, [this] { stop(); });
        QObject::connect(&m_station, &Station::finished, &m_station, [this] { QCoreApplication::exit(m_station.exitCode()); });
        // Nothing is taken before a person said so, unless --yes did.
        if (m_options.confirmed)
            m_station.open();
        else
            waitForEnter();
        const int code = QCoreApplication::exec();
        // Closed input overrides the station's own code: a run nobody confirmed must not look like
        // a success.
        return m_declined ? int(ExitFailure) : code;
    }

private:
    // Every line, the jobs' own included, goes to the log file.
    bool openLog()
    {
        if (m_options.logPath.isEmpty())
            return true;
        m_log = std::make_unique<QFile>(m_options.logPath);
        if (m_log->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return true;
        printLine(QStringLiteral("❌ The log file %1 cannot be written: %2. Nothing was erased.").arg(m_options.logPath, m_log->errorString()));
        return false;
    }

    void toLog(const QString &text)
    {
        // Without --log there is no file, and callers need not check.
        if (!m_log)
            return;
        m_log->write((QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') + text + QLatin1Char('\n')).toUtf8());
        // Flushed after each line because the forced exit in stop() runs no destructors; buffered
        // lines would be lost there.
        m_log->flush();
    }

    // The screen shows one line per stick and event; the running count is the
    // live line on a terminal, elsewhere a line whenever it changes.
    void showEvents()
    {
        QObject::connect(&m_station, &Station::line, &m_station, [this](const QString &text) {
            toLog(text);
            printLine(text);
        });
        QObject::connect(&m_station, &Station::detail, &m_station, [this](const QString &text) {
            toLog(text);
            if (m_options.verbose)
                printLine(text);
        });
        QObject::connect(&m_station, &Station::tally, &m_station, [this](const QString &text) {
            toLog(text);
            if (isTerminal())
                setLive(text);
            else
                printLine(text);
        });
        // Clears the live tally. This is connected before run() connects the exit, so the line is
        // gone before the loop is told to end.
        QObject::connect(&m_station, &Station::finished, &m_station, [] { setLive(QString()); });
        if (m_options.bell)
            QObject::connect(&m_station, &Station::attention, &m_station, ringBell);
    }

    void printRules()
    {
        printLine(QStringLiteral("Station mode: every external USB stick that arrives and matches these rules is ERASED"));
        printLine(QStringLiteral("and prepared as %1 '%2' from %3:")
                      .arg(m_options.fs.displayName(), m_options.label, QFileInfo(m_options.source).absoluteFilePath()));
        for (const QString &rule : m_options.rules.describe(!m_options.confirmed))
            printLine(rule);
        printLine(QStringLiteral("  • at most %1 stick(s) at once; the others wait their turn").arg(m_options.parallel));
        if (!m_options.reportPath.isEmpty())
            printLine(QStringLiteral("  • a row per stick in %1").arg(m_options.reportPath));
    }

    // The first request takes no new sticks, the second cancels the running
    // ones, the third leaves; a job that does not end even so is left behind,
    // and the report says so.
    void stop()
    {
        // The notifier would fire again for as long as the pipe has unread bytes.
        drainStopPipe();
        ++m_stopCount;
        if (m_stopCount == 1) {
            m_station.stop();
        } else if (m_stopCount == 2) {
            m_station.cancel();
        } else if (m_stopCount == 3) {
            m_station.shutdown();
            // Leaves the shutdown kStopLastMs to finish. If the station ends sooner, the event
            // loop is over and this does not run.
            QTimer::singleShot(kStopLastMs, &m_station, [this] {
                // No tool of ours writes on after the report says the jobs were left.
                DiskService::endAllCommands();
                m_station.abandon();
                printLine(QStringLiteral("🛑 The station did not stop in time; leaving its jobs behind."));
                // Ends the process without destructors, so nothing can wait for the jobs left
                // behind.
                std::_Exit(ExitFailure);
            });
        }
    }

    void waitForEnter()
    {
        printLine(QStringLiteral("Press Enter to start taking sticks; Ctrl-C leaves without touching any."));
        // Watched by the event loop and not read in a blocking call, so Ctrl-C still works during
        // the wait.
        m_enter = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_enter.get(), &QSocketNotifier::activated, &m_station, [this] { readEnter(); });
    }

    void readEnter()
    {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            // Input may come in pieces, so it is gathered until a line ends. What the line says
            // does not matter.
            m_typed.append(buf, n);
            if (!m_typed.contains('\n'))
                return;
            // Switched off first, so later typing does not open the station again.
            m_enter->setEnabled(false);
            m_station.open();
            return;
        }
        // An interrupted or empty read is no answer; the notifier stays on and calls again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // End of input stays readable for good, so the notifier would fire without pause.
        m_enter->setEnabled(false);
        m_declined = true;
        printLine(QStringLiteral("❌ No confirmation (standard input closed): no stick was taken. Use --yes to start without it."));
        m_station.stop();
    }

    // A reference: the options must outlive this object.
    const Options &m_options;
    Station m_station;
    std::unique_ptr<QFile> m_log;
    QSocketNotifier m_stops;
    int m_stopCount = 0;
    std::unique_ptr<QSocketNotifier> m_enter;
    QByteArray m_typed;
    bool m_declined = false;
};

} // namespace

int runStation(const Options &options)
{
    if (!installStopPipe())
        return badArguments(QStringLiteral("cannot watch for Ctrl-C"));
    if (!options.labelNote.isEmpty())
        printLine(options.labelNote);
    StationRun station(options);
    return station.run();
}
