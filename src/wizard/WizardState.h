#pragma once

// Complete, so QML can hand the engine to refresh() and startJob().
#include "CopyEngine.h"
#include "DiskService.h"
#include "Types.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class DriveActivity;
class QThreadPool;
class WindowWatcher;

// The one model behind the six-step wizard: the user's choices, the measured
// payload, the drive list and selection, the current step and the outcome of
// the last job. Everything lives on the main thread; background work hands its
// results back through queued calls that check the model still exists.
//
// For QML, `filesystem` is its raw value ("exFAT", "fat32", …), `drives` a list
// of maps with the six USBDrive fields, `smallestSelected` and `payload` such a
// map or undefined. The derived values all notify through derivedChanged, which
// every setter of a field they read emits.
class WizardState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString srcPath READ srcPath WRITE setSrcPath NOTIFY srcPathChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(QString filesystem READ filesystemRawValue WRITE setFilesystemRawValue NOTIFY filesystemChanged)
    Q_PROPERTY(QVariantList drives READ drivesList NOTIFY drivesChanged)
    Q_PROPERTY(QStringList selection READ selectionList WRITE setSelectionList NOTIFY selectionChanged)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    // Why the disk tool could not list any drive on the last scan; empty when it could.
    Q_PROPERTY(QString scanProblem READ scanProblem NOTIFY scanningChanged)
    Q_PROPERTY(QString scanProblemHint READ scanProblemHint NOTIFY scanningChanged)
    Q_PROPERTY(QVariant payload READ payloadVariant WRITE setPayloadVariant NOTIFY payloadChanged)
    Q_PROPERTY(bool hasPayload READ hasPayload NOTIFY payloadChanged)
    Q_PROPERTY(bool payloadScanning READ payloadScanning NOTIFY payloadScanningChanged)
    Q_PROPERTY(bool showingConfirm READ showingConfirm WRITE setShowingConfirm NOTIFY showingConfirmChanged)
    Q_PROPERTY(QStringList stuckNodes READ stuckNodes WRITE setStuckNodes NOTIFY stuckNodesChanged)
    // Drives with an eject from step 6 under way, each listed once until its last attempt answers.
    Q_PROPERTY(QStringList ejectingNodes READ ejectingNodes NOTIFY ejectingNodesChanged)
    Q_PROPERTY(int currentStep READ currentStep WRITE setCurrentStep NOTIFY currentStepChanged)
    Q_PROPERTY(QString resultTitle READ resultTitle NOTIFY resultTitleChanged)
    // The last job failed or was cancelled: nothing can be said of its copies.
    Q_PROPERTY(bool batchFailed READ batchFailed NOTIFY resultTitleChanged)
    // Whether the job reads every file back after copying; on unless the user unticks it.
    Q_PROPERTY(bool readBack READ readBack WRITE setReadBack NOTIFY readBackChanged)
    // Drives of the last job that failed the read-back: {node, file, reason} each.
    Q_PROPERTY(QVariantList readBackFaults READ readBackFaults NOTIFY readBackFaultsChanged)
    // Whether a drive that fails drops out alone while the batch finishes the others.
    Q_PROPERTY(bool keepGoing READ keepGoing WRITE setKeepGoing NOTIFY keepGoingChanged)
    // Seconds a drive's copy, flush or read-back may go without progress
    // before the job leaves it behind as stalled.
    Q_PROPERTY(double stallLimit READ stallLimit WRITE setStallLimit NOTIFY stallLimitChanged)
    // Whether each stick's real capacity is checked before its erase.
    Q_PROPERTY(bool probe READ probe WRITE setProbe NOTIFY probeChanged)
    // Step 6's rows: one map per drive of the last job, from the job's own
    // records (never from the live drive list, which drops ejected sticks):
    // node, name, port, sizeBytes, labelText, outcome, state, advice, tone
    // ("ok", "warn", "danger"), stuck and ejectTitle.
    Q_PROPERTY(QVariantList results READ results NOTIFY resultsChanged)
    // Step 6's figures from the same records, adding up to the drives of the
    // job: copiedText, copiedOk, ejectedText, ejectedOk, elapsedText, verdictText, attention, total.
    Q_PROPERTY(QVariantMap resultSummary READ resultSummary NOTIFY resultsChanged)
    // True from startJob until its re-scan of the drives has been compared.
    Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)

    Q_PROPERTY(bool srcValid READ srcValid NOTIFY derivedChanged)
    Q_PROPERTY(QStringList selectedNodes READ selectedNodes NOTIFY derivedChanged)
    Q_PROPERTY(QVariant smallestSelected READ smallestSelectedVariant NOTIFY derivedChanged)
    Q_PROPERTY(bool payloadFits READ payloadFits NOTIFY derivedChanged)
    // Why the measured payload does not fit a fresh volume on a ticked drive
    // although it is under 99 % of its size; "" otherwise.
    Q_PROPERTY(QString fitProblem READ fitProblem NOTIFY derivedChanged)
    Q_PROPERTY(bool canStart READ canStart NOTIFY derivedChanged)
    // What the job's pre-flight would refuse without looking at any drive (a
    // file FAT32 cannot hold, names that clash, a label that cannot be
    // written), as one sentence naming the files; empty when nothing stands.
    Q_PROPERTY(QString preflightProblem READ preflightProblem NOTIFY derivedChanged)
    Q_PROPERTY(QString confirmMessage READ confirmMessage NOTIFY derivedChanged)
    Q_PROPERTY(QString finalLabel READ finalLabel NOTIFY derivedChanged)
    // User-perceived characters of finalLabel, as the label step counts them.
    Q_PROPERTY(int finalLabelCharacters READ finalLabelCharacters NOTIFY derivedChanged)
    // One map per filesystem, in choice order: id (raw value), displayName,
    // summary, available, reason. All available until the disk tool answers.
    Q_PROPERTY(QVariantList filesystems READ filesystemsList NOTIFY filesystemsChanged)

