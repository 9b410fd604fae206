/*
 * Holds the wizard's choices and results and runs the slow disk work behind them on worker
 * threads. Setters store a changed value and emit signals, while derived values are computed from
 * the fields when asked for. Workers get copies of what they need and post results back to the
 * main thread, where stale ones are dropped. A job goes from startJob() through a fresh scan to
 * startAfterRescan(), which hands it to the engine, and returns through applyOutcome(). Live drive
 * changes wait in m_liveDirty while a scan, start or job is under way.
 */
#include "WizardState.h"

#include "CopyEngine.h"
#include "DiagLog.h"
#include "DiskRules.h"
#include "DriveActivity.h"
#include "DiskService.h"
#include "PlatformTexts.h"
#include "WindowWatcher.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QDeadlineTimer>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <atomic>

namespace {

constexpr int kFirstStep = 1;
constexpr int kLastStep = 6;

// This title doubles as a state: batchFailed() compares the current title with it. Setting and
// comparing must both go through this function, or a reworded title would break the test.
QString failedTitle()
{
    return QStringLiteral("Failed");
}

std::optional<QString> chooseFolderWithDialog()
{
    // QFileDialog needs a widget application; without one there is nothing to show.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("WizardState::pickSource: no QApplication, folder chooser unavailable");
        return std::nullopt;
    }
    // Static helper: modal, and the desktop's own dialog when the platform theme has one.
    const QString dir = QFileDialog::getExistingDirectory(nullptr, QString(), QString(), QFileDialog::ShowDirsOnly);
    if (dir.isEmpty())
        return std::nullopt;
    return dir;
}

// Hands a result from a worker to the main thread. The application object
// outlives every model, so the call itself never targets a dead receiver; the
// functor checks the model through its QPointer.
template <typename F>
void postToMain(F &&fn)
{
    // Once the application object is gone the result is simply dropped.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::forward<F>(fn), Qt::QueuedConnection);
}

} // namespace

// Held by shared pointer in the model and in every pool task, so a task can still read the flag
// while the model is being destroyed. The flag is atomic because the main thread sets it while
// workers read it.
struct WizardState::Background {
    std::atomic<bool> stop{false};
    DiskService::CommandWatch watch;
};

WizardState::WizardState(QObject *parent)
    : QObject(parent)
    , m_chooseFolder(chooseFolderWithDialog)
    , m_measure([](const QString &src) { return DiskService::indexFiles(src); })
    , m_scanDrives([] { return DiskService::listDrives(); })
    , m_listFilesystems([] { return DiskService::listFilesystems(); })
    , m_eject([](const USBDrive &drive, double pause) -> std::optional<QString> {
        // Held to the drive the job had: another disk under its name is refused.
        const DiskService::HeldToDrive held(drive);
        return DiskService::ejectDisk(drive.node, pause);
    })
{
    // Every filesystem counts as available until checkFilesystems() brings an answer, so the
    // choice is usable from the start.
    for (const TargetFilesystem fs : TargetFilesystem::allCases())
        m_fsSupport.append({fs, true, QString()});
    m_watcher = new WindowWatcher(this);

    m_background = std::make_shared<Background>();
    Background *bg = m_background.get();
    // Captures the plain pointer on purpose: the watch lives inside Background, so a shared
    // pointer here would make the object own itself and it would not be freed.
    bg->watch.shouldCancel = [bg] { return bg->stop.load(); };
    // Pools of their own, not the global one capped at the core count: a slow
    // walk of a huge folder must never hold up a drive refresh, nor an eject
    // waiting on a busy drive the retries for other drives.
    m_pool = new QThreadPool(this);
    m_pool->setMaxThreadCount(16);
    m_ejectPool = new QThreadPool(this);
    m_ejectPool->setMaxThreadCount(64);
}

WizardState::~WizardState()
{
    // The pools wait for their tasks as they go; ask those to end first.
    m_background->stop = true;
}

// Tests the stop flag twice: here to refuse new work, and again in the task, which may have waited
// in the queue while shutdown() ran. Work dropped either way posts no result, so a flag such as
// m_scanning set for it stays set.
void WizardState::runInBackground(QThreadPool *pool, std::function<void()> fn)
{
    if (m_background->stop)
        return;
    pool->start([bg = m_background, fn = std::move(fn)] {
        if (bg->stop)
            return;
        const DiskService::WatchScope watching(&bg->watch);
        fn();
    });
}

bool WizardState::shutdown(int msecs)
{
    m_background->stop = true;
    QDeadlineTimer deadline(msecs);
    // A process left to exit() would outlive a quit that gives up waiting.
    if (m_activity)
        m_activity->stop();
    // Both pools share one time budget: of 1500 ms, a first wait of 1200 ms leaves 300 ms for the
    // ejects. The lower bound of 0 matters because waitForDone() takes a negative time as waiting
    // without limit.
    const bool main = m_pool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime())));
    const bool ejects = m_ejectPool->waitForDone(int(std::max<qint64>(0, deadline.remainingTime())));
    return main && ejects;
}

QString WizardState::scanProblemHint()
{
    return PlatformText::text(PlatformText::DiskToolDownHint);
}

// ---- fields ---------------------------------------------------------------

void WizardState::setSrcPath(const QString &path)
{
    if (m_srcPath == path)
        return;
    m_srcPath = path;
    Q_EMIT srcPathChanged();
    // srcValid(), canStart() and confirmMessage() are computed from the path, so whoever shows
    // them has to read them again.
    Q_EMIT derivedChanged();
}

void WizardState::setLabel(const QString &label)
{
    if (m_label == label)
        return;
    m_label = label;
    Q_EMIT labelChanged();
    Q_EMIT derivedChanged();
}

void WizardState::setFilesystem(TargetFilesystem fs)
{
    if (m_filesystem == fs)
        return;
    m_filesystem = fs;
    Q_EMIT filesystemChanged();
    Q_EMIT derivedChanged();
    // The label and space checks use the new filesystem at once. The check of the files runs on a
    // worker and announces itself with another derivedChanged().
    recheckPayload();
}

void WizardState::setFilesystemRawValue(const QString &raw)
{
    if (const auto fs = TargetFilesystem::fromRawValue(raw))
        setFilesystem(*fs);
    else
        qWarning("WizardState: unknown filesystem %s ignored", qUtf8Printable(raw));
}

