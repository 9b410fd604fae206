#pragma once

#include "Types.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// What one batch, or one station run, did to each of its drives, for people
// who keep a record of which stick got what. Saved as JSON or CSV.

// The values a run's outcome takes (a drive's is DriveReport::Verdict,
// written with the same words). Listed in the README; written nowhere else.
namespace Outcome {
// Every drive of a finished run is safe.
inline const QString success = QStringLiteral("success");
inline const QString readBackFailed = QStringLiteral("readBackFailed");
inline const QString ejectIncomplete = QStringLiteral("ejectIncomplete");
inline const QString failed = QStringLiteral("failed");
// The run goes on (a report saved part-way).
inline const QString running = QStringLiteral("running");
// A run stopped by a person while drives were being prepared; those drives are failed.
inline const QString stopped = QStringLiteral("stopped");
// The program left while work went on: the run's unfinished drives are in an unknown state.
inline const QString abandoned = QStringLiteral("abandoned");

// How bad an outcome is, worst first. A stick that read back wrong looks ready
// and is not; one that failed is plainly unfinished; one that would not eject
// holds good data. A batch, a station and their exit statuses follow this order.
enum class Severity { ReadBackFailed, Failed, EjectIncomplete, Success };

[[nodiscard]] Severity worse(Severity a, Severity b);
[[nodiscard]] Severity severityOf(JobOutcome::Kind kind);
// The run's value for a severity: success, readBackFailed, ejectIncomplete or failed.
[[nodiscard]] QString runValue(Severity severity);
// 0 success, 4 read-back failed, 3 eject incomplete, 1 failed (2 is kept for bad arguments).
[[nodiscard]] int exitStatus(Severity severity);
} // namespace Outcome

// What happened to one drive: one value per step, written by the drive's own
// unit as the step ends, and one verdict settled from them. Every screen, line
// and file about the drive reads this record; none reads log text.
struct DriveReport {
    // The capacity check: its test blocks overwrite parts of the stick.
    enum class Probe { NotRun, Genuine, Counterfeit, IoError };
    // Stopped: ended half-way, by a cancel or quit.
    enum class Erase { NotRun, Erased, Failed, Stopped };
    // NotVerified: the volume refused reads past the cache; Skipped: not asked for.
    enum class ReadBack { NotRun, Verified, Failed, NotVerified, Skipped };
    // Attached: it would not eject; NotFlushed: its data may not be on it, so it was left attached.
    enum class Eject { NotRun, Ejected, Attached, NotFlushed };
    // The last step a drive got through, in order.
    enum class Stage { Picked, Erased, Mounted, Verified, Copied, Flushed, ReadBack, Ejected };
    // Where a drive stopped: its own step failed there, or (stoppedByBatch) it
    // was the step the drive did not get to because the batch ended.
    enum class Step { None, Probe, Erase, Mount, Verify, Copy, Flush, ReadBack, Eject };
    // The drive's outcome, settled from the values above (Running, LeftAlone
    // and Abandoned are set by whoever holds the row).
    enum class Verdict {
        Safe,            // ejected, and read back verified unless that was not asked for
        ReadBackFailed,  // ejected or attached, but it does not hold what was written
        EjectIncomplete, // copied and read back verified, but it would not eject
        Failed,          // its job stopped part-way: a step failed, it was refused as a counterfeit, or a cancel
        Probed,          // checked only: the capacity check overwrote parts of it; nothing else was done
        Untouched,       // refused or never reached: it holds what it held
        LeftAlone,       // a station's: attached before it began, or outside its rules
        Running,         // being prepared (a report saved part-way)
        Abandoned,       // left mid-job when the program quit: it may hold anything
    };

    QString node;
    QString port;
    QString media;
    QString serial;
    qint64 sizeBytes = 0;
    QString label;      // what the job writes; empty for a drive never erased
    QString filesystem; // likewise
    Probe probe = Probe::NotRun;
    qint64 probeRealBytes = 0; // a counterfeit's real capacity, about
    Erase erase = Erase::NotRun;
    qint64 bytesCopied = 0;
    double copySeconds = 0; // time spent writing to this drive
    ReadBack readBack = ReadBack::NotRun;
    QString readBackFile; // the first file that read back wrong, when one did
    Eject eject = Eject::NotRun;
    Stage reached = Stage::Picked;
    Step stoppedAt = Step::None;
    bool stoppedByBatch = false; // not by its own step: the batch ended before it was done
    Verdict outcome = Verdict::Untouched;
    QString detail; // why, when the outcome is not Safe
    QDateTime started; // when work on this drive began; invalid when it never did
    QDateTime ended;
    int job = 0; // a station's job number for this drive; 0 in a batch