public:
    // Returns the chosen folder, or nothing when the user cancelled.
    using FolderChooser = std::function<std::optional<QString>()>;
    // Runs on a background worker; must not touch the model.
    using Measurer = std::function<DiskService::FileIndex(const QString &src)>;
    // Runs on a worker, where disk-tool commands end when the model shuts down.
    using DriveScanner = std::function<DiskService::DriveScan()>;
    using FilesystemLister = std::function<QList<DiskService::FilesystemSupport>()>;
    // Runs on a worker of its own; the command line that worked, or nothing.
    // Ejects the drive, held to its identity; the command line that worked, or nothing.
    using Ejector = std::function<std::optional<QString>(const USBDrive &drive, double retryPause)>;

    explicit WizardState(QObject *parent = nullptr);
    ~WizardState() override;

    [[nodiscard]] QString srcPath() const { return m_srcPath; }
    void setSrcPath(const QString &path);

    [[nodiscard]] QString label() const { return m_label; }
    void setLabel(const QString &label);

    [[nodiscard]] TargetFilesystem filesystem() const { return m_filesystem; }
    void setFilesystem(TargetFilesystem fs);
    [[nodiscard]] QString filesystemRawValue() const { return m_filesystem.rawValue(); }
    // Ignores anything but the four raw values.
    void setFilesystemRawValue(const QString &raw);

    [[nodiscard]] const QList<USBDrive> &drives() const { return m_drives; }
    void setDrives(const QList<USBDrive> &drives);
    [[nodiscard]] QVariantList drivesList() const;

    [[nodiscard]] const QSet<QString> &selection() const { return m_selection; }
    void setSelection(const QSet<QString> &selection);
    // Sorted, so QML sees a stable order; the selection itself is a set.
    [[nodiscard]] QStringList selectionList() const;
    void setSelectionList(const QStringList &nodes);
    Q_INVOKABLE void setNodeSelected(const QString &node, bool selected);
    Q_INVOKABLE bool isNodeSelected(const QString &node) const { return m_selection.contains(node); }

    [[nodiscard]] bool scanning() const { return m_scanning; }
    [[nodiscard]] QString scanProblem() const { return m_scanProblem; }
    [[nodiscard]] static QString scanProblemHint();

    [[nodiscard]] const std::optional<PayloadSummary> &payload() const { return m_payload; }
    void setPayload(const std::optional<PayloadSummary> &payload);
    [[nodiscard]] bool hasPayload() const { return m_payload.has_value(); }
    [[nodiscard]] QVariant payloadVariant() const;
    // QML may only clear it (null or undefined); a measurement sets it.
    void setPayloadVariant(const QVariant &value);

    [[nodiscard]] bool payloadScanning() const { return m_payloadScanning; }

    [[nodiscard]] bool showingConfirm() const { return m_showingConfirm; }
    void setShowingConfirm(bool showing);

    [[nodiscard]] QStringList stuckNodes() const { return m_stuckNodes; }
    void setStuckNodes(const QStringList &nodes);
    [[nodiscard]] QStringList ejectingNodes() const;

    [[nodiscard]] int currentStep() const { return m_currentStep; }
    // Clamped to 1…6.
    void setCurrentStep(int step);

    [[nodiscard]] QString resultTitle() const { return m_resultTitle; }
    [[nodiscard]] bool readBack() const { return m_readBack; }
    void setReadBack(bool on);
    [[nodiscard]] QVariantList readBackFaults() const { return m_readBackFaults; }
    [[nodiscard]] bool keepGoing() const { return m_keepGoing; }
    void setKeepGoing(bool on);
    [[nodiscard]] double stallLimit() const { return m_stallLimit; }
    void setStallLimit(double seconds);
    [[nodiscard]] bool probe() const { return m_probe; }
    void setProbe(bool on);
    [[nodiscard]] bool batchFailed() const;
    [[nodiscard]] bool starting() const { return m_starting; }
    [[nodiscard]] QVariantList results() const;
    [[nodiscard]] QVariantMap resultSummary() const;
    // What the last job did to each drive, as the job recorded it (a retried eject updates it).
    [[nodiscard]] const BatchReport &records() const { return m_records; }

    // Derived values, computed afresh on every read.
    [[nodiscard]] bool srcValid() const;
    [[nodiscard]] QStringList selectedNodes() const;
    [[nodiscard]] std::optional<USBDrive> smallestSelected() const;
    [[nodiscard]] QVariant smallestSelectedVariant() const;
    // The measured payload fits the smallest selected drive with 1 % to
    // spare; true while either is unknown.
    [[nodiscard]] bool payloadFits() const;
    [[nodiscard]] QString fitProblem() const;
    [[nodiscard]] bool canStart() const;
    [[nodiscard]] QString preflightProblem() const;
    [[nodiscard]] QString confirmMessage() const;
    [[nodiscard]] QString finalLabel() const;
    [[nodiscard]] int finalLabelCharacters() const;

    Q_INVOKABLE void goNext();
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void resetForNewBatch();
    Q_INVOKABLE void pickSource();
    Q_INVOKABLE void updatePayload();
    // A drop on the step-1 card. Only the first item counts; the check that it
    // is a local folder runs off the main thread, and only a folder becomes
    // srcPath (files and remote items are ignored without a word). False when
    // nothing was dropped.
    Q_INVOKABLE bool dropSource(const QVariantList &urls);
    Q_INVOKABLE void refresh(CopyEngine *engine);
    // Keeps the drive list in step with the sticks while the window is open:
    // each disk that comes or goes scans again (not while a job runs; once it
    // has ended), and a tick whose drive left is dropped with a log line.
    Q_INVOKABLE void followDrives(CopyEngine *engine);
    [[nodiscard]] DriveActivity *driveActivity() const { return m_activity; }
    // Scans the drives again first: the job starts only when every selected
    // drive still has the name and size of the row that was ticked; otherwise
    // it logs what changed and returns to step 3 with the fresh list.
    Q_INVOKABLE void startJob(CopyEngine *engine);

    // Asks the disk tool in the background which filesystems it can create.
    // When the answer says the chosen one cannot be made, the first that can
    // becomes the choice.
    Q_INVOKABLE void checkFilesystems();
    [[nodiscard]] const QList<DiskService::FilesystemSupport> &filesystemSupport() const { return m_fsSupport; }
    [[nodiscard]] QVariantList filesystemsList() const;
    Q_INVOKABLE bool isFilesystemAvailable(const QString &raw) const;

    // Ejects one drive that stayed attached, off the main thread. On success
    // the drive leaves stuckNodes; either way the engine's log gets a line.
    // Each call is one more attempt, also while an earlier one still runs;
    // the drive is in ejectingNodes until the last of them answers. After a
    // failed batch this is the drive's first eject, and its line says so.
    Q_INVOKABLE void retryEject(CopyEngine *engine, const QString &node);

    // One time-stamped line in the diagnostic log; errors are swallowed.
    void diag(const QString &message) const;

    [[nodiscard]] WindowWatcher *windowWatcher() const { return m_watcher; }

    // Tests swap these for ones they can steer; the defaults are the desktop's
    // folder dialog, DiskService::indexFiles and DiskService::scanDrives.
    void setFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }
    // The default: the toolkit's modal folder dialog.
    [[nodiscard]] static FolderChooser desktopFolderChooser();
    void setMeasurer(Measurer measurer) { m_measure = std::move(measurer); }
    void setDriveScanner(DriveScanner scanner) { m_scanDrives = std::move(scanner); }
    void setFilesystemLister(FilesystemLister lister) { m_listFilesystems = std::move(lister); }
    void setEjector(Ejector ejector) { m_eject = std::move(ejector); }

    [[nodiscard]] static QVariantMap driveToMap(const USBDrive &drive);

    // Where measurements, drive scans and filesystem checks run.
    [[nodiscard]] QThreadPool *backgroundPool() const { return m_pool; }
    // Where retried ejects run: every drive may wait on its own eject at once.
    [[nodiscard]] QThreadPool *ejectPool() const { return m_ejectPool; }

    // For quitting: every background task is asked to stop (a disk-tool
    // command it runs is ended, a folder walk stops at its next entry) and
    // waited for at most `msecs`. True when none is left. No new task starts
    // afterwards.
    bool shutdown(int msecs);

