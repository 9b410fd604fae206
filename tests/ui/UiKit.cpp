/*
 * Puts the application's wizard model into a chosen state for QML tests and reads results back. It
 * reaches the model through AppModels, so resetModel(), setDrives(), setResults() and startBatch()
 * need AppModels::install() to have run first. startBatch() builds a simulated bay, points the
 * environment at it, scans it and hands the drives found to the model's own job start.
 * holdMeasurements() shares a gate with the measurer it installs, and the kit's destructor opens
 * that gate. The remaining methods need no job: they walk the accessibility tree, make folders,
 * read files and search the QML sources.
 */
#include "UiKit.h"

#include "AppModels.h"
#include "DiskService.h"
#include "E2eKit.h"
#include "LogFile.h"

#include <QAccessible>
#include <QDir>
#include <QMetaEnum>
#include <QQuickItem>
#include <QQuickWindow>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Shared by the kit and the measurer it gives to the model. `held` is read and changed only under
// `lock`.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
};

UiKit::UiKit(QObject *parent) : QObject(parent), m_gate(std::make_shared<Gate>()) {}

// Opens the gate so that a measurement still waiting can go on. The measurer keeps its own
// reference to the gate, so the gate outlives the kit for as long as it is needed.
UiKit::~UiKit() { holdMeasurements(false); }

void UiKit::holdMeasurements(bool hold)
{
    {
        // The inner block gives the lock back before notify_all(), so a woken measurer can take it
        // at once.
        std::lock_guard guard(m_gate->lock);
        m_gate->held = hold;
    }
    m_gate->changed.notify_all();
    // Opening the gate leaves the measurer installed: it then finds `held` false and measures
    // without waiting. `!hold` is tested first, so the destructor does not look for a model at
    // all.
    if (!hold || !AppModels::model())
        return;
    AppModels::model()->setMeasurer([gate = m_gate](const QString &src) {
        // A cancel does not notify `changed`, so the loop wakes after at most about 10 ms to ask
        // again.
        std::unique_lock guard(gate->lock);
        // A model that shuts down asks its walks to stop; so does this one.
        while (gate->held && !DiskService::cancelRequested())
            gate->changed.wait_for(guard, std::chrono::milliseconds(10));
        // The walk runs without the lock; otherwise holdMeasurements() would block until the
        // folder is measured.
        guard.unlock();
        return DiskService::indexFiles(src);
    });
}

void UiKit::resetModel()
{
    WizardState *model = AppModels::model();
    // This keeps choices such as the source folder and the label, so the fields are set back one
    // by one after it.
    model->resetForNewBatch();
    model->setSrcPath(QString());
    model->setLabel(QStringLiteral("USB_DRIVE"));
    model->setFilesystem(TargetFilesystem::exFAT);
    model->setDrives({});
    model->setPayload(std::nullopt);
    model->setShowingConfirm(false);
    model->setCurrentStep(1);
}

namespace {

// Adds the object before its children, which gives the depth-first order. An invisible object ends
// the walk for its whole subtree, and depths above 64 are cut off to bound the recursion.
void collectAccessible(QAccessibleInterface *iface, QVariantList &out, int depth)
{
    if (!iface || !iface->isValid() || depth > 64)
        return;
    const QAccessible::State state = iface->state();
    if (state.invisible)
        return;
    // For a role without a key valueToKey() returns null, which ends up as an empty string in the
    // map.
    static const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    QObject *object = iface->object();
    out.append(QVariantMap{
        {QStringLiteral("role"), QString::fromLatin1(roles.valueToKey(iface->role()))},
        {QStringLiteral("name"), iface->text(QAccessible::Name)},
        {QStringLiteral("description"), iface->text(QAccessible::Description)},
        {QStringLiteral("objectName"), object ? object->objectName() : QString()},
        {QStringLiteral("checkable"), bool(state.checkable)},
        {QStringLiteral("checked"), bool(state.checked)},
        {QStringLiteral("disabled"), bool(state.disabled)},
        {QStringLiteral("focusable"), bool(state.focusable)},
    });
    for (int i = 0; i < iface->childCount(); ++i)
        collectAccessible(iface->child(i), out, depth + 1);
}

} // namespace

// `item` just picks the window; the walk starts at the window's root. Something that is no item,
// or an item in no window, gives an empty list.
QVariantList UiKit::accessibleTree(QObject *item) const
{
    auto *quick = qobject_cast<QQuickItem *>(item);
    QVariantList out;
    if (!quick || !quick->window())
        return out;
    collectAccessible(QAccessible::queryAccessibleInterface(quick->window()), out, 0);
    return out;
}

namespace {
// Missing keys give empty strings and 0 bytes, but a drive is eligible unless the map says
// otherwise.
USBDrive driveOf(const QVariantMap &m)
{
    USBDrive d;
    d.node = m.value(QStringLiteral("node")).toString();
    d.display = m.value(QStringLiteral("display")).toString();
    d.sizeBytes = m.value(QStringLiteral("sizeBytes")).toLongLong();
    d.proto = QStringLiteral("USB");
    d.eligible = m.value(QStringLiteral("eligible"), true).toBool();
    d.port = m.value(QStringLiteral("port")).toString();
    return d;
}
} // namespace

