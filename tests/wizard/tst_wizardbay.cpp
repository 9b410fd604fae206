// The wizard model against a simulated drive bay and the real engine: drive
// refresh with its log lines, and whole batches from the model's own
// operations through the engine's outcome to step 6.

#include "CopyEngine.h"
#include "DiskService.h"
#include "DriveActivity.h"
#include "E2eKit.h"
#include "WizardState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

#include <csignal>
#include <sys/types.h>

namespace {

// The folder of the `diskutil` and `quillmere-bay` programs, which initTestCase() checks for and
// puts on the PATH.
const QString kLibexec = QStringLiteral(QM_LIBEXEC_DIR);

// A bay of its own for one test, in the end-to-end tests' kit; the model
// finds it through the environment, as the application would.
class TestBay {
public:
    // Runs after m_bay is built, so its folder is known. The variable holds for the whole process,
    // so the bay made last is the one in use.
    TestBay() { qputenv("QUILLMERE_BAY", m_bay.dir().toUtf8()); }
    // Returns the new drive's identifier.
    QString add(const QString &media, qint64 size, const QStringList &options = {})
    {
        // The short mount delay goes first and the test's own options follow it.
        const QString id =
            m_bay.add(media, QString::number(size), QStringList{QStringLiteral("--mount-delay"), QStringLiteral("0.05")} + options);
        m_ok = m_ok && !id.isEmpty();
        return id;
    }
    void unplug(const QString &id)
    {
        bool ok = false;
        m_bay.tool(QStringLiteral("unplug"), {id}, &ok);
        m_ok = m_ok && ok;
    }
    void plug(const QString &id)
    {
        bool ok = false;
        m_bay.tool(QStringLiteral("plug"), {id}, &ok);
        m_ok = m_ok && ok;
    }
    // Another stick in the same port: the identifier stays, the drive is a new one.
    void replace(const QString &id, const QString &media, qint64 size)
    {
        bool ok = false;
        m_bay.tool(QStringLiteral("replace"), {id, QStringLiteral("--media"), media, QStringLiteral("--size"),
                                               QString::number(size), QStringLiteral("--mount-delay"), QStringLiteral("0.05")},
                   &ok);
        m_ok = m_ok && ok;
    }
    // Gives for example "bay attachment 2, Beta, 2147483648 bytes". The text follows what sits
    // there now, so a test that swaps sticks must read it both before and after the swap.
    QString identity(const QString &id) const
    {
        return QStringLiteral("bay attachment %1, %2, %3 bytes")
            .arg(drive(id).value(QStringLiteral("attachment")).toInteger())
            .arg(drive(id).value(QStringLiteral("media")).toString())
            .arg(drive(id).value(QStringLiteral("size")).toInteger());
    }
    QString list() const { return m_bay.tool(QStringLiteral("list")); }
    QString tool(const QString &command, const QStringList &args, bool *ok) const { return m_bay.tool(command, args, ok); }
    QString mountPoint(const QString &id) const { return m_bay.mountPoint(id); }
    QJsonObject drive(const QString &id) const { return m_bay.drive(id); }
    [[nodiscard]] QString volumeName(const QString &id) const { return m_bay.volumeName(id); }
    bool ok() const { return m_ok && m_bay.isValid(); }

private:
    E2e::Bay m_bay;
    // Goes false with the first tool call that fails and never back to true, so one check of ok()
    // covers all the calls before it.
    bool m_ok = true;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders, so a test can write "slides/deck.pdf" straight away.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failure here leaves just this helper; the test is marked as failed but its next lines
    // still run.
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// 1024 × 1024 × 1024 bytes. The log's "GB" figures are counted in this unit as well: 4 * GiB is a
// drive of 4.0 GB.
constexpr qint64 GiB = 1073741824LL;

} // namespace

class TestWizardBay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void refreshListsDrivesAndLogs();
    void refreshPrunesSelection();
    void refreshOnEmptyBay();
    void refreshSaysWhyTheToolListsNothing();
    void twoRefreshesStartOneDiscovery();
    void driveHoldingTheSourceIsExcluded();
    void batchToFinish_data();
    void batchToFinish();
    void outcomeAfterModelIsGone();
    void aStickThatCannotBeOpenedStopsTheBatchBeforeTheErase();
    void retryEjectOnBay();
    void retryEjectNeverTakesTheNewcomer();
    void startChecksTheDrivesAgain_data();
    void startChecksTheDrivesAgain();
    void driveListFollowsTheSticks();

private:
    // One folder for all the tests of the class: their diagnostic logs go here instead of the
    // user's state folder.
    QTemporaryDir m_state;
};