void WizardState::setDrives(const QList<USBDrive> &drives)
{
    if (m_drives == drives)
        return;
    // The selection is not pruned here. Callers that replace the list after a scan set the
    // selection first, and selectedNodes() ignores ticks without a matching drive.
    m_drives = drives;
    Q_EMIT drivesChanged();
    Q_EMIT derivedChanged();
}

QVariantMap WizardState::driveToMap(const USBDrive &drive)
{
    // "excludeReason" is present in every map; without a reason it holds null, so QML can test it
    // without meeting an undefined key.
    return {
        {QStringLiteral("node"), drive.node},
        {QStringLiteral("display"), drive.display},
        {QStringLiteral("sizeBytes"), drive.sizeBytes},
        {QStringLiteral("proto"), drive.proto},
        {QStringLiteral("port"), drive.port},
        {QStringLiteral("serial"), drive.serial},
        {QStringLiteral("eligible"), drive.eligible},
        {QStringLiteral("excludeReason"),
         drive.excludeReason ? QVariant(*drive.excludeReason) : QVariant::fromValue(nullptr)},
    };
}

QVariantList WizardState::drivesList() const
{
    QVariantList list;
    list.reserve(m_drives.size());
    for (const USBDrive &d : m_drives)
        list.append(driveToMap(d));
    return list;
}

void WizardState::setSelection(const QSet<QString> &selection)
{
    if (m_selection == selection)
        return;
    m_selection = selection;
    Q_EMIT selectionChanged();
    Q_EMIT derivedChanged();
}

QStringList WizardState::selectionList() const
{
    // A QSet has no dependable order, so the list is sorted to give the same selection the same
    // text order each time.
    QStringList list(m_selection.cbegin(), m_selection.cend());
    list.sort();
    return list;
}

void WizardState::setSelectionList(const QStringList &nodes)
{
    setSelection(QSet<QString>(nodes.cbegin(), nodes.cend()));
}

void WizardState::setNodeSelected(const QString &node, bool selected)
{
    // Works on a copy and goes through setSelection(), so ticking a drive that is already ticked
    // emits nothing.
    QSet<QString> next = m_selection;
    if (selected)
        next.insert(node);
    else
        next.remove(node);
    setSelection(next);
}

void WizardState::setScanning(bool scanning)
{
    if (m_scanning == scanning)
        return;
    m_scanning = scanning;
    Q_EMIT scanningChanged();
}

void WizardState::setPayload(const std::optional<PayloadSummary> &payload)
{
    if (m_payload == payload)
        return;
    m_payload = payload;
    // Clearing the payload also drops the file index and its problem text, which would otherwise
    // judge the next source by the old files. Setting a payload leaves them alone, because
    // applyMeasurement() stores them just before it calls this.
    if (!payload) {
        m_index.reset();
        m_payloadProblem.clear();
    }
    Q_EMIT payloadChanged();
    Q_EMIT derivedChanged();
}

QVariant WizardState::payloadVariant() const
{
    if (!m_payload)
        return {};
    return QVariantMap{
        {QStringLiteral("bytes"), m_payload->bytes},
        {QStringLiteral("files"), m_payload->files},
        {QStringLiteral("hidden"), m_payload->hidden},
    };
}

void WizardState::setPayloadVariant(const QVariant &value)
{
    // Both undefined and null from QML clear the payload. In a map, a missing key counts as 0:
    // {"bytes": 5} gives 5 bytes, 0 files and 0 hidden.
    if (!value.isValid() || value.isNull()) {
        setPayload(std::nullopt);
        return;
    }
    const QVariantMap map = value.toMap();
    setPayload(PayloadSummary{map.value(QStringLiteral("bytes")).toLongLong(),
                              map.value(QStringLiteral("files")).toLongLong(),
                              map.value(QStringLiteral("hidden")).toLongLong()});
}

void WizardState::setPayloadScanning(bool scanning)
{
    if (m_payloadScanning == scanning)
        return;
    m_payloadScanning = scanning;
    Q_EMIT payloadScanningChanged();
}

void WizardState::setShowingConfirm(bool showing)
{
    if (m_showingConfirm == showing)
        return;
    m_showingConfirm = showing;
    Q_EMIT showingConfirmChanged();
}

void WizardState::setStuckNodes(const QStringList &nodes)
{
    if (m_stuckNodes == nodes)
        return;
    m_stuckNodes = nodes;
    Q_EMIT stuckNodesChanged();
    Q_EMIT resultsChanged(); // each row says whether its drive is stuck
}

void WizardState::setCurrentStep(int step)
{
    // Out-of-range steps stop at the ends, so goNext() on step 6 gives 7, is clamped to 6 and
    // emits nothing. goBack() relies on the same at step 1.
    step = std::clamp(step, kFirstStep, kLastStep);
    if (m_currentStep == step)
        return;
    m_currentStep = step;
    Q_EMIT currentStepChanged();
}

// True for a batch that failed as a whole. One that went on without some drives gets a different
// title and is not counted here.
bool WizardState::batchFailed() const
{
    return m_resultTitle == failedTitle();
}

void WizardState::setReadBack(bool on)
{
    if (m_readBack == on)
        return;
    m_readBack = on;
    Q_EMIT readBackChanged();
}

void WizardState::setProbe(bool on)
{
    if (m_probe == on)
        return;
    m_probe = on;
    Q_EMIT probeChanged();
}

void WizardState::setKeepGoing(bool on)
{
    if (m_keepGoing == on)
        return;
    m_keepGoing = on;
    Q_EMIT keepGoingChanged();
}

void WizardState::setStallLimit(double seconds)
{
    // Written as a negated "greater than" so that NaN is refused along with zero and negative
    // values; "seconds <= 0" would be false for NaN and let it in.
    if (m_stallLimit == seconds || !(seconds > 0))
        return;
    m_stallLimit = seconds;
    Q_EMIT stallLimitChanged();
}

void WizardState::setReadBackFaults(const QVariantList &faults)
{
    if (m_readBackFaults == faults)
        return;
    m_readBackFaults = faults;
    Q_EMIT readBackFaultsChanged();
}