Q_SIGNALS:
    void srcPathChanged();
    void labelChanged();
    void filesystemChanged();
    void drivesChanged();
    void selectionChanged();
    void scanningChanged();
    void payloadChanged();
    void payloadScanningChanged();
    void showingConfirmChanged();
    void stuckNodesChanged();
    void ejectingNodesChanged();
    void currentStepChanged();
    void resultTitleChanged();
    void readBackChanged();
    void readBackFaultsChanged();
    void keepGoingChanged();
    void stallLimitChanged();
    void probeChanged();
    void startingChanged();
    void resultsChanged();
    void derivedChanged();
    void filesystemsChanged();

private:
    // Sets step 6's records directly, as a finished job would.
    friend class UiKit;
    void setScanning(bool scanning);
    void setPayloadScanning(bool scanning);
    void setResultTitle(const QString &title);
    void applyMeasurement(int generation, const std::shared_ptr<const DiskService::FileIndex> &index,
                          TargetFilesystem checkedFor, const std::optional<QString> &problem);
    // Checks the measured files again for the chosen filesystem, on the worker.
    void recheckPayload();
    void scan(CopyEngine *engine, bool live);
    void applyScan(const DiskService::DriveScan &result, CopyEngine *engine, bool live);
    void liveRescan();
    void applyOutcome(const JobOutcome &outcome, const QStringList &jobDisks, const BatchReport &records,
                      const QList<USBDrive> &held);
    void setRecords(const BatchReport &records, const QList<USBDrive> &held);
    void applyFilesystems(int generation, const QList<DiskService::FilesystemSupport> &support);
    void applyRetry(CopyEngine *engine, const QString &node, bool ejected, bool firstEject,
                    const QString &changed = {});
    void setStarting(bool starting);
    void startAfterRescan(const QList<USBDrive> &picked, const QList<USBDrive> &found, CopyEngine *engine);

    QString m_srcPath;
    QString m_label = QStringLiteral("USB_DRIVE");
    TargetFilesystem m_filesystem = TargetFilesystem::exFAT;
    QList<USBDrive> m_drives;
    QSet<QString> m_selection;
    bool m_scanning = false;
    QString m_scanProblem;
    std::optional<PayloadSummary> m_payload;
    bool m_payloadScanning = false;
    bool m_showingConfirm = false;
    QStringList m_stuckNodes;
    // Attempts in flight per drive.
    QHash<QString, int> m_ejecting;
    int m_currentStep = 1;
    QString m_resultTitle;
    bool m_readBack = true;
    bool m_keepGoing = false;
    double m_stallLimit = CopyEngine::kDefaultStallLimit;
    bool m_probe = true;
    QVariantList m_readBackFaults;
    BatchReport m_records;
    QList<USBDrive> m_recordDrives; // the job's drives as it held them, for their names
    void setReadBackFaults(const QVariantList &faults);
    // Whether the last batch named this drive as failed (read-back or dropped out).
    [[nodiscard]] bool faultNamed(const QString &node) const;
    // Whether the last job's record calls this drive safe (a retried eject counts).
    [[nodiscard]] bool recordSafe(const QString &node) const;
    bool m_starting = false;
    int m_payloadGen = 0;
    // The files of the last measurement and what the filesystem cannot hold of them.
    std::shared_ptr<const DiskService::FileIndex> m_index;
    QString m_payloadProblem;

    FolderChooser m_chooseFolder;
    Measurer m_measure;
    DriveScanner m_scanDrives;
    FilesystemLister m_listFilesystems;
    Ejector m_eject;
    QList<DiskService::FilesystemSupport> m_fsSupport;
    int m_fsCheckGen = 0;
    WindowWatcher *m_watcher = nullptr;
    DriveActivity *m_activity = nullptr;
    QPointer<CopyEngine> m_liveEngine;
    bool m_liveDirty = false;
    bool m_listenedBefore = false;

    // Shared with the tasks, which may outlive a shutdown that gave up waiting.
    struct Background;
    std::shared_ptr<Background> m_background;
    QThreadPool *m_pool = nullptr;
    QThreadPool *m_ejectPool = nullptr;
    // Runs fn on `pool` under the model's watch, unless the model shuts down.
    void runInBackground(QThreadPool *pool, std::function<void()> fn);
};