void TestWizardBay::initTestCase()
{
    // The tests start these programs by name and cannot work without them. A failure in
    // initTestCase() skips all the other tests, so the message names the missing target once.
    QVERIFY2(QFileInfo(kLibexec + QStringLiteral("/diskutil")).isExecutable(), "build the diskutil target first");
    QVERIFY2(QFileInfo(kLibexec + QStringLiteral("/quillmere-bay")).isExecutable(),
             "build the quillmere-bay target first");
    qputenv("XDG_STATE_HOME", m_state.path().toUtf8());
    // Every "diskutil" command line reaches ours.
    qputenv("PATH", (kLibexec + QLatin1Char(':')).toUtf8() + qgetenv("PATH"));
}

void TestWizardBay::refreshListsDrivesAndLogs()
{
    TestBay bay;
    // A whole disk reports no volume name, so drives show their media name.
    const QString blue = bay.add(QStringLiteral("BLUE 256"), qint64(238.5 * GiB),
                                 {QStringLiteral("--volume"), QStringLiteral("TALKS")});
    // 128 × 1073741824 bytes, exactly the limit for the size warning, so this drive must be warned
    // about. The next one is a byte smaller and must not be.
    const QString edge = bay.add(QStringLiteral("Edge"), 137438953472LL);
    const QString below = bay.add(QStringLiteral("Below"), 137438953471LL);
    // The bay's fourth drive is internal, so it must show up neither in the list nor in the count
    // of 3.
    bay.add(QStringLiteral("System"), 500 * GiB, {QStringLiteral("--internal")});
    QVERIFY(bay.ok());

    CopyEngine engine;
    WizardState m;
    QSignalSpy drives(&m, &WizardState::drivesChanged);
    QSignalSpy scanning(&m, &WizardState::scanningChanged);
    QSignalSpy derived(&m, &WizardState::derivedChanged);
    // Called by name, as QML would, so the test also fails if the method can no longer be invoked
    // that way.
    QVERIFY(QMetaObject::invokeMethod(&m, "refresh", Q_ARG(CopyEngine *, &engine)));
    // True as soon as the call returns, before the event loop has run, so waiting for it to turn
    // false cannot end too early.
    QVERIFY(m.scanning());
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);

    QStringList nodes;
    for (const USBDrive &d : m.drives())
        nodes.append(d.node);
    // The drives come in the order they were added to the bay.
    QCOMPARE(nodes, (QStringList{blue, edge, below}));
    QCOMPARE(m.drives().first().display, QStringLiteral("[BLUE 256]"));
    // The whole list is replaced in one step, while scanning changes twice, on and off again.
    QCOMPARE(drives.count(), 1);
    QCOMPARE(scanning.count(), 2);
    QVERIFY(derived.count() >= 1);
    // The list as QML sees it, through the property.
    QCOMPARE(m.property("drives").toList().size(), 3);

    const QString warn = QStringLiteral("\u26A0\uFE0F /dev/");
    const QString tail = QStringLiteral(" is 128 GB or larger \u2014 confirm this is the right drive.\n");
    // The whole log is compared, so it also shows that "Below" got no warning and that the
    // warnings follow the count in list order.
    QTRY_COMPARE(engine.logText(),
                 QStringLiteral("\U0001F50D Found 3 external drive(s).\n") + warn + blue
                     + QStringLiteral(" ([BLUE 256], 238.5 GB)") + tail + warn + edge
                     + QStringLiteral(" ([Edge], 128.0 GB)") + tail);
}

void TestWizardBay::refreshPrunesSelection()
{
    TestBay bay;
    const QString a = bay.add(QStringLiteral("A"), 8 * GiB);
    const QString b = bay.add(QStringLiteral("B"), 8 * GiB);
    const QString c = bay.add(QStringLiteral("C"), 8 * GiB);
    QVERIFY(bay.ok());

    CopyEngine engine;
    WizardState m;
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QCOMPARE(m.drives().size(), 3);

    // Three ticks for three cases: a drive that stays, one about to be unplugged, and one that was
    // never there. The scan has to remove the last two.
    m.setSelection({a, c, QStringLiteral("disk99")});
    bay.unplug(c);
    // Created after setSelection(), so it counts just the change made by the scan; both removals
    // must arrive as one signal.
    QSignalSpy selection(&m, &WizardState::selectionChanged);
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QCOMPARE(m.selection(), QSet<QString>{a});
    QCOMPARE(m.selectedNodes(), QStringList{a});
    QCOMPARE(selection.count(), 1);
    QCOMPARE(m.drives().size(), 2);
    QCOMPARE(m.drives().at(1).node, b);
    // Nothing is ticked for the user.
    QVERIFY(!m.selection().contains(b));
}

void TestWizardBay::refreshOnEmptyBay()
{
    TestBay bay;
    QVERIFY(bay.ok());
    CopyEngine engine;
    WizardState m;
    // A drive and a tick that the bay does not have, so the empty lists below must come from the
    // scan and not from a model that never held anything.
    m.setDrives({USBDrive{QStringLiteral("disk4"), QStringLiteral("[Old]"), GiB, QStringLiteral("USB"), true, {}}});
    m.setSelection({QStringLiteral("disk4")});
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QVERIFY(m.drives().isEmpty());
    QVERIFY(m.selection().isEmpty());
    QTRY_COMPARE(engine.logText(), QStringLiteral("\U0001F50D Found 0 external drive(s).\n"));
}

