#pragma once

#include "BatchReport.h"
#include "CopyEngine.h"
#include "DiskService.h"
#include "Types.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <optional>

class DriveActivity;

// Which arriving sticks a station takes.
struct StationRules {
    qint64 minBytes = 0;
    qint64 maxBytes = 0;
    QStringList portPatterns; // wildcards on the port path ("2-1.*"); none: any port
    bool includePresent = false;

    // Why a stick is left alone by these rules; nothing when it is taken.
    [[nodiscard]] std::optional<QString> refusal(const USBDrive &drive) const;
    // The rules as lines for people, printed before the first stick is taken.
    // `atEnter`: the station starts when Enter is pressed, not at once.
    [[nodiscard]] QStringList describe(bool atEnter) const;
};

// Prepares every external USB stick that arrives while it runs and matches
// its rules, each on a job of its own once it has settled, at most a set
// number at once, the others waiting in arrival order. Sticks listed at the
// moment it opens are someone's own and left alone; a stick left alone or
// refused stays so however often it comes back. A stick is known by its
// identity, and no stick gets a job while another job holds its kernel name,
// serial or port: a stick that comes back under a new identity (a reset, a
// loose plug) waits for its first job to end.
class Station : public QObject {
    Q_OBJECT

public:
    enum class State { Watching, Stopping, Cancelling, Done };

    Station(QString source, QString label, TargetFilesystem filesystem, StationRules rules, QObject *parent = nullptr);
    ~Station() override;

    void setReadBack(bool on) { m_readBack = on; }
    // Whether each stick's capacity is probed before its erase.
    void setProbe(bool on) { m_probe = on; }
    // Seconds a stick may go without progress before its job leaves it behind.
    void setStallLimit(double seconds) { m_stallLimit = seconds; }
    void setTimeScale(double scale) { m_timeScale = scale; }
    // How many jobs run at once (at least one).
    void setParallel(int jobs) { m_parallel = std::max(1, jobs); }
    // The report is written whole at start and after every change.
    void setReportPath(const QString &path) { m_reportPath = path; }

    // Measures and checks the source, the disk tool and the report file.
    // The reason when the station cannot run.
    std::optional<QString> begin();
    // The moment sticks start to be taken: what is listed now is left alone
    // (unless the rules include it); what arrives from now on is taken.
    void open();
    // First stop: no new sticks; running jobs finish their stick.
    void stop();
    // Second stop: running jobs are cancelled.
    void cancel();
    // Last resort when quitting: every running command ends at once.
    void shutdown();
    // The program leaves with jobs still running: the report says so.
    void abandon();

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] int runningJobs() const { return int(m_jobs.size()); }
    [[nodiscard]] const BatchReport &report() const { return m_report; }
    // By the severity order, over the last outcome of each stick taken: 0 when
    // every one is safe (or none was taken), 4, 1 or 3 otherwise.
    [[nodiscard]] int exitCode() const;

Q_SIGNALS:
    // One line per stick and event, starting with its port.
    void line(const QString &text);
    // The jobs' own log lines, each with its job's prefix.
    void detail(const QString &text);
    // The running count, whenever it changes.
    void tally(const QString &text);
    // A stick needs a person: it is ready, or it failed.
    void attention();
    // Once stopped and no job runs any more.
    void finished();

private:
    enum class Stage { Settling, Queued, Taken, LeftAlone };
    struct Seen {
        USBDrive drive;
        qint64 firstSeenMs = 0;
        Stage stage = Stage::Settling;
        QString waitShown; // the waiting line last printed for it
        // Not started before a listing begun after this scan number shows it still there.
        int recheckAfter = -1;
        int waitedFor = 0; // the job whose stick it is, which it waited for
    };
    struct Job {
        int number = 0;
        USBDrive drive;
        CopyEngine *engine = nullptr;
        qsizetype row = -1;
    };

    void scanSoon(int delayMs = 0);
    void runScan();
    void onScan(const DiskService::DriveScan &scan, bool atOpen, int number);
    void startQueued();
    // What two drives share that keeps them from being worked on at once (a
    // kernel name, a serial, a port), if anything. Sharing one is not being
    // one stick: the kernel gives a name that was freed to the next stick.
    [[nodiscard]] static std::optional<QString> shared(const USBDrive &a, const USBDrive &b);
    // Whether two listings are one stick: the same lasting key.
    [[nodiscard]] static bool sameStick(const USBDrive &a, const USBDrive &b);
    struct Holder {
        int job = 0;
        QString what; // what the drive shares with the job's
        bool sameStick = false;
    };
    // The running job that holds the drive's kernel name, serial or port.
    [[nodiscard]] std::optional<Holder> heldBy(const USBDrive &drive) const;
    void take(const USBDrive &drive);
    void jobDone(int number);
    void judge(const Job &job, bool gone);
    void leaveAlone(const USBDrive &drive, const QString &why);
    void saveReport();
    void publishTally();
    void finishIfIdle();
    [[nodiscard]] QString runOutcome() const;
    // The worst of the sticks' last outcomes.
    [[nodiscard]] Outcome::Severity worst() const;
    // Each stick once, by its last job: a stick removed too early and redone
    // counts by the redo.
    [[nodiscard]] QList<const DriveReport *> lastOutcomes() const;
    [[nodiscard]] static QString key(const USBDrive &drive);
    // What survives a re-attach: serial, media and size; with no serial, port and size.
    [[nodiscard]] static QString lastingKey(const USBDrive &drive);
    // Remembers a stick left alone or refused, for the rest of the run.
    void keepAway(const USBDrive &drive, const QString &why);
    [[nodiscard]] static QString portOf(const USBDrive &drive);
    [[nodiscard]] static QString name(const USBDrive &drive);

    QString m_source;
    QString m_label;
    TargetFilesystem m_fs;
    StationRules m_rules;
    bool m_readBack = true;
    bool m_probe = true;
    double m_stallLimit = CopyEngine::kDefaultStallLimit;
    double m_timeScale = 1.0;
    int m_parallel = 8;
    QString m_reportPath;

    State m_state = State::Watching;
    bool m_open = false;
    bool m_openPending = false;
    bool m_cancelledJobs = false;
    bool m_abandoned = false;
    QHash<QString, Seen> m_seen; // by identity
    QHash<QString, QString> m_keptAway; // by lasting key: why the stick is never taken
    QStringList m_queue;         // identities, in arrival order
    QList<Job> m_jobs;
    int m_nextJob = 1;
    QList<Job> m_judging;         // jobs ended whose stick is being looked for; they still hold it
    QHash<int, int> m_redoOf;     // job → the job whose stick left early and came back as its stick
    int m_scans = 0;              // listings begun
    QList<int> m_removedEarly;    // jobs whose stick left before the job ended
    BatchReport m_report;
    QString m_lastTally;

    DriveActivity *m_activity = nullptr;
    QTimer m_scanTimer;
    QTimer m_poll;
    QThreadPool m_scanPool;
    bool m_scanning = false;
    bool m_scanAgain = false;
    QElapsedTimer m_clock;
};