void WizardState::setResultTitle(const QString &title)
{
    if (m_resultTitle == title)
        return;
    m_resultTitle = title;
    Q_EMIT resultTitleChanged();
}

// ---- derived values -------------------------------------------------------

bool WizardState::srcValid() const
{
    if (m_srcPath.isEmpty())
        return false;
    // QFileInfo follows symbolic links, so a link to a folder counts as a folder.
    const QFileInfo info(m_srcPath);
    // Asked of the disk at every call and not cached, so a folder deleted later makes this false
    // without any signal having been sent.
    return info.exists() && info.isDir();
}

// Walks the drive list rather than the selection. The result therefore has list order and leaves
// out ticks for drives that are ineligible or gone. The confirmation text and startJob() both use
// it, so they go by the same rule.
QStringList WizardState::selectedNodes() const
{
    QStringList nodes;
    for (const USBDrive &d : m_drives) {
        if (d.eligible && m_selection.contains(d.node))
            nodes.append(d.node);
    }
    return nodes;
}

std::optional<USBDrive> WizardState::smallestSelected() const
{
    std::optional<USBDrive> smallest;
    for (const USBDrive &d : m_drives) {
        // Strictly smaller: among equal sizes the first listed wins.
        if (d.eligible && m_selection.contains(d.node) && (!smallest || d.sizeBytes < smallest->sizeBytes))
            smallest = d;
    }
    return smallest;
}

QVariant WizardState::smallestSelectedVariant() const
{
    const auto smallest = smallestSelected();
    return smallest ? QVariant(driveToMap(*smallest)) : QVariant();
}

bool WizardState::payloadFits() const
{
    // Two tests in turn: a rough bound on the smallest drive, then the exact calculation for the
    // selected ones. A drive of 8,000,000,000 bytes passes the rough bound with up to
    // 7,920,000,000 bytes of payload.
    const auto smallest = smallestSelected();
    if (!m_payload || !smallest)
        return true;
    // An unmeasured payload never blocks; the job checks again before erasing.
    return double(smallest->sizeBytes) * 0.99 >= double(m_payload->bytes) && fitProblem().isEmpty();
}

// Needs a file index whose byte total equals the payload's. A payload set through
// setPayloadVariant() may have no index or an older one; then there is nothing to calculate from
// and no problem is reported.
QString WizardState::fitProblem() const
{
    // 99 % of the size is only an outer bound: the fresh volume keeps its own
    // structures, and every file fills whole clusters.
    if (!m_index || !m_payload || m_index->bytes != m_payload->bytes)
        return {};
    for (const USBDrive &d : m_drives) {
        // Drives below the rough bound are skipped because payloadFits() already refuses them. The
        // text returned belongs to the first remaining drive in list order that lacks space.
        if (!d.eligible || !m_selection.contains(d.node) || double(d.sizeBytes) * 0.99 < double(m_payload->bytes))
            continue;
        if (const auto problem = DiskService::spaceProblem(*m_index, m_filesystem, d.sizeBytes, d.node))
            return *problem;
    }
    return {};
}

bool WizardState::canStart() const
{
    // Neither a running measurement nor a pending start is considered here; startJob() itself
    // turns away a second call.
    return srcValid() && !selectedNodes().isEmpty() && payloadFits() && preflightProblem().isEmpty();
}

QString WizardState::preflightProblem() const
{
    // The label's problem comes first and hides one with the files, so the user sees one text at a
    // time.
    if (const auto problem = DiskService::labelProblem(finalLabel(), m_filesystem))
        return *problem;
    return m_payloadProblem;
}

QString WizardState::finalLabel() const
{
    return DiskService::finalLabel(m_label, m_filesystem);
}