// When the disk tool cannot list drives at all, step 3 gets its reason, not
// an empty list that reads as "none plugged in"; a later scan that works
// clears it.
void TestWizardBay::refreshSaysWhyTheToolListsNothing()
{
    TestBay bay;
    bay.add(QStringLiteral("A"), 8 * GiB);
    QVERIFY(bay.ok());
    // Kept so that the second scan can find the real bay again.
    const QByteArray working = qgetenv("QUILLMERE_BAY");
    QTemporaryDir nowhere;
    // A path inside an existing folder that is never created, so the tool finds no bay and gives
    // its reason.
    const QString missing = nowhere.filePath(QStringLiteral("gone"));
    qputenv("QUILLMERE_BAY", missing.toUtf8());

    CopyEngine engine;
    WizardState m;
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QVERIFY(m.drives().isEmpty());
    // The tool's own words, with the path, have to reach the model unchanged.
    QCOMPARE(m.scanProblem(), QStringLiteral("no simulated bay at %1 (no bay.json there)").arg(missing));
    QVERIFY(!WizardState::scanProblemHint().isEmpty());

    qputenv("QUILLMERE_BAY", working);
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QCOMPARE(m.drives().size(), 1);
    // Without this reset, step 3 would go on showing the old reason next to a list that works.
    QCOMPARE(m.scanProblem(), QString());
}

void TestWizardBay::twoRefreshesStartOneDiscovery()
{
    TestBay bay;
    bay.add(QStringLiteral("A"), 8 * GiB);
    QVERIFY(bay.ok());

    // Atomic because the scanner may run on another thread, and shared so that the scanner keeps
    // the counter alive by itself.
    auto scans = std::make_shared<std::atomic<int>>(0);
    CopyEngine engine;
    WizardState m;
    // Counts the call and then scans as usual, so the model behaves as it would without the
    // counter.
    m.setDriveScanner([scans] {
        ++*scans;
        return DiskService::scanDrives();
    });
    m.refresh(&engine);
    // Comes while the first scan is still running, so it is dropped: one scan and one "Found"
    // line.
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QCOMPARE(scans->load(), 1);
    QTRY_COMPARE(engine.logText(), QStringLiteral("\U0001F50D Found 1 external drive(s).\n"));

    // Once idle, a new request scans again.
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QCOMPARE(scans->load(), 2);
}

// The source folder sits on a stick of the bay: the scan marks that stick,
// a tick on it never reaches the job, and the other sticks stay on offer.
void TestWizardBay::driveHoldingTheSourceIsExcluded()
{
    TestBay bay;
    const QString holder = bay.add(QStringLiteral("Holder"), 8 * GiB,
                                   {QStringLiteral("--volume"), QStringLiteral("TALKS")});
    const QString other = bay.add(QStringLiteral("Other"), 8 * GiB);
    QVERIFY(bay.ok());

    CopyEngine engine;
    WizardState m;
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    QCOMPARE(m.drives().size(), 2);
    // Without a source folder both sticks are eligible, so the exclusion further down must come
    // from the source.
    QVERIFY(m.drives().at(0).eligible && m.drives().at(1).eligible);

    // The simulated stick is mounted at a real folder, where the source can be written like any
    // other files.
    const QString mount = bay.mountPoint(holder);
    QVERIFY(!mount.isEmpty());
    writeFile(mount + QStringLiteral("/talks/a.txt"), "a");
    m.setSrcPath(mount + QStringLiteral("/talks"));
    m.setSelection({holder, other});
    // Eligibility is worked out by the scan, so the new source needs another one.
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);

    QCOMPARE(m.drives().size(), 2);
    const USBDrive &h = m.drives().at(0);
    QCOMPARE(h.node, holder);
    QVERIFY(!h.eligible);
    QCOMPARE(h.excludeReason, std::optional<QString>(QStringLiteral("Holds the source folder")));
    QVERIFY(m.drives().at(1).eligible);
    QCOMPARE(m.drives().at(1).excludeReason, std::nullopt);
    // QML gets the drive as a map, which has to carry the same exclusion and reason as the C++
    // value.
    const QVariantMap row = m.property("drives").toList().at(0).toMap();
    QCOMPARE(row.value(QStringLiteral("eligible")).toBool(), false);
    QCOMPARE(row.value(QStringLiteral("excludeReason")).toString(), QStringLiteral("Holds the source folder"));
    // Both sticks were ticked, but selectedNodes(), which lists the drives for the job, leaves out
    // the one that holds the source.
    QCOMPARE(m.selectedNodes(), QStringList{other});
    // Ticking it again changes nothing for the job.
    m.setNodeSelected(holder, true);
    QCOMPARE(m.selectedNodes(), QStringList{other});
}