void UiKit::setDrives(const QVariantList &drives)
{
    QList<USBDrive> list;
    for (const QVariant &v : drives)
        list.append(driveOf(v.toMap()));
    AppModels::model()->setDrives(list);
}

void UiKit::setResults(const QVariantList &rows, const QString &title)
{
    BatchReport records;
    QList<USBDrive> held;
    QStringList stuck;
    for (const QVariant &v : rows) {
        const QVariantMap m = v.toMap();
        const USBDrive d = driveOf(m);
        held.append(d);
        DriveReport row = DriveReport::of(d, QStringLiteral("USB_DRIVE"), TargetFilesystem::exFAT);
        const QString outcome = m.value(QStringLiteral("outcome")).toString();
        // A failed row counts as erased too, because its failure is placed in the later copy step.
        row.erase = DriveReport::Erase::Erased;
        if (outcome == u"failed") {
            row.stoppedAt = DriveReport::Step::Copy;
            row.detail = QStringLiteral("it stopped answering");
        } else {
            row.readBack = DriveReport::ReadBack::Verified;
            // Any outcome other than "failed" and "safe", a missing one included, leaves the drive
            // attached.
            row.eject = outcome == u"safe" ? DriveReport::Eject::Ejected : DriveReport::Eject::Attached;
        }
        if (row.eject != DriveReport::Eject::Ejected)
            stuck << d.node;
        // Has to come after the step fields are filled in and before append(), which stores a copy
        // of the row.
        row.settle();
        records.drives.append(row);
    }
    WizardState *model = AppModels::model();
    model->setResultTitle(title);
    model->setStuckNodes(stuck);
    model->setRecords(records, held);
}

QString UiKit::makeFolder()
{
    // The counter goes up before use, giving folder1, folder2 and so on, so a name is not handed
    // out twice.
    const QString path = m_tmp.filePath(QStringLiteral("folder%1").arg(++m_folders));
    QDir().mkpath(path);
    return path;
}

QString UiKit::readFile(const QString &path) const
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// True means the job was requested, not that it ended. False means the bay, a drive or the scan
// failed before the model was touched.
bool UiKit::startBatch(const QVariantList &faults, bool quick)
{
    // Held in a member because the job goes on after this method returns.
    m_bay = std::make_unique<E2e::Bay>();
    if (!m_bay->isValid())
        return false;
    // Must be set before scanDrives() below, which finds the bay through it.
    qputenv("QUILLMERE_BAY", m_bay->dir().toUtf8());
    QStringList nodes;
    for (const QVariant &f : faults) {
        const QStringList options = QStringList{QStringLiteral("--mount-delay"), QStringLiteral("0.05")} + f.toStringList();
        const QString id = m_bay->add(QStringLiteral("Test Stick"), QStringLiteral("8G"), options);
        if (id.isEmpty())
            return false;
        nodes.append(id);
    }
    const QString src = makeFolder();
    E2e::writeText(src + QStringLiteral("/notes.txt"), "A small payload.\n");

    WizardState *model = AppModels::model();
    CopyEngine *engine = AppModels::engine();
    engine->setTimeScale(quick ? 0.01 : 1.0);
    // The drives as the disk tool reports them, so the re-scan before the
    // erase finds each one unchanged.
    QList<USBDrive> drives;
    for (const USBDrive &d : DiskService::scanDrives()) {
        if (nodes.contains(d.node))
            drives.append(d);
    }
    // A drive missing from the scan would make the batch smaller than the test asked for.
    if (drives.size() != nodes.size())
        return false;
    model->setDrives(drives);
    model->setSelection(QSet<QString>(nodes.cbegin(), nodes.cend()));
    model->setSrcPath(src);
    model->startJob(engine);
    return true;
}

void UiKit::answerSaveDialog(const QString &path)
{
    // The chooser counts cancelled dialogs as well. It captures the kit itself, so the kit must
    // live as long as the chooser can be called.
    LogFile::setChooser([this, path]() -> std::optional<QString> {
        ++m_saveDialogs;
        if (path.isEmpty())
            return std::nullopt;
        return path;
    });
}

QStringList UiKit::symbolNamesInSources() const
{
    // Works line by line and ignores case, so `symbol: on ? "a" : "b"` gives both a and b, and a
    // property such as `iconSymbol:` matches too. A name on the following line is not found.
    static const QRegularExpression symbolLine(QStringLiteral("symbol\\s*:"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
    QStringList names;
    QDirIterator it(QStringLiteral(QM_UI_SOURCE_DIR), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (!symbolLine.match(line).hasMatch())
                continue;
            for (auto m = quoted.globalMatch(line); m.hasNext();) {
                const QString name = m.next().captured(1);
                // Empty strings are dropped and repeats are listed once, in the order first met.
                if (!name.isEmpty() && !names.contains(name))
                    names.append(name);
            }
        }
    }
    return names;
}