int WizardState::finalLabelCharacters() const
{
    const QString text = finalLabel();
    // Counts what a reader sees as characters: "CAFE" followed by a combining accent has five code
    // units but counts as 4. The finder starts at 0 and returns -1 past the end, so an empty label
    // gives 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString WizardState::confirmMessage() const
{
    // Taken from selectedNodes(), so a tick left on a missing drive is not listed. With a measured
    // payload the amount reads like "1.5 GB (12 files, 3 hidden skipped)".
    const QStringList nodes = selectedNodes();
    QString text = QStringLiteral("This will COMPLETELY ERASE ") + QString::number(nodes.size())
        + QStringLiteral(" drive(s):\n");
    QStringList lines;
    for (const QString &node : nodes)
        lines.append(QStringLiteral("  \u2022 /dev/") + node);
    text += lines.join(QLatin1Char('\n'));

    QString amount = QStringLiteral("an unknown amount");
    if (m_payload) {
        amount = DiskService::formatBytes(m_payload->bytes) + QStringLiteral(" (") + QString::number(m_payload->files)
            + QStringLiteral(" files, ") + QString::number(m_payload->hidden) + QStringLiteral(" hidden skipped)");
    }
    text += QStringLiteral("\n\nFormat as ") + m_filesystem.displayName() + QStringLiteral(" '") + finalLabel()
        + QStringLiteral("' and copy ") + amount + QStringLiteral(" from:\n") + m_srcPath;
    return text;
}

// ---- step moves -----------------------------------------------------------

void WizardState::goNext()
{
    setCurrentStep(m_currentStep + 1);
}

void WizardState::goBack()
{
    setCurrentStep(m_currentStep - 1);
}

void WizardState::resetForNewBatch()
{
    // Source, label, filesystem and drive list stay for the next batch.
    setSelection({});
    // The path stays, so no srcPathChanged() follows from this; the payload returns through
    // another updatePayload().
    setPayload(std::nullopt);
    setResultTitle(QString());
    setStuckNodes({});
    setReadBackFaults({});
    setRecords({}, {});
    setCurrentStep(kFirstStep);
}

// ---- source selection and measurement -------------------------------------

WizardState::FolderChooser WizardState::desktopFolderChooser()
{
    return chooseFolderWithDialog;
}

void WizardState::pickSource()
{
    if (!m_chooseFolder)
        return;
    const std::optional<QString> chosen = m_chooseFolder();
    // The screen measures when srcPath changes; nothing to start here.
    if (chosen && !chosen->isEmpty())
        setSrcPath(*chosen);
}

void WizardState::updatePayload()
{
    // Raised even when the source turns out to be invalid, so a measurement still running for an
    // earlier path no longer matches and cannot bring its payload back.
    const int generation = ++m_payloadGen;
    if (!srcValid()) {
        // Whatever still runs belongs to an older generation and will be dropped.
        setPayload(std::nullopt);
        setPayloadScanning(false);
        return;
    }
    setPayloadScanning(true);

    QPointer<WizardState> self(this);
    runInBackground(m_pool, [self, measure = m_measure, src = m_srcPath, generation, fs = m_filesystem] {
        // Shared and const, because the list can be long and recheckPayload() later reads it on a
        // worker while the main thread may be reading it too.
        auto index = std::make_shared<const DiskService::FileIndex>(measure(src));
        const auto problem = DiskService::payloadProblem(*index, fs);
        postToMain([self, generation, index, fs, problem] {
            if (self)
                self->applyMeasurement(generation, index, fs, problem);
        });
    });
}

void WizardState::applyMeasurement(int generation, const std::shared_ptr<const DiskService::FileIndex> &index,
                                   TargetFilesystem checkedFor, const std::optional<QString> &problem)
{
    // A newer call owns payloadScanning; a stale result changes nothing.
    if (generation != m_payloadGen)
        return;
    // The index and problem are stored before setPayload(), whose signals make listeners call
    // fitProblem() and preflightProblem().
    m_index = index;
    m_payloadProblem = problem.value_or(QString());
    setPayload(index->summary());
    setPayloadScanning(false);
    // Needed besides the signal in setPayload(), which stays silent when the totals equal the old
    // ones although the index or the problem text may have changed.
    Q_EMIT derivedChanged();
    // The filesystem may have been switched during the measurement. The answer just stored is then
    // for the former choice, and the recheck made at the switch had no index or an older one to
    // work on.
    if (checkedFor != m_filesystem)
        recheckPayload();
}

void WizardState::recheckPayload()
{
    // Without an index there is nothing to check yet; updatePayload() passes the filesystem along
    // when it measures.
    if (!m_index)
        return;
    const int generation = m_payloadGen;
    QPointer<WizardState> self(this);
    runInBackground(m_pool, [self, index = m_index, fs = m_filesystem, generation] {
        const auto problem = DiskService::payloadProblem(*index, fs);
        postToMain([self, index, fs, generation, problem] {
            // Only the answer for the files and filesystem chosen now counts.
            if (!self || generation != self->m_payloadGen || index != self->m_index || fs != self->m_filesystem)
                return;
            self->m_payloadProblem = problem.value_or(QString());
            Q_EMIT self->derivedChanged();
        });
    });
}

// The return value says whether the drop was taken, not whether the source changed. It is true for
// a URL that is not local and for a path that later proves to be no folder, both of which leave
// the source alone. Only the first URL counts.
bool WizardState::dropSource(const QVariantList &urls)
{
    if (urls.isEmpty())
        return false;
    const QUrl url = urls.first().toUrl();
    if (!url.isLocalFile())
        return true;
    // The folder test runs on a worker because asking a slow or sleeping mount could block the
    // window.
    QPointer<WizardState> self(this);
    // A file manager may hand a folder with a trailing slash; its name is still the last component.
    runInBackground(m_pool, [self, path = QDir::cleanPath(url.toLocalFile())] {
        // QFileInfo follows links, so a link to a folder is taken like the folder.
        const QFileInfo info(path);
        if (!info.exists() || !info.isDir())
            return;
        postToMain([self, path] {
            if (self)
                self->setSrcPath(path);
        });
    });
    return true;
}

// ---- drive refresh --------------------------------------------------------

void WizardState::refresh(CopyEngine *engine)
{
    scan(engine, false);
}

// One scan runs at a time. A request made meanwhile is dropped here, while liveRescan() remembers
// its own in m_liveDirty. The flag is set before the task is queued, so two calls in a row cannot
// both get through.
void WizardState::scan(CopyEngine *engine, bool live)
{
    if (m_scanning)
        return;
    setScanning(true);

    QPointer<WizardState> self(this);
    QPointer<CopyEngine> eng(engine);
    runInBackground(m_pool, [self, eng, live, scan = m_scanDrives, src = m_srcPath] {
        DiskService::DriveScan found = scan();
        // Uses the source path as it was when the scan was requested, copied because the worker
        // must not read the model's fields.
        DiskService::excludeDriveHolding(found.drives, src);
        postToMain([self, eng, live, found] {
            if (self)
                self->applyScan(found, eng.data(), live);
        });
    });
}

void WizardState::applyScan(const DiskService::DriveScan &result, CopyEngine *engine, bool live)
{
    const QList<USBDrive> &found = result.drives;
    m_scanProblem = result.problem;
    // Eligible drives only, so a drive that is still attached but has become ineligible loses its
    // tick like one that was pulled.
    QSet<QString> listed;
    for (const USBDrive &d : found) {
        if (d.eligible)
            listed.insert(d.node);
    }
    // With sdb and sdc ticked and a scan that finds sdc and sdd eligible, dropped is {sdb} and the
    // kept selection below is {sdc}. sdd is listed but not ticked.
    const QSet<QString> dropped = QSet<QString>(m_selection).subtract(listed);
    // Copied before setDrives() replaces the list: the swap test and the search for newly arrived
    // large drives both need the old one.
    const QList<USBDrive> before = m_drives;
    // A tick belongs to the drive it was given to: another stick that took the
    // identifier is not picked, however much it looks the same.
    QMap<QString, QString> swapped; // identifier -> what was ticked and what is there now
    for (const USBDrive &now : found) {
        const auto was = std::find_if(before.cbegin(), before.cend(), [&](const USBDrive &d) { return d.node == now.node; });
        if (m_selection.contains(now.node) && was != before.cend() && !DiskRules::sameDisk(*was, now))
            swapped.insert(now.node, was->display + QStringLiteral(", now ") + now.display);
    }
    QSet<QString> kept = QSet<QString>(m_selection).intersect(listed);
    for (auto it = swapped.cbegin(); it != swapped.cend(); ++it)
        kept.remove(it.key());
    // The selection is cut down before the new list is shown. In the other order, listeners to
    // drivesChanged() would for a moment find a swapped-in drive ticked.
    setSelection(kept);
    setDrives(found);
    // Cleared before the liveRescan() at the end, which would otherwise see a scan under way and
    // merely postpone itself again.
    setScanning(false);
    if (live)
        diag(QStringLiteral("drive list refreshed: ") + QString::number(found.size()) + QStringLiteral(" drive(s)"));

    if (engine && !live) {
        engine->appendLog(QStringLiteral("\U0001F50D Found ") + QString::number(found.size())
                          + QStringLiteral(" external drive(s)."));
    }
    if (engine) {
        // A refresh the user asked for shows its count; a live one names the ticks it lost.
        for (const QString &node : live ? dropped : QSet<QString>{}) {
            engine->appendLog(QStringLiteral("\u26A0\uFE0F /dev/") + node
                              + QStringLiteral(" is no longer available \u2014 it was taken out of the selection."));
        }
        for (auto it = swapped.cbegin(); it != swapped.cend(); ++it) {
            engine->appendLog(QStringLiteral("\u26A0\uFE0F /dev/") + it.key() + QStringLiteral(" is another drive now (was ")
                              + it.value() + QStringLiteral(") \u2014 it was taken out of the selection."));
        }
        for (const USBDrive &d : found) {
            // A live scan warns only of large drives that just arrived.
            if (!d.isLarge() || (live && before.contains(d)))
                continue;
            engine->appendLog(QStringLiteral("\u26A0\uFE0F /dev/") + d.node + QStringLiteral(" (") + d.display
                              + QStringLiteral(", ") + DiskService::driveSize(d.sizeBytes)
                              + QStringLiteral(") is 128 GB or larger \u2014 confirm this is the right drive."));
        }
    }
    // A change reported while this scan was running may have come too late to be in its result, so
    // the drives are looked at once more.
    if (m_liveDirty)
        liveRescan();
}

void WizardState::followDrives(CopyEngine *engine)
{
    // Without this an engine followed earlier would go on triggering rescans after a switch to
    // another.
    if (m_liveEngine)
        disconnect(m_liveEngine, nullptr, this, nullptr);
    m_liveEngine = engine;
    if (engine) {
        // The signal comes at the start of a job as well as at its end. At the start liveRescan()
        // finds the engine running and leaves the flag set, so the scan happens at the end.
        connect(engine, &CopyEngine::isRunningChanged, this, [this] {
            if (m_liveDirty)
                liveRescan();
        });
    }
    if (!m_activity) {
        // Created once and kept; a later call with another engine changes the connection above and
        // calls start() again.
        m_activity = new DriveActivity(this);
        connect(m_activity, &DriveActivity::disksChanged, this, &WizardState::liveRescan);
        // Back after the tool died: what came or went meanwhile was not seen.
        connect(m_activity, &DriveActivity::listening, this, [this] {
            if (m_listenedBefore)
                liveRescan();
            m_listenedBefore = true;
        });
    }
    m_activity->start();
}

void WizardState::liveRescan()
{
    // A job's own erases and ejects come and go: look once it is over.
    if (m_scanning || m_starting || (m_liveEngine && m_liveEngine->isRunning())) {
        // One flag stands for any number of changes: ten reports during a job lead to one scan
        // afterwards. It is read again when a scan is applied, when a start ends and when the
        // engine's running state changes.
        m_liveDirty = true;
        return;
    }
    // Cleared before the scan begins, so a change reported during it sets the flag anew.
    m_liveDirty = false;
    scan(m_liveEngine.data(), true);
}

// ---- job start and outcome ------------------------------------------------

void WizardState::startJob(CopyEngine *engine)
{
    if (!engine) {
        qWarning("WizardState::startJob: no engine");
        return;
    }
    // A second click while the first start is still rescanning does nothing.
    if (m_starting)
        return;
    setStarting(true);

    // Sticks may have been swapped since the list was made, and a new one can
    // take over a freed identifier: compare against what is attached now.
    const QStringList nodes = selectedNodes();
    // Whole drive records are copied, not just identifiers, because the comparison after the
    // rescan needs the identity each drive had when it was picked.
    QList<USBDrive> picked;
    for (const USBDrive &d : m_drives) {
        if (nodes.contains(d.node))
            picked.append(d);
    }
    QPointer<WizardState> self(this);
    QPointer<CopyEngine> eng(engine);
    runInBackground(m_pool, [self, eng, picked, scan = m_scanDrives] {
        // The scan's problem text is not used. If a scan comes back empty, every picked drive
        // counts as not attached and startAfterRescan() refuses the start.
        const QList<USBDrive> found = scan().drives;
        postToMain([self, eng, picked, found] {
            if (self)
                self->startAfterRescan(picked, found, eng.data());
        });
    });
}

namespace {

// "BLUE 256, 238.5 GB" as the drive rows show it, or the exact byte count
// where the rounded sizes of two drives would read the same.
QString nameAndSize(const USBDrive &d, bool exact)
{
    const QString size = exact ? QString::number(d.sizeBytes) + QStringLiteral(" bytes")
                               : DiskService::driveSize(d.sizeBytes);
    return d.display + QStringLiteral(", ") + size;
}

} // namespace

// All or nothing: one picked drive that is missing or different stops the job for all of them,
// before the engine is given anything. With two drives picked and one swapped, one line is logged,
// the unchanged drive keeps its tick and the user is sent back to step 3.
void WizardState::startAfterRescan(const QList<USBDrive> &picked, const QList<USBDrive> &found, CopyEngine *engine)
{
    setStarting(false);
    if (!engine)
        return;

    QStringList changes;
    QSet<QString> stillPicked;
    for (const USBDrive &was : picked) {
        // The identifier finds the candidate and sameDisk() decides, since an identifier freed by
        // one stick can be given to the next.
        const auto now = std::find_if(found.cbegin(), found.cend(), [&](const USBDrive &d) { return d.node == was.node; });
        if (now != found.cend() && DiskRules::sameDisk(was, *now)) {
            stillPicked.insert(was.node);
            continue;
        }
        QString wasText = nameAndSize(was, false);
        QString nowText = QStringLiteral("not attached");
        if (now != found.cend()) {
            // Exact sizes are used when name and rounded size read the same. Two sticks of
            // 256060514304 and 256052966400 bytes are both "238.5 GB", so the message would show
            // no difference without the byte counts.
            const bool exact = nameAndSize(*now, false) == wasText;
            wasText = nameAndSize(was, exact);
            nowText = nameAndSize(*now, exact);
            // Another stick of the same kind and size: only its identity differs.
            if (wasText == nowText) {
                wasText += QStringLiteral(", ") + was.identity;
                nowText += QStringLiteral(", ") + now->identity;
            }
        }
        changes << QStringLiteral("❌ /dev/") + was.node + QStringLiteral(" changed since it was selected (was ") + wasText
                       + QStringLiteral(", now ") + nowText + QStringLiteral("). Nothing was erased.");
    }
    if (!changes.isEmpty()) {
        for (const QString &line : std::as_const(changes))
            engine->appendLog(line);
        // Only ticks whose drive is unchanged survive; the user picks again.
        setSelection(QSet<QString>(m_selection).intersect(stillPicked));
        setDrives(found);
        setShowingConfirm(false);
        setCurrentStep(3);
        return;
    }

    const TargetFilesystem fs = m_filesystem;
    const QString label = DiskService::finalLabel(m_label, fs);
    // Stores the adjusted label back, so the field shows the name the engine is given.
    setLabel(label);
    const QString src = m_srcPath;
    // Kept for the finish handler: when a job fails without naming drives, applyOutcome() marks
    // this whole list as stuck.
    QStringList disks;
    for (const USBDrive &d : picked)
        disks.append(d.node);

    QPointer<WizardState> self(this);
    QPointer<CopyEngine> eng(engine);
    // Installed before the job starts, as are the options below, so that even a job that ends at
    // once reports to this handler. Both pointers are guarded because the model or the engine may
    // be gone by then.
    engine->setOnFinished([self, eng, disks](const JobOutcome &outcome) {
        if (self && eng)
            self->applyOutcome(outcome, disks, eng->lastReport(), eng->jobDrives());
    });
    engine->setReadBack(m_readBack);
    engine->setKeepGoing(m_keepGoing);
    engine->setStallLimit(m_stallLimit);
    engine->setProbe(m_probe);
    // Hands over the full records of the picked drives, so the engine receives their identities
    // and not just names that could change hands.
    engine->startPicked(src, label, picked, fs);
    setCurrentStep(5);
}

void WizardState::setStarting(bool starting)
{
    if (m_starting == starting)
        return;
    m_starting = starting;
    Q_EMIT startingChanged();
    // Queued: by then a job that was started is running and makes it wait.
    if (!starting && m_liveDirty)
        QMetaObject::invokeMethod(this, &WizardState::liveRescan, Qt::QueuedConnection);
}

void WizardState::applyOutcome(const JobOutcome &outcome, const QStringList &jobDisks, const BatchReport &records,
                               const QList<USBDrive> &held)
{
    // Stored first, because setStuckNodes() below emits resultsChanged() and the rows built then
    // must come from this job's records.
    setRecords(records, held);
    QVariantList faults;
    // In a failed batch that went on without them, the drives named dropped out
    // at some step; those that read back wrong name their file.
    for (const ReadBackFault &fault : outcome.faults())
        faults << QVariantMap{{QStringLiteral("node"), fault.node}, {QStringLiteral("file"), fault.file},
                              {QStringLiteral("reason"), fault.reason},
                              {QStringLiteral("dropped"), outcome.kind() == JobOutcome::Failure && fault.file.isEmpty()}};
    setReadBackFaults(faults);
    switch (outcome.kind()) {
    case JobOutcome::Success:
        setResultTitle(QStringLiteral("Done \u2014 safe to remove"));
        setStuckNodes({});
        break;
    case JobOutcome::Failure:
        if (!outcome.faults().isEmpty()) {
            // The batch went on without the drives that failed: the others
            // were finished and ejected.
            setResultTitle(QStringLiteral("Done, but some drives failed"));
            setStuckNodes(outcome.nodes());
            break;
        }
        // A failed or cancelled job leaves its drives attached (erased,
        // half-copied or untouched), so none of them is safe to remove.
        setResultTitle(failedTitle());
        setStuckNodes(jobDisks);
        break;
    case JobOutcome::EjectIncomplete:
        setResultTitle(QStringLiteral("Copied, eject incomplete"));
        setStuckNodes(outcome.nodes());
        break;
    case JobOutcome::ReadBackFailed:
        setResultTitle(QStringLiteral("Copied, read-back failed"));
        setStuckNodes(outcome.nodes());
        break;
    }
    // Comes last, so step 6 opens with title, records, faults and stuck drives already in place.
    setCurrentStep(kLastStep);
}

// ---- step 6: the job's own records --------------------------------------

void WizardState::setRecords(const BatchReport &records, const QList<USBDrive> &held)
{
    if (m_records == records && m_recordDrives == held)
        return;
    m_records = records;
    m_recordDrives = held;
    Q_EMIT resultsChanged();
}

// Builds one row per drive in the report, in report order. Names come from the drives the job
// held, since a stick may have left the current list by now; one without a known name is shown by
// its identifier.
QVariantList WizardState::results() const
{
    using Verdict = DriveReport::Verdict;
    QVariantList out;
    for (const DriveReport &row : m_records.drives) {
        const auto held = std::find_if(m_recordDrives.cbegin(), m_recordDrives.cend(),
                                       [&](const USBDrive &d) { return d.node == row.node; });
        const QString display = held != m_recordDrives.cend() ? held->display : QString();
        const DriveReport::Words words = row.words();
        // Tested in this order: drives that are safe or were not touched are "ok", bad ones are
        // "danger", and whatever is neither becomes "warn".
        const QString tone = row.isSafe() || row.outcome == Verdict::Untouched || row.outcome == Verdict::LeftAlone
                                 ? QStringLiteral("ok")
                             : row.isBad() ? QStringLiteral("danger")
                                           : QStringLiteral("warn");
        // A stick never erased keeps its own name; an erased one carries the job's label.
        const QString labelText = row.erase == DriveReport::Erase::Erased ? row.label
                                  : row.erase == DriveReport::Erase::NotRun ? QStringLiteral("not erased")
                                                                            : QStringLiteral("erase ") + DriveReport::value(row.erase);
        out.append(QVariantMap{
            {QStringLiteral("node"), row.node},
            {QStringLiteral("name"), display.isEmpty() ? row.node : display},
            {QStringLiteral("port"), row.port},
            {QStringLiteral("sizeBytes"), double(row.sizeBytes)},
            {QStringLiteral("labelText"), labelText},
            {QStringLiteral("outcome"), DriveReport::value(row.outcome)},
            {QStringLiteral("state"), words.state},
            {QStringLiteral("advice"), words.advice},
            {QStringLiteral("tone"), tone},
            {QStringLiteral("stuck"), m_stuckNodes.contains(row.node)},
            {QStringLiteral("ejectTitle"), row.outcome == Verdict::EjectIncomplete ? QStringLiteral("Retry eject")
                                                                                   : QStringLiteral("Eject")},
        });
    }
    return out;
}

// Turns the counts into the headline, verdict and flags of step 6. With 5 drives, 3 safe, 1 not
// ejected and 1 failed, prepared is 4 and bad is 1: the headline is "4 of 5 prepared · 1 failed"
// and the verdict "1 failed · do not hand out".
QVariantMap WizardState::resultSummary() const
{
    const BatchReport::Counts c = m_records.counts();
    const int n = c.total;
    const int prepared = c.safe + c.ejectIncomplete;
    const int bad = c.failed + c.readBackFailed + c.abandoned;
    const QString of = QStringLiteral(" of ") + QString::number(n);
    QString copied;
    // The cases run from special to general. The read-back text needs every drive to be prepared
    // or failed in the read-back: 4 safe and 1 wrong give "4 of 5 read back OK". The failed count
    // is added to "prepared" only when the two make up the total, so it is left out when some
    // drives were untouched.
    if (batchFailed() && prepared == 0 && c.readBackFailed == 0)
        copied = QStringLiteral("Batch failed");
    else if (c.readBackFailed > 0 && prepared + c.readBackFailed == n)
        copied = QString::number(prepared) + of + QStringLiteral(" read back OK");
    else if (prepared < n)
        copied = QString::number(prepared) + of + QStringLiteral(" prepared")
                 + (prepared + bad == n ? QStringLiteral(" \u00B7 ") + QString::number(bad) + QStringLiteral(" failed") : QString());
    else
        copied = QString::number(n) + of + QStringLiteral(" copied");
    QString verdict;
    // The title must agree as well. After successful retries all drives may be safe while the
    // title still says "Copied, eject incomplete"; the last branch then reports, for 5 drives, "5
    // safe to remove · 0 still mounted".
    if (n > 0 && c.safe == n && m_resultTitle.startsWith(QStringLiteral("Done"))) {
        verdict = QStringLiteral("All drives ejected \u00B7 safe to remove");
    } else if (bad > 0 && !batchFailed()) {
        QStringList parts;
        if (c.failed + c.abandoned > 0)
            parts << QString::number(c.failed + c.abandoned) + QStringLiteral(" failed");
        if (c.readBackFailed > 0)
            parts << QString::number(c.readBackFailed) + QStringLiteral(" failed the read-back");
        verdict = parts.join(QStringLiteral(" \u00B7 ")) + QStringLiteral(" \u00B7 do not hand out");
    } else {
        // Each drive in one part, so the parts add up to the drives of the job.
        int mounted = 0, probed = 0, untouched = 0, other = 0;
        for (const DriveReport &row : m_records.drives) {
            using Verdict = DriveReport::Verdict;
            if (row.isSafe())
                continue;
            // Tested first, so a drive that failed after its erase was begun counts as still
            // mounted, not as failed. Two such drives and an untouched one give "0 safe to remove
            // · 2 still mounted · 1 untouched".
            if (row.erase != DriveReport::Erase::NotRun && row.eject != DriveReport::Eject::Ejected)
                ++mounted;
            else if (row.outcome == Verdict::Probed)
                ++probed;
            else if (row.outcome == Verdict::Untouched || row.outcome == Verdict::LeftAlone)
                ++untouched;
            else
                ++other;
        }
        QStringList parts{QString::number(c.safe) + QStringLiteral(" safe to remove"),
                          QString::number(mounted) + QStringLiteral(" still mounted")};
        // These parts are left out at zero, while the safe and mounted counts are shown in any
        // case.
        const std::pair<int, const char *> more[] = {{other, " failed"}, {probed, " checked only"}, {untouched, " untouched"}};
        for (const auto &[count, words] : more) {
            if (count > 0)
                parts << QString::number(count) + QLatin1String(words);
        }
        verdict = parts.join(QStringLiteral(" \u00B7 "));
    }
    // A clock set back during the job would give a negative time, so it is held at 0. A report
    // without both times also counts as 0.
    const qint64 seconds = m_records.started.isValid() && m_records.ended.isValid()
                               ? std::max<qint64>(0, m_records.started.secsTo(m_records.ended))
                               : 0;
    // The two "Ok" flags also require at least one drive, since 0 of 0 would otherwise pass as
    // complete. "attention" is what remains after the safe, untouched and left-alone drives: 5
    // with 3 safe and 1 untouched gives 1.
    return QVariantMap{
        {QStringLiteral("total"), n},
        {QStringLiteral("copiedText"), copied},
        {QStringLiteral("copiedOk"), n > 0 && prepared == n},
        {QStringLiteral("ejectedText"), QString::number(c.ejected) + QStringLiteral(" of ") + QString::number(n)},
        {QStringLiteral("ejectedOk"), n > 0 && c.ejected == n},
        {QStringLiteral("elapsedText"), CopyEngine::formatETA(seconds)},
        {QStringLiteral("verdictText"), verdict},
        {QStringLiteral("attention"), n - c.safe - c.untouched - c.leftAlone},
    };
}

// ---- filesystems this computer can create ---------------------------------

void WizardState::checkFilesystems()
{
    // Each check gets a new number, so when two overlap only the answer to the later one is taken.
    const int generation = ++m_fsCheckGen;
    QPointer<WizardState> self(this);
    runInBackground(m_pool, [self, generation, list = m_listFilesystems] {
        const QList<DiskService::FilesystemSupport> support = list();
        postToMain([self, generation, support] {
            if (self)
                self->applyFilesystems(generation, support);
        });
    });
}

void WizardState::applyFilesystems(int generation, const QList<DiskService::FilesystemSupport> &support)
{
    // An empty answer tells nothing about any filesystem, so the previous list stays.
    if (generation != m_fsCheckGen || support.isEmpty())
        return;
    m_fsSupport = support;
    Q_EMIT filesystemsChanged();
    if (isFilesystemAvailable(m_filesystem.rawValue()))
        return;
    // The chosen filesystem cannot be created here, so the first available one in list order
    // replaces it. If none is available, the choice stays as it was.
    for (const DiskService::FilesystemSupport &s : support) {
        if (s.available) {
            setFilesystem(s.filesystem);
            return;
        }
    }
}

QVariantList WizardState::filesystemsList() const
{
    QVariantList list;
    for (const DiskService::FilesystemSupport &s : m_fsSupport) {
        list.append(QVariantMap{
            {QStringLiteral("id"), s.filesystem.rawValue()},
            {QStringLiteral("displayName"), s.filesystem.displayName()},
            {QStringLiteral("summary"), s.filesystem.summary()},
            {QStringLiteral("available"), s.available},
            {QStringLiteral("reason"), s.reason},
        });
    }
    return list;
}

bool WizardState::isFilesystemAvailable(const QString &raw) const
{
    // A raw value that is not in the list counts as unavailable.
    for (const DiskService::FilesystemSupport &s : m_fsSupport) {
        if (s.filesystem.rawValue() == raw)
            return s.available;
    }
    return false;
}

// ---- retry eject ----------------------------------------------------------

void WizardState::retryEject(CopyEngine *engine, const QString &node)
{
    if (!engine || node.isEmpty()) {
        qWarning("WizardState::retryEject: no engine or no drive");
        return;
    }
    QPointer<WizardState> self(this);
    QPointer<CopyEngine> eng(engine);
    const double pause = DiskService::kEjectRetryPause * engine->timeScale();
    // A failed batch never tried to eject: this is no retry.
    const bool firstEject = batchFailed();
    // A count rather than a flag, because two ejects of the same drive can overlap. The signal is
    // sent on the step from 0 to 1, and applyRetry() sends its own when the count returns to 0.
    if (m_ejecting[node]++ == 0)
        Q_EMIT ejectingNodesChanged();
    // The drive as the job held it: a retry never ejects another disk that took its name.
    USBDrive drive;
    drive.node = node;
    // If the engine holds no drive of that name, the record keeps the identifier alone. Its empty
    // identity then makes the task below skip the comparison.
    for (const USBDrive &held : engine->jobDrives()) {
        if (held.node == node)
            drive = held;
    }
    runInBackground(m_ejectPool, [self, eng, drive, pause, firstEject, eject = m_eject] {
        const auto changed = drive.identity.isEmpty() ? std::nullopt : DiskService::pickedDriveChange(drive);
        // A detected change prevents the eject call altogether. Otherwise any returned text means
        // the drive was ejected, and no value means it was not.
        const bool ejected = !changed && eject(drive, pause).has_value();
        postToMain([self, eng, node = drive.node, ejected, firstEject, why = changed.value_or(QString())] {
            if (self)
                self->applyRetry(eng.data(), node, ejected, firstEject, why);
        });
    });
}

bool WizardState::recordSafe(const QString &node) const
{
    const auto row = std::find_if(m_records.drives.cbegin(), m_records.drives.cend(),
                                  [&](const DriveReport &r) { return r.node == node; });
    // Without a record of it (no job yet), only a named fault says otherwise.
    return row != m_records.drives.cend() ? row->isSafe() : !faultNamed(node);
}

bool WizardState::faultNamed(const QString &node) const
{
    return std::any_of(m_readBackFaults.cbegin(), m_readBackFaults.cend(),
                       [&](const QVariant &f) { return f.toMap().value(QStringLiteral("node")).toString() == node; });
}

QStringList WizardState::ejectingNodes() const
{
    QStringList nodes = m_ejecting.keys();
    nodes.sort();
    return nodes;
}

// Updates the stuck list and the record before choosing the log line, because recordSafe() reads
// that record. firstEject was fixed when the eject was requested, so a title changed since then
// does not alter the wording.
void WizardState::applyRetry(CopyEngine *engine, const QString &node, bool ejected, bool firstEject,
                             const QString &changed)
{
    if (ejected) {
        QStringList still = m_stuckNodes;
        still.removeAll(node);
        setStuckNodes(still);
        // The drive's record says so too: its row and the counts follow.
        BatchReport records = m_records;
        // Edits a copy and hands it to setRecords(), which compares it with the current records
        // and emits one signal for the whole change.
        for (DriveReport &row : records.drives) {
            if (row.node == node) {
                row.eject = DriveReport::Eject::Ejected;
                row.settle();
            }
        }
        setRecords(records, m_recordDrives);
    }
    // Done before the engine is checked: even if the engine is gone, the drive must not stay
    // listed as being ejected. With two overlapping ejects the first answer lowers the count to 1
    // and the second removes the entry.
    if (auto it = m_ejecting.find(node); it != m_ejecting.end() && --it.value() <= 0) {
        m_ejecting.erase(it);
        Q_EMIT ejectingNodesChanged();
    }
    if (!engine)
        return;
    // Tested first because a changed drive also arrives as not ejected and would otherwise be
    // reported as still busy.
    if (!changed.isEmpty())
        engine->appendLog(QStringLiteral("  \u274C ") + changed
                          + QStringLiteral(". It was not ejected: the stick the batch prepared is no longer there."));
    else if (ejected && !recordSafe(node))
        // It may be pulled now, but it is not what the batch was to make.
        engine->appendLog(QStringLiteral("  \u26A0\uFE0F /dev/") + node
                          + QStringLiteral(" ejected \u2014 it failed: do not hand out this drive."));
    else if (ejected)
        engine->appendLog(QStringLiteral("  \u2705 /dev/") + node
                          + (firstEject ? QStringLiteral(" ejected \u2014 safe to remove.")
                                        : QStringLiteral(" ejected on retry \u2014 safe to remove.")));
    else
        engine->appendLog(QStringLiteral("  \u26A0\uFE0F /dev/") + node + PlatformText::text(PlatformText::StillBusySuffix));
}

// ---- diagnostic log -------------------------------------------------------

void WizardState::diag(const QString &message) const
{
    DiagLog::write(message);
}