void TestWizardBay::batchToFinish_data()
{
    QTest::addColumn<QString>("fs");
    QTest::addColumn<QStringList>("secondDriveFaults");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("stuck"); // "all", "second" or "none"
    QTest::addColumn<QString>("finalLabel");

    QTest::addRow("success") << QStringLiteral("exFAT") << QStringList{} << false
                             << QStringLiteral("Done \u2014 safe to remove") << QStringLiteral("none")
                             << QStringLiteral("MyStick");
    // The label typed is " My Stick ". Its spaces go for both file systems, and FAT32 also turns
    // it into capitals: "MyStick" becomes "MYSTICK".
    QTest::addRow("success, fat32 label") << QStringLiteral("fat32") << QStringList{} << false
                                          << QStringLiteral("Done \u2014 safe to remove") << QStringLiteral("none")
                                          << QStringLiteral("MYSTICK");
    // The second drive refuses each eject after a copy that worked, so it alone is stuck while the
    // first is safe to remove.
    QTest::addRow("eject incomplete") << QStringLiteral("exFAT")
                                      << QStringList{QStringLiteral("--eject-busy"), QStringLiteral("always")} << false
                                      << QStringLiteral("Copied, eject incomplete") << QStringLiteral("second")
                                      << QStringLiteral("MyStick");
    // A failed job leaves every drive attached: none of them is safe to remove.
    QTest::addRow("failure") << QStringLiteral("exFAT")
                             << QStringList{QStringLiteral("--erase-fails"), QStringLiteral("Simulated media fault")}
                             << false << QStringLiteral("Failed") << QStringLiteral("all") << QStringLiteral("MyStick");
    // The drives have no fault here; the cancel alone must end the batch as failed with both still
    // attached.
    QTest::addRow("cancelled") << QStringLiteral("exFAT") << QStringList{} << true << QStringLiteral("Failed")
                               << QStringLiteral("all") << QStringLiteral("MyStick");
}

void TestWizardBay::batchToFinish()
{
    QFETCH(QString, fs);
    QFETCH(QStringList, secondDriveFaults);
    QFETCH(bool, cancel);
    QFETCH(QString, title);
    QFETCH(QString, stuck);
    QFETCH(QString, finalLabel);

    TestBay bay;
    const QString first = bay.add(QStringLiteral("First"), 4 * GiB);
    const QString second = bay.add(QStringLiteral("Second"), 2 * GiB, secondDriveFaults);
    QVERIFY(bay.ok());

    QTemporaryDir src;
    writeFile(src.filePath(QStringLiteral("talk.txt")), QByteArray(3000, 't'));
    writeFile(src.filePath(QStringLiteral("slides/deck.pdf")), QByteArray(5000, 'd'));
    // Must stay out of the payload: 3000 + 5000 gives the 8000 bytes in 2 files expected below,
    // and the 10 bytes here are not among them.
    writeFile(src.filePath(QStringLiteral(".DS_Store")), QByteArray(10, 'h'));

    CopyEngine engine;
    // Shortens the engine's waits, so a whole batch fits into a test.
    engine.setTimeScale(0.02);
    WizardState m;
    m.setStuckNodes({QStringLiteral("disk99")}); // left over from an earlier batch

    // Step 1: the chooser returns the folder; the screen then asks for a measurement.
    m.setFolderChooser([&] { return std::optional<QString>(src.path()); });
    m.pickSource();
    m.updatePayload();
    QTRY_VERIFY(!m.payloadScanning());
    QCOMPARE(m.payload(), std::optional<PayloadSummary>(PayloadSummary{8000, 2, 1}));
    m.goNext();

    // Step 2.
    m.setLabel(QStringLiteral(" My Stick "));
    m.setFilesystemRawValue(fs);
    QCOMPARE(m.finalLabel(), finalLabel);
    m.goNext();

    // Step 3: the drives are ticked in the opposite order to the list.
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    m.setNodeSelected(second, true);
    m.setNodeSelected(first, true);
    // The job's order is that of the drive list and not that of the ticks.
    QCOMPARE(m.selectedNodes(), (QStringList{first, second}));
    m.goNext();

    // Step 4.
    QCOMPARE(m.currentStep(), 4);
    QVERIFY(m.canStart());
    QVERIFY(m.confirmMessage().contains(QStringLiteral("'") + finalLabel + QStringLiteral("'")));
    // Opens and closes the confirmation as the user's answer would, before the job is started.
    m.setShowingConfirm(true);
    m.setShowingConfirm(false);

    // The three connections record the order of the signals, which is compared as a whole once the
    // batch has ended.
    QStringList order; // which result field QML hears about first
    connect(&m, &WizardState::resultTitleChanged, this, [&] { order.append(QStringLiteral("resultTitle")); });
    connect(&m, &WizardState::stuckNodesChanged, this, [&] { order.append(QStringLiteral("stuckNodes")); });
    connect(&m, &WizardState::currentStepChanged, this, [&] { order.append(QStringLiteral("currentStep")); });

    QSignalSpy running(&engine, &CopyEngine::isRunningChanged);
    QVERIFY(QMetaObject::invokeMethod(&m, "startJob", Q_ARG(CopyEngine *, &engine)));
    // The drives are checked again first; the job starts once they match.
    QTRY_VERIFY_WITH_TIMEOUT(!order.isEmpty(), 30000);
    QCOMPARE(order.first(), QStringLiteral("currentStep"));
    // Not compared with 5 exactly, because a quick job may have moved on before the wait above
    // looks again.
    QVERIFY(m.currentStep() >= 5);
    QCOMPARE(m.label(), finalLabel);
    // Comes after the step has changed, so it stops a job that has started and not the drive check
    // before it.
    if (cancel)
        engine.cancel();
    QTRY_COMPARE_WITH_TIMEOUT(m.currentStep(), 6, 90000);
    QVERIFY(!engine.isRunning());
    // One change for the start and one for the end.
    QCOMPARE(running.count(), 2);

    QCOMPARE(m.resultTitle(), title);
    const QStringList expectedStuck = stuck == QStringLiteral("all")  ? QStringList{first, second}
                                    : stuck == QStringLiteral("second") ? QStringList{second}
                                                                        : QStringList{};
    QCOMPARE(m.stuckNodes(), expectedStuck);
    // The first entry is the move to step 5 and the last the move to step 6. Title and stuck
    // drives are set before that last move, so the result screen never opens with the values of an
    // earlier batch.
    QCOMPARE(order, (QStringList{QStringLiteral("currentStep"), QStringLiteral("resultTitle"),
                                 QStringLiteral("stuckNodes"), QStringLiteral("currentStep")}));
    // Just these two results mean the drives were formatted, so the label is looked for in the bay
    // for them alone.
    if (title.startsWith(QStringLiteral("Done")) || title.startsWith(QStringLiteral("Copied"))) {
        // The engine formatted with the final label.
        QVERIFY2(bay.list().contains(QStringLiteral("\"") + finalLabel + QStringLiteral("\"")), qPrintable(bay.list()));
    }

    // "Start another batch": the choices stay, the batch is cleared.
    m.resetForNewBatch();
    QCOMPARE(m.currentStep(), 1);
    QCOMPARE(m.srcPath(), src.path());
    QCOMPARE(m.label(), finalLabel);
    QVERIFY(m.selection().isEmpty());
    QVERIFY(m.stuckNodes().isEmpty());
    QVERIFY(m.resultTitle().isEmpty());
    QVERIFY(!m.payload());
}