    // A row for `drive` as it was listed, nothing done to it yet.
    [[nodiscard]] static DriveReport of(const USBDrive &drive, const QString &label, TargetFilesystem fs);
    [[nodiscard]] double megabytesPerSecond() const;

    // The one rule that settles the outcome from the steps: only a drive whose
    // own read-back verified (or was not asked for) is safe or eject-incomplete;
    // a stick the capacity check wrote on is never untouched. A drive never
    // erased keeps no label or filesystem, a safe one no reason.
    void settle();
    [[nodiscard]] Outcome::Severity severity() const;
    [[nodiscard]] bool isSafe() const { return outcome == Verdict::Safe; }
    // Bad: it must not be handed out (failed, read back wrong, or checked and refused).
    [[nodiscard]] bool isBad() const;

    // The one wording of a settled record, for every reader.
    struct Words {
        QString line;   // the runner's and log's end line, after "Drive /dev/X: "
        QString state;  // step 6's first line ("Ejected · safe to remove")
        QString advice; // step 6's second line ("You can unplug this drive.")
        QString tag;    // a station's event word ("READY", "FAILED", "CHECKED ONLY")
        QString status; // where it ended, in a few words ("read back and verified, ejected")
    };
    [[nodiscard]] Words words() const;

    // A step as a person reads it ("read-back", "remount", "capacity check").
    [[nodiscard]] static QString stepNoun(Step step);
    [[nodiscard]] static QString stepNoun(Stage stage);

    // The values as the report writes them ("notRun", "erased", "readBack",
    // "safe"); the README lists them. fromValue is their inverse (nothing for an unknown word).
    [[nodiscard]] static QString value(Probe v);
    [[nodiscard]] static QString value(Erase v);
    [[nodiscard]] static QString value(ReadBack v);
    [[nodiscard]] static QString value(Eject v);
    [[nodiscard]] static QString value(Stage v);
    [[nodiscard]] static QString value(Step v);
    [[nodiscard]] static QString value(Verdict v);
    // Defined for the seven enums above.
    template <typename E> [[nodiscard]] static std::optional<E> fromValue(const QString &word);

    friend bool operator==(const DriveReport &, const DriveReport &) = default;
};

struct BatchReport {
    QString source;
    qint64 payloadBytes = 0;
    qint64 payloadFiles = 0;
    QDateTime started;
    QDateTime ended;
    // One of the Outcome values for a run: success, readBackFailed,
    // ejectIncomplete, failed, running, stopped or abandoned.
    QString outcome;
    // The worst of the rows and the job's own, set with outcome; the exit status follows it.
    Outcome::Severity severity = Outcome::Severity::Failed;
    // Every drive's verdict counted, for summaries that must add up.
    struct Counts {
        int total = 0, safe = 0, readBackFailed = 0, ejectIncomplete = 0, failed = 0, probed = 0, untouched = 0,
            leftAlone = 0, running = 0, abandoned = 0, ejected = 0;
        // Not to be handed out: failed, read back wrong, or checked and refused.
        [[nodiscard]] int bad() const { return readBackFailed + failed; }
    };
    [[nodiscard]] static Counts count(const QList<const DriveReport *> &rows);
    [[nodiscard]] Counts counts() const;
    friend bool operator==(const BatchReport &, const BatchReport &) = default;
    // What wrote the file: "batch" (the window's or the headless runner's) or "station".
    QString mode = QStringLiteral("batch");
    QList<DriveReport> drives;

    // Each row settled, and the run's outcome from the worst of them and the job's own.
    void settle(JobOutcome::Kind job);

    [[nodiscard]] QByteArray toJson() const;
    // One row per drive; the batch's fields repeat on every row, so each row
    // stands on its own in a spreadsheet.
    [[nodiscard]] QByteArray toCsv() const;
    // By the name's extension (.json or .csv, any case); the file is replaced
    // whole or not at all. The reason when it could not be written.
    [[nodiscard]] std::optional<QString> save(const QString &path) const;
    // Whether save() knows the path's format.
    [[nodiscard]] static bool knownFormat(const QString &path);
    // Why a report could not be saved at `path` (unknown ending, no such
    // folder, a folder it may not write in); nothing when it could.
    [[nodiscard]] static std::optional<QString> pathProblem(const QString &path);
    // A reason on one line: line breaks become "; ".
    [[nodiscard]] static QString oneLine(const QString &text);
};