void TestWizardBay::outcomeAfterModelIsGone()
{
    TestBay bay;
    const QString only = bay.add(QStringLiteral("Only"), 2 * GiB,
                                 {QStringLiteral("--erase-fails"), QStringLiteral("Simulated media fault")});
    QVERIFY(bay.ok());
    QTemporaryDir src;
    writeFile(src.filePath(QStringLiteral("a.txt")), "a");

    CopyEngine engine;
    engine.setTimeScale(0.02);
    auto m = std::make_unique<WizardState>();
    m->setSrcPath(src.path());
    m->setDrives(DiskService::scanDrives()); // as listed, identity and all
    m->setSelection({only});
    QSignalSpy running(&engine, &CopyEngine::isRunningChanged);
    // The model goes as soon as the drive check has passed and the job runs,
    // long before the job's first command can have answered.
    connect(m.get(), &WizardState::currentStepChanged, this, [&] {
        if (m && m->currentStep() == 5)
            QMetaObject::invokeMethod(this, [&] { m.reset(); }, Qt::QueuedConnection);
    });
    m->startJob(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m, 30000);
    // The job has started but not ended, so its outcome arrives after the model is gone.
    QCOMPARE(running.count(), 1);
    // The handler then finds no model and does nothing.
    QTRY_COMPARE_WITH_TIMEOUT(running.count(), 2, 60000);
    QVERIFY(!engine.isRunning());
}

// Where the capacity check could open a stick only with a password (udisks'
// stock policy, no package rule), the window's batch ends before any erase,
// its log saying what to do.
void TestWizardBay::aStickThatCannotBeOpenedStopsTheBatchBeforeTheErase()
{
    TestBay bay;
    const QString open = bay.add(QStringLiteral("Open"), 2 * GiB, {QStringLiteral("--volume"), QStringLiteral("KEEP")});
    // Just one of the two sticks refuses to be opened. The other one could be used, yet it must be
    // left alone too.
    const QString guarded =
        bay.add(QStringLiteral("Guarded"), 2 * GiB, {QStringLiteral("--volume"), QStringLiteral("KEEP"), QStringLiteral("--open-refused")});
    QVERIFY(bay.ok());
    QTemporaryDir src;
    writeFile(src.filePath(QStringLiteral("a.txt")), "a");

    CopyEngine engine;
    engine.setTimeScale(0.02);
    WizardState m;
    // The refusal comes from the capacity check, so the test means something only while that check
    // is on.
    QVERIFY(m.probe());
    m.setSrcPath(src.path());
    m.setDrives(DiskService::scanDrives());
    m.setSelection({open, guarded});
    m.startJob(&engine);
    QTRY_COMPARE_WITH_TIMEOUT(m.currentStep(), 6, 60000);
    QVERIFY(m.batchFailed());
    QVERIFY2(engine.logText().contains(
                 QStringLiteral("❌ Not allowed to open /dev/%1 without an administrator's password, which the capacity "
                                "check needs: install Quillmere's polkit rule (its package does) and start it from a "
                                "desktop session, run it as an administrator, or turn the capacity check off. Aborting — "
                                "nothing was erased.")
                     .arg(guarded)),
             qPrintable(engine.logText()));
    // An erase would have given the stick the job's label, so the old name shows that it was not
    // formatted.
    QCOMPARE(bay.volumeName(open), QStringLiteral("KEEP"));
    QCOMPARE(bay.volumeName(guarded), QStringLiteral("KEEP"));
}

void TestWizardBay::retryEjectOnBay()
{
    // Busy for one whole retry (four attempts), free on the next.
    TestBay bay;
    // The four busy answers are used up by the first retry, so it fails and the second one finds
    // the drive free.
    const QString busy = bay.add(QStringLiteral("Busy"), 2 * GiB,
                                 {QStringLiteral("--volume"), QStringLiteral("TALKS"), QStringLiteral("--eject-busy"),
                                  QStringLiteral("4")});
    QVERIFY(bay.ok());
    QVERIFY(!bay.mountPoint(busy).isEmpty());

    CopyEngine engine;
    engine.setTimeScale(0.02);
    WizardState m;
    // Marks the drive as stuck by hand, which saves running a batch first.
    m.setStuckNodes({busy});
    const QString stillBusy = QStringLiteral("  \u26A0\uFE0F /dev/") + busy
        + QStringLiteral(" still busy \u2014 close file manager windows on it and retry.\n");
    m.retryEject(&engine, busy);
    QTRY_COMPARE_WITH_TIMEOUT(engine.logText(), stillBusy, 30000);
    QCOMPARE(m.stuckNodes(), QStringList{busy});
    // The failed retry must leave the stick mounted, not half removed.
    QVERIFY(!bay.mountPoint(busy).isEmpty());

    m.retryEject(&engine, busy);
    // The whole log is compared, so the second retry may add just its success line.
    QTRY_COMPARE_WITH_TIMEOUT(engine.logText(),
                              stillBusy + QStringLiteral("  \u2705 /dev/") + busy
                                  + QStringLiteral(" ejected on retry \u2014 safe to remove.\n"),
                              30000);
    QVERIFY(m.stuckNodes().isEmpty());
    QVERIFY2(bay.mountPoint(busy).isEmpty(), qPrintable(bay.list()));
}

// A stick that would not eject is pulled, and another takes its name before
// "Retry eject" is pressed: the retry names both and leaves the newcomer be.
void TestWizardBay::retryEjectNeverTakesTheNewcomer()
{
    TestBay bay;
    const QString stuck = bay.add(QStringLiteral("Stuck Stick"), 2 * GiB,
                                  {QStringLiteral("--eject-busy"), QStringLiteral("always")});
    QVERIFY(bay.ok());
    QTemporaryDir src;
    writeFile(src.filePath(QStringLiteral("a.txt")), "a");

    CopyEngine engine;
    engine.setTimeScale(0.02);
    WizardState m;
    std::optional<JobOutcome> outcome;
    // The job is run on the engine directly, without the model, so its outcome is caught here and
    // the stuck drive is handed to the model below.
    engine.setOnFinished([&](const JobOutcome &o) { outcome = o; });
    // Starts with the drives as scanned, which gives the engine the picked stick that the retry
    // later compares with the one in the port.
    engine.startPicked(src.path(), QStringLiteral("USB_DRIVE"), DiskService::scanDrives(), TargetFilesystem::exFAT);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 90000);
    QCOMPARE(outcome->kind(), JobOutcome::EjectIncomplete);
    m.setStuckNodes({stuck});

    bool ok = false;
    // Calls the tool itself, because TestBay::replace() has no way to name a volume, and the name
    // is needed to see that the newcomer was left alone.
    bay.tool(QStringLiteral("replace"),
                     {stuck, QStringLiteral("--media"), QStringLiteral("Family Backup"), QStringLiteral("--size"),
                      QStringLiteral("2T"), QStringLiteral("--volume"), QStringLiteral("BACKUP")},
                     &ok);
    QVERIFY(ok);
    // Kept so that just the text added by the retry is compared, not the log of the batch.
    const QString before = engine.logText();
    m.retryEject(&engine, stuck);
    // Waits for two things, the end of the retry and its line in the log, as either may come
    // first.
    QTRY_VERIFY_WITH_TIMEOUT(m.ejectingNodes().isEmpty() && engine.logText() != before, 30000);
    const QString added = engine.logText().mid(before.size());
    // "2T" is 2,000,000,000,000 bytes, and divided by 1073741824 that gives the 1862.6 GB in the
    // message.
    QCOMPARE(added, QStringLiteral("  \u274C /dev/%1 is no longer the drive that was picked (picked: [Stuck Stick], "
                                   "2.0 GB; there now: [Family Backup], 1862.6 GB). It was not ejected: the stick the "
                                   "batch prepared is no longer there.\n")
                        .arg(stuck));
    // The drive stays on the stuck list, since nothing was ejected.
    QCOMPARE(m.stuckNodes(), QStringList{stuck});
    QCOMPARE(bay.volumeName(stuck), QStringLiteral("BACKUP"));
    QVERIFY2(!bay.mountPoint(stuck).isEmpty(), qPrintable(bay.list()));
}

// The message uses the shortest description that tells the two sticks apart: name and size, then
// the exact bytes, then the identity as well.
void TestWizardBay::startChecksTheDrivesAgain_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("line"); // %1 is the second drive
    QTest::addRow("unplugged")
        << "unplug" << "❌ /dev/%1 changed since it was selected (was [Beta], 2.0 GB, now not attached). Nothing was erased.";
    QTest::addRow("another stick took its identifier")
        << "replace" << "❌ /dev/%1 changed since it was selected (was [Beta], 2.0 GB, now [Gamma], 8.0 GB). Nothing was erased.";
    // The newcomer has the same name and size but gets an identifier of its own, so the picked one
    // still counts as not attached.
    QTest::addRow("unplugged, another added in its place")
        << "unplug+add" << "❌ /dev/%1 changed since it was selected (was [Beta], 2.0 GB, now not attached). Nothing was erased.";
    // Only the identity tells two sticks of one kind apart: %2 and %3 are theirs.
    QTest::addRow("another stick of the same kind took its identifier")
        << "same" << "❌ /dev/%1 changed since it was selected (was [Beta], 2147483648 bytes, %2, now [Beta], 2147483648 bytes, %3). Nothing was erased.";
    // 2147483648 + 512 = 2147484160. Both would read as 2.0 GB, so the message falls back to
    // bytes.
    QTest::addRow("same name, a few bytes more")
        << "grow" << "❌ /dev/%1 changed since it was selected (was [Beta], 2147483648 bytes, now [Beta], 2147484160 bytes). Nothing was erased.";
}

void TestWizardBay::startChecksTheDrivesAgain()
{
    QFETCH(QString, change);
    QFETCH(QString, line);

    TestBay bay;
    const QString first = bay.add(QStringLiteral("Alpha"), 4 * GiB);
    const QString second = bay.add(QStringLiteral("Beta"), 2 * GiB);
    QVERIFY(bay.ok());
    QTemporaryDir src;
    writeFile(src.filePath(QStringLiteral("a.txt")), "a");

    CopyEngine engine;
    engine.setTimeScale(0.02);
    WizardState m;
    m.setSrcPath(src.path());
    m.refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(!m.scanning(), 30000);
    m.setNodeSelected(first, true);
    m.setNodeSelected(second, true);
    m.setCurrentStep(4);
    m.setShowingConfirm(true);

    QString added;
    // Read before the swap, as afterwards the identifier leads to the new stick.
    const QString pickedIdentity = bay.identity(second);
    if (change == QStringLiteral("same")) {
        bay.replace(second, QStringLiteral("Beta"), 2 * GiB);
        // Fills in %2 and %3 and puts "%1" back as itself, so that the drive's identifier can be
        // filled in later as in the other rows.
        line = line.arg(QStringLiteral("%1"), pickedIdentity, bay.identity(second));
    } else if (change == QStringLiteral("unplug")) {
        bay.unplug(second);
    } else if (change == QStringLiteral("replace")) {
        bay.replace(second, QStringLiteral("Gamma"), 8 * GiB);
    } else if (change == QStringLiteral("unplug+add")) {
        bay.unplug(second);
        added = bay.add(QStringLiteral("Beta"), 2 * GiB);
    } else {
        // The "grow" row: the same name with one 512-byte block more.
        bay.replace(second, QStringLiteral("Beta"), 2 * GiB + 512);
    }
    QVERIFY(bay.ok());

    QSignalSpy running(&engine, &CopyEngine::isRunningChanged);
    QSignalSpy steps(&m, &WizardState::currentStepChanged);
    m.startJob(&engine);
    // True at once, so the second press below arrives while the check is still running.
    QVERIFY(m.starting());
    m.startJob(&engine); // a second press while the drives are checked does nothing more
    QTRY_VERIFY_WITH_TIMEOUT(!m.starting(), 30000);

    // The check sends the user from step 4 back to the drive list in one move, without passing
    // through step 5.
    QCOMPARE(m.currentStep(), 3);
    QCOMPARE(steps.count(), 1);
    QVERIFY(!m.showingConfirm());
    QCOMPARE(m.selection(), QSet<QString>{first}); // the unchanged drive stays ticked
    QStringList listed;
    for (const USBDrive &d : m.drives())
        listed << d.node;
    // What the list should show afterwards. A swapped stick keeps the identifier, an unplugged one
    // disappears, and an added one comes last under a new identifier.
    QStringList fresh{first};
    if (change == QStringLiteral("replace") || change == QStringLiteral("grow") || change == QStringLiteral("same"))
        fresh << second;
    if (!added.isEmpty())
        fresh << added;
    QCOMPARE(listed, fresh);

    QTRY_VERIFY(engine.logText().contains(QString(line).arg(second)));
    // The message is the last thing in the log, so no line of a job follows it.
    QVERIFY(engine.logText().endsWith(QString(line).arg(second) + QLatin1Char('\n')));
    // Nothing started, nothing erased.
    QCOMPARE(running.count(), 0);
    QVERIFY(!engine.isRunning());
    // The sticks were added without a volume name, so a name here, or the default label in the
    // bay's list, would mean that one had been formatted.
    QVERIFY(bay.volumeName(first).isEmpty());
    QVERIFY2(!bay.list().contains(QStringLiteral("USB_DRIVE")), qPrintable(bay.list()));
}

// Sticks that come and go change the list by themselves, and the tool that
// watches for them is started again when it dies and ended with the model.
void TestWizardBay::driveListFollowsTheSticks()
{
    TestBay bay;
    const QString first = bay.add(QStringLiteral("First"), 16 * GiB);
    QVERIFY(bay.ok());
    const auto nodes = [](const WizardState &m) {
        QStringList out;
        for (const USBDrive &d : m.drives())
            out.append(d.node);
        return out;
    };
    CopyEngine engine;
    // On the heap, so that the test can destroy it at the end and look at what is left of the
    // tool.
    auto m = std::make_unique<WizardState>();
    m->followDrives(&engine);
    QSignalSpy listening(m->driveActivity(), &DriveActivity::listening);
    // Waits until the tool is listening, so the sticks added from here on are noticed as they
    // come.
    QVERIFY(listening.wait(30000));
    m->refresh(&engine);
    QTRY_VERIFY_WITH_TIMEOUT(nodes(*m).contains(first), 30000);

    const QString second = bay.add(QStringLiteral("Second"), 8 * GiB);
    QVERIFY(bay.ok());
    // There was no refresh() since the stick was added, so the list must have changed by itself.
    QTRY_VERIFY_WITH_TIMEOUT(nodes(*m).contains(second), 30000);
    m->setNodeSelected(second, true);
    m->setNodeSelected(first, true);

    bay.unplug(second);
    QVERIFY(bay.ok());
    QTRY_VERIFY_WITH_TIMEOUT(!nodes(*m).contains(second), 30000);
    // The tick goes with the stick, while the other one stays.
    QCOMPARE(m->selectionList(), QStringList{first});
    QVERIFY2(engine.logText().contains(QStringLiteral("\u26A0\uFE0F /dev/") + second
                                       + QStringLiteral(" is no longer available \u2014 it was taken out of the selection.\n")),
             qPrintable(engine.logText()));

    // Killed: started again, and a stick plugged meanwhile is not missed.
    const qint64 pid = m->driveActivity()->processId();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    // Plugged in right after the kill, when no tool may be there to report it. The model has to
    // find it by scanning once the tool listens again.
    bay.plug(second);
    QVERIFY(listening.wait(30000));
    QTRY_VERIFY_WITH_TIMEOUT(nodes(*m).contains(second), 30000);
    const qint64 again = m->driveActivity()->processId();
    // A different process number shows that the tool was started anew.
    QVERIFY(again > 0 && again != pid);

    // A stick of the same kind and size takes the first one's identifier: the
    // tick was given to the one pulled, so it goes; the other tick stays.
    m->setNodeSelected(second, true);
    bay.replace(first, QStringLiteral("First"), 16 * GiB);
    QVERIFY(bay.ok());
    QTRY_VERIFY_WITH_TIMEOUT(engine.logText().contains(QStringLiteral("\u26A0\uFE0F /dev/") + first
                                                       + QStringLiteral(" is another drive now (was [First], now [First])")),
                             30000);
    QCOMPARE(m->selectionList(), QStringList{second});

    m.reset();
    // Signal 0 sends nothing and just asks whether the process exists. An ended child that nobody
    // has waited for would still count, so the model must have collected it too.
    QVERIFY(::kill(pid_t(again), 0) != 0);
}

QTEST_MAIN(TestWizardBay)
#include "tst_wizardbay.moc"
