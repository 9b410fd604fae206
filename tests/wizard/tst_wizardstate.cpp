// WizardState without disks: fields and their notifications, the derived
// values, step moves, the folder chooser and the background measurement.

#include "DiskService.h"
#include "WizardState.h"

#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <memory>

// Drives a WizardState through made-up drive lists and injected functions for measuring, scanning,
// choosing a folder, listing filesystems and ejecting, so no test touches a real disk. Slots
// ending in _data fill tables that the slot of the same name reads row by row, each time with a
// new model. Work the model starts in the background comes back through the main thread's event
// loop, so the tests wait with the QTRY macros, a signal spy or settle() before they judge the
// outcome. Tests that care about timing hold the workers back with MeasureGate or a blocking
// ejector and let them go in a chosen order. The scratch folder made in initTestCase is shared by
// the whole run and has to exist before the tables that name its paths are built.
Q_DECLARE_METATYPE(PayloadSummary)
Q_DECLARE_METATYPE(USBDrive)

namespace {

// Typed as qint64 so that products such as 64 * GiB, which is 68,719,476,736, are computed in 64
// bits and do not overflow an int.
constexpr qint64 GiB = 1073741824LL;

// Builds an eligible drive with no exclusion reason. Without a display name the node in brackets
// is used, so "disk4" shows as "[disk4]". The initialiser is positional, so a change in the order
// of USBDrive's fields has to be followed here.
USBDrive drive(const QString &node, qint64 size, const QString &display = QString())
{
    return USBDrive{node, display.isEmpty() ? QStringLiteral("[") + node + QStringLiteral("]") : display, size,
                    QStringLiteral("USB"), true, std::nullopt};
}

// Creates missing parent folders first, so a relative name like sub/b.txt works in an empty
// folder. A failing QVERIFY returns from this helper only: the test is marked as failed, but its
// caller carries on with the next line.
void writeFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The whole content is built in memory before it is written, which suits the few bytes used
    // here. The preflight test needs a 5 GiB file and therefore sets the length with resize()
    // instead.
    QVERIFY(f.write(QByteArray(size, 'x')) == size);
}

// Holds every measurement until the test lets it go, by call number, so the
// order in which results land is the test's choice; the measuring itself is
// the real walk of the folder.
class MeasureGate {
public:
    // The returned function captures this gate by pointer and runs on the model's workers, so the
    // gate has to outlive them. That is why the tests declare the gate before the model: locals
    // are destroyed in reverse order, the model first.
    WizardState::Measurer measurer()
    {
        return [this](const QString &src) {
            int n;
            {
                // Waiting on the condition gives the mutex up, so release() and calls() can get in
                // while a worker is held. The wait ends after 10 ms at the latest because a cancel
                // request does not wake the condition; the loop has to look for it by itself.
                QMutexLocker lock(&m_mutex);
                // Numbers are handed out in the order in which workers arrive here, which need not
                // be the order of the updatePayload() calls. A test that releases by number waits
                // for calls() to reach 1 before it starts the second measurement.
                n = m_calls++;
                // A model that shuts down asks its walks to stop; so does this one.
                while (!m_released.contains(n) && !DiskService::cancelRequested())
                    m_cond.wait(&m_mutex, 10);
            }
            // The walk starts after the release and outside the lock, so it sees the folder as it
            // is by then, and two released walks do not wait for each other.
            // sameFolderTwiceStoresSecond() relies on this when it adds a file while the call is
            // held.
            return DiskService::indexFiles(src);
        };
    }
    // The number is remembered in the set, so a release that comes before its call has arrived is
    // not lost. All waiters share one condition, so all are woken and those whose number is not in
    // the set go back to waiting.
    void release(int call)
    {
        QMutexLocker lock(&m_mutex);
        m_released.insert(call);
        m_cond.wakeAll();
    }
    // Counts the measurements that have entered the gate, whether or not they have finished. Once
    // it reaches n, calls 0 to n - 1 have their numbers.
    int calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    // Releases numbers 0 to 63, well above the two measurements a test here starts at most, so a
    // test that returns early on a failed check does not leave its workers waiting for a release
    // that no longer comes.
    ~MeasureGate()
    {
        // Never leave a worker blocked behind a failed test.
        {
            QMutexLocker lock(&m_mutex);
            for (int i = 0; i < 64; ++i)
                m_released.insert(i);
            m_cond.wakeAll();
        }
    }

private:
    // Guards m_released and m_calls, which the test's thread and the workers both use.
    QMutex m_mutex;
    QWaitCondition m_cond;
    QSet<int> m_released;
    int m_calls = 0;
};

// Waits until a released measurement has run to its end (its result is then
// queued for the main thread) and delivers what was queued.
void settle(const WizardState &m, int stillBlocked)
{
    // stillBlocked is the number of measurements the test still holds in the gate. With two
    // started and one released the pool has to come down to 1, and after the second release to 0.
    QTRY_COMPARE(m.backgroundPool()->activeThreadCount(), stillBlocked);
    // The worker may finish just after the wait last handled events. Without this extra pass its
    // result could still sit in the queue, and a check that nothing was stored would pass too
    // early.
    QCoreApplication::processEvents();
}

} // namespace

// Qt Test runs initTestCase() first and then each remaining private slot, with the _data slots
// only supplying rows. One instance serves the whole run, so folders and links that one test
// leaves in m_tmp are still there for the later ones.
class TestWizardState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void freshModel();
    void notifications_data();
    void notifications();
    void derivedValuesNotifyOnEveryInput();
    void srcValid_data();
    void srcValid();
    void selection_data();
    void selection();
    void canStart_data();
    void canStart();
    void fitCountsTheFreshVolume();
    void confirmMessage_data();
    void confirmMessage();
    void stepMoves_data();
    void stepMoves();
    void resetForNewBatch();
    void qmlFacingValues();
    void pickSource_data();
    void pickSource();
    void measuresRealFolders_data();
    void measuresRealFolders();
    void measurementRace_data();
    void measurementRace();
    void clearingPathDropsRunningMeasurement();
    void sameFolderTwiceStoresSecond();
    void resetKeepsGenerationSoRunningMeasurementLands();
    void fileOrMissingPathStartsNoMeasurement();
    void modelGoneBeforeResult();
    void refreshNotHeldUpBySlowMeasurements();
    void dropSource_data();
    void dropSource();
    void preflightProblemBeforeTheErase_data();
    void preflightProblemBeforeTheErase();
    void filesystemChoice_data();
    void filesystemChoice();
    void retryEject_data();
    void retryEject();
    void ejectingNodesUntilTheLastAttemptAnswers();
    void retriesDoNotQueueBehindEachOther();

private:
    // Deletes the folder and its contents when the test object goes, so m_folder and m_file, which
    // are paths inside it, are good for the whole run.
    QTemporaryDir m_tmp;
    QString m_folder; // a real folder, for a valid source
    QString m_file;   // a regular file
};

void TestWizardState::initTestCase()
{
    // The model writes its launch line to the diagnostic log: keep it in here.
    QVERIFY(m_tmp.isValid());
    // Set before the first WizardState is built, so that it is in force for each model the tests
    // create.
    qputenv("XDG_STATE_HOME", m_tmp.filePath(QStringLiteral("state")).toUtf8());
    m_folder = m_tmp.filePath(QStringLiteral("src"));
    // The folder has to exist on disk, because a source counts as valid only when its path leads
    // to a folder.
    QVERIFY(QDir().mkpath(m_folder));
    m_file = m_tmp.filePath(QStringLiteral("plain.txt"));
    writeFile(m_file, 3);
}

// Pins the defaults other tests build on. The notification rows, for example, have to write
// something other than "USB_DRIVE", exFAT and step 1 to cause a change.
void TestWizardState::freshModel()
{
    WizardState m;
    QCOMPARE(m.currentStep(), 1);
    QCOMPARE(m.label(), QStringLiteral("USB_DRIVE"));
    QVERIFY(m.filesystem() == TargetFilesystem::exFAT);
    QCOMPARE(m.filesystemRawValue(), QStringLiteral("exFAT"));
    QCOMPARE(m.srcPath(), QString());
    QVERIFY(m.drives().isEmpty());
    QVERIFY(m.selection().isEmpty());
    QVERIFY(!m.payload());
    QVERIFY(!m.scanning());
    QVERIFY(!m.payloadScanning());
    QVERIFY(!m.showingConfirm());
    QVERIFY(m.stuckNodes().isEmpty());
    QCOMPARE(m.resultTitle(), QString());
    QVERIFY(!m.srcValid());
    QVERIFY(!m.canStart());
}

// Writes each published field through the property system, as a QML binding
// would, and checks its own signal and derivedChanged fire exactly when the
// value changes.
void TestWizardState::notifications_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("feedsDerived");

    // Each row's value differs from the default of a new model, since writing an equal value sends
    // no signal and the first count would be 0. feedsDerived tells whether the field is an input
    // of the values announced by derivedChanged.
    QTest::addRow("srcPath") << QByteArray("srcPath") << QVariant(QStringLiteral("/tmp")) << true;
    QTest::addRow("label") << QByteArray("label") << QVariant(QStringLiteral("Talks")) << true;
    QTest::addRow("filesystem") << QByteArray("filesystem") << QVariant(QStringLiteral("fat32")) << true;
    QTest::addRow("selection") << QByteArray("selection") << QVariant(QStringList{QStringLiteral("disk4")}) << true;
    QTest::addRow("payload") << QByteArray("payload")
                             << QVariant(QVariantMap{{QStringLiteral("bytes"), 10}, {QStringLiteral("files"), 2},
                                                     {QStringLiteral("hidden"), 1}})
                             << true;
    // This row and the two after it are inputs of no derived value, so derivedChanged has to stay
    // silent; otherwise bindings on canStart or confirmMessage would be evaluated again for
    // nothing.
    QTest::addRow("showingConfirm") << QByteArray("showingConfirm") << QVariant(true) << false;
    QTest::addRow("stuckNodes") << QByteArray("stuckNodes") << QVariant(QStringList{QStringLiteral("disk5")}) << false;
    QTest::addRow("currentStep") << QByteArray("currentStep") << QVariant(3) << false;
}

// One body serves all fields because the property and its notify signal are looked up by name in
// the meta object. A field that is renamed, read-only or without a signal fails on the three
// checks before anything is written.
void TestWizardState::notifications()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);
    QFETCH(bool, feedsDerived);

    WizardState m;
    const QMetaObject *mo = m.metaObject();
    const QMetaProperty prop = mo->property(mo->indexOfProperty(property.constData()));
    QVERIFY(prop.isValid());
    QVERIFY(prop.isWritable());
    QVERIFY(prop.hasNotifySignal());

    // The spy is given the notify signal found in the meta object, so the row need not name it,
    // and a property wired to the wrong signal shows up as a count of 0.
    QSignalSpy own(&m, prop.notifySignal());
    QSignalSpy derived(&m, &WizardState::derivedChanged);
    QVERIFY(m.setProperty(property.constData(), value));
    QCOMPARE(own.count(), 1);
    QCOMPARE(derived.count(), feedsDerived ? 1 : 0);
    // Reading back through the property checks the conversion both ways: a payload goes in as a
    // map and has to come out as an equal map.
    QCOMPARE(m.property(property.constData()), value);

    // The same value again is no change.
    QVERIFY(m.setProperty(property.constData(), value));
    QCOMPARE(own.count(), 1);
    QCOMPARE(derived.count(), feedsDerived ? 1 : 0);
}

void TestWizardState::derivedValuesNotifyOnEveryInput()
{
    WizardState m;
    const QMetaObject *mo = m.metaObject();
    // Every property QML can bind to says when it changes.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i)
        QVERIFY2(mo->property(i).hasNotifySignal(), mo->property(i).name());
    // These values share one signal, so a change to any input makes bindings on all of them
    // evaluate again. A derived property with a signal of its own would have to be sent separately
    // at each input.
    for (const char *name : {"srcValid", "selectedNodes", "smallestSelected", "canStart", "confirmMessage", "finalLabel", "finalLabelCharacters"}) {
        const QMetaProperty prop = mo->property(mo->indexOfProperty(name));
        QCOMPARE(prop.notifySignal().name(), QByteArray("derivedChanged"));
    }

    // drives has no QML writer; the refresh sets it, and that too re-derives.
    QSignalSpy drivesSpy(&m, &WizardState::drivesChanged);
    QSignalSpy derived(&m, &WizardState::derivedChanged);
    // Written through the C++ setter, as no property write exists for it. It is done before the
    // lambda below is connected, so it adds no entry to seen.
    m.setDrives({drive(QStringLiteral("disk4"), 8 * GiB)});
    QCOMPARE(drivesSpy.count(), 1);
    QCOMPARE(derived.count(), 1);

    // A binding on canStart follows a sequence of edits step by step.
    QList<bool> seen;
    // Reads canStart inside the handler, so the model must already hold the new value when it
    // sends the signal. Five edits have to give exactly five entries; a missing or doubled signal
    // would change the length of the list.
    connect(&m, &WizardState::derivedChanged, this, [&] { seen.append(m.canStart()); });
    // The drive is listed but not ticked yet, so the first entry is false. The tick makes it true,
    // 9 GiB on an 8 GiB drive makes it false, dropping the measurement makes it true again because
    // an unknown size does not block, and unticking ends on false.
    m.setSrcPath(m_folder);                                  // no selection yet
    m.setNodeSelected(QStringLiteral("disk4"), true);        // can start
    m.setPayload(PayloadSummary{9 * GiB, 1, 0});             // too big
    m.setPayload(std::nullopt);                              // unmeasured again
    m.setNodeSelected(QStringLiteral("disk4"), false);       // nothing selected
    QCOMPARE(seen, (QList<bool>{false, true, false, true, false}));
}

// Can use m_folder and m_file because Qt Test calls initTestCase() before it asks for any rows.
void TestWizardState::srcValid_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("valid");

    QTest::addRow("empty") << QString() << false;
    QTest::addRow("folder") << m_folder << true;
    QTest::addRow("regular file") << m_file << false;
    QTest::addRow("missing") << m_tmp.filePath(QStringLiteral("nope")) << false;

    // A link is judged by what it points to: the one to the folder is valid, the one to the file
    // is not, and neither is the one whose target was not created. QFile::link() takes the target
    // first and the name of the link second.
    const QString linkToDir = m_tmp.filePath(QStringLiteral("link-dir"));
    const QString linkToFile = m_tmp.filePath(QStringLiteral("link-file"));
    const QString dangling = m_tmp.filePath(QStringLiteral("link-dangling"));
    QFile::link(m_folder, linkToDir);
    QFile::link(m_file, linkToFile);
    QFile::link(m_tmp.filePath(QStringLiteral("gone")), dangling);
    QTest::addRow("link to folder") << linkToDir << true;
    QTest::addRow("link to file") << linkToFile << false;
    QTest::addRow("dangling link") << dangling << false;
}

// A large enough drive is listed and ticked and nothing is measured, so the source is the one
// condition left open and canStart has to equal srcValid.
void TestWizardState::srcValid()
{
    QFETCH(QString, path);
    QFETCH(bool, valid);

    WizardState m;
    m.setDrives({drive(QStringLiteral("disk4"), 8 * GiB)});
    m.setSelection({QStringLiteral("disk4")});
    m.setSrcPath(path);
    QCOMPARE(m.srcValid(), valid);
    QCOMPARE(m.canStart(), valid);
}

void TestWizardState::selection_data()
{
    QTest::addColumn<QList<USBDrive>>("drives");
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<QStringList>("selectedNodes");
    QTest::addColumn<QString>("smallest"); // "" = none

    // The listing order 6, 4, 5 matches neither the names nor the sizes of 32, 16 and 64 GiB, so a
    // result sorted by either would differ from the expected one.
    const QList<USBDrive> three = {drive(QStringLiteral("disk6"), 32 * GiB), drive(QStringLiteral("disk4"), 16 * GiB),
                                   drive(QStringLiteral("disk5"), 64 * GiB)};
    // Ticked as disk5, disk6 but returned as disk6, disk5, following the drive list. The smaller
    // of the two is disk6 with 32 GiB.
    QTest::addRow("list order, not tick order")
        << three << QStringList{QStringLiteral("disk5"), QStringLiteral("disk6")}
        << QStringList{QStringLiteral("disk6"), QStringLiteral("disk5")} << QStringLiteral("disk6");
    QTest::addRow("smallest of all") << three
                                     << QStringList{QStringLiteral("disk4"), QStringLiteral("disk5"),
                                                    QStringLiteral("disk6")}
                                     << QStringList{QStringLiteral("disk6"), QStringLiteral("disk4"),
                                                    QStringLiteral("disk5")}
                                     << QStringLiteral("disk4");
    // disk9 is ticked but not in the drive list, so it neither appears among the selected nodes
    // nor takes part in the search for the smallest.
    QTest::addRow("unlisted node ignored")
        << three << QStringList{QStringLiteral("disk9"), QStringLiteral("disk5")} << QStringList{QStringLiteral("disk5")}
        << QStringLiteral("disk5");
    QTest::addRow("only unlisted") << three << QStringList{QStringLiteral("disk9")} << QStringList{} << QString();
    QTest::addRow("nothing selected") << three << QStringList{} << QStringList{} << QString();
    // Both drives have 16 GiB, so the tie goes to disk5, which is listed first, although disk4 is
    // ticked first and comes first by name.
    QTest::addRow("equal sizes: first listed wins")
        << QList<USBDrive>{drive(QStringLiteral("disk5"), 16 * GiB), drive(QStringLiteral("disk4"), 16 * GiB)}
        << QStringList{QStringLiteral("disk4"), QStringLiteral("disk5")}
        << QStringList{QStringLiteral("disk5"), QStringLiteral("disk4")} << QStringLiteral("disk5");
    // The ineligible drive is ticked and, with 16 GiB, would be the smallest. The expected answer
    // is disk5 with 64 GiB, so it has to be left out of both the node list and the size
    // comparison.
    USBDrive holder = drive(QStringLiteral("disk4"), 16 * GiB);
    holder.eligible = false;
    holder.excludeReason = QStringLiteral("Holds the source folder");
    QTest::addRow("ineligible drive never selected")
        << QList<USBDrive>{drive(QStringLiteral("disk6"), 32 * GiB), holder, drive(QStringLiteral("disk5"), 64 * GiB)}
        << QStringList{QStringLiteral("disk4"), QStringLiteral("disk5")} << QStringList{QStringLiteral("disk5")}
        << QStringLiteral("disk5");
}

// Checks each answer through the C++ getter and again through the property QML reads, since the
// second one goes through a conversion that could go wrong by itself.
void TestWizardState::selection()
{
    QFETCH(QList<USBDrive>, drives);
    QFETCH(QStringList, selection);
    QFETCH(QStringList, selectedNodes);
    QFETCH(QString, smallest);

    WizardState m;
    m.setDrives(drives);
    m.setSelectionList(selection);
    QCOMPARE(m.selectedNodes(), selectedNodes);
    QCOMPARE(m.property("selectedNodes").toStringList(), selectedNodes);
    const auto s = m.smallestSelected();
    QCOMPARE(s ? s->node : QString(), smallest);
    const QVariant sv = m.property("smallestSelected");
    // With no usable drive ticked the property is an invalid QVariant, not a map with empty
    // fields, so QML can tell "none" from a drive.
    QCOMPARE(sv.isValid(), !smallest.isEmpty());
    if (sv.isValid())
        QCOMPARE(sv.toMap().value(QStringLiteral("node")).toString(), smallest);
    // The selection may hold unlisted nodes until a refresh prunes them.
    QCOMPARE(m.selection().size(), selection.size());
}

void TestWizardState::canStart_data()
{
    QTest::addColumn<bool>("validSource");
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<qint64>("payloadBytes"); // -1 = not measured
    QTest::addColumn<bool>("canStart");

    // disk4 holds 16,000,000,000 bytes, disk5 64 GiB; 99 % of disk4 is 15,840,000,000.
    const QStringList both{QStringLiteral("disk4"), QStringLiteral("disk5")};
    // With both drives ticked the smaller one, disk4, sets the limit. A payload that has not been
    // measured is no reason to refuse the start.
    QTest::addRow("unmeasured payload never blocks") << true << both << qint64(-1) << true;
    // The limit is inclusive: 16,000,000,000 * 99 / 100 is 15,840,000,000, and exactly that many
    // bytes still fit. The next row adds one byte and is refused.
    QTest::addRow("exactly 99 percent fits") << true << both << qint64(15840000000LL) << true;
    QTest::addRow("one byte more does not") << true << both << qint64(15840000001LL) << false;
    // The size just refused passes when disk5 alone is ticked: its 64 GiB are 68,719,476,736
    // bytes. Only ticked drives count towards the limit, not all listed ones.
    QTest::addRow("large drive alone fits it") << true << QStringList{QStringLiteral("disk5")}
                                               << qint64(15840000001LL) << true;
    // Zero bytes is a real measurement, unlike -1, which leaves the payload unset. An empty folder
    // may be started.
    QTest::addRow("empty payload") << true << both << qint64(0) << true;
    QTest::addRow("no selection") << true << QStringList{} << qint64(-1) << false;
    QTest::addRow("only unlisted selected") << true << QStringList{QStringLiteral("disk9")} << qint64(-1) << false;
    QTest::addRow("invalid source") << false << both << qint64(10) << false;
}

void TestWizardState::canStart()
{
    QFETCH(bool, validSource);
    QFETCH(QStringList, selection);
    QFETCH(qint64, payloadBytes);
    QFETCH(bool, canStart);

    WizardState m;
    m.setDrives({drive(QStringLiteral("disk4"), 16000000000LL), drive(QStringLiteral("disk5"), 64 * GiB)});
    m.setSelectionList(selection);
    // The invalid source is a file that exists, so the refusal comes from its not being a folder
    // and not from a missing path.
    m.setSrcPath(validSource ? m_folder : m_file);
    if (payloadBytes >= 0)
        m.setPayload(PayloadSummary{payloadBytes, 1, 0});
    QCOMPARE(m.canStart(), canStart);
    QCOMPARE(m.property("canStart").toBool(), canStart);
}

// 20,000 one-byte files are 20 KB, far under 99 % of a 40 MB stick, yet each
// takes a whole 4 KiB cluster of a fresh exFAT volume there: 80 MB.
void TestWizardState::fitCountsTheFreshVolume()
{
    WizardState m;
    // Makes up the index instead of writing 20,000 files. Each entry holds the full path, the path
    // relative to the source and a size of 1, so the total equals the number of entries.
    m.setMeasurer([](const QString &src) {
        DiskService::FileIndex index;
        for (int i = 0; i < 20000; ++i)
            index.files.append({src + QStringLiteral("/f%1").arg(i), QStringLiteral("f%1").arg(i), 1});
        index.bytes = index.files.size();
        return index;
    });
    // By bytes alone the payload passes on disk4: 20,000 is far below 39,600,000. In clusters it
    // takes 20,000 * 4,096 = 81,920,000 bytes, about twice the whole drive.
    m.setDrives({drive(QStringLiteral("disk4"), 40000000), drive(QStringLiteral("disk5"), 64 * GiB)});
    m.setSelectionList({QStringLiteral("disk4")});
    m.setSrcPath(m_folder);
    m.updatePayload();
    // Waits for both conditions, so the checks below see a stored result and no measurement still
    // on its way.
    QTRY_VERIFY(m.hasPayload() && !m.payloadScanning());
    QVERIFY(!m.payloadFits());
    QVERIFY(!m.canStart());
    QVERIFY2(m.fitProblem().startsWith(QStringLiteral("Payload needs ")), qPrintable(m.fitProblem()));
    QVERIFY(m.fitProblem().contains(QStringLiteral("volume on /dev/disk4 (every file rounded up to 4 KB")));
    // On the large stick the same files fit.
    m.setSelectionList({QStringLiteral("disk5")});
    // Checked straight after the new selection with no wait in between: the fit has to be worked
    // out again at once from the index already held.
    QVERIFY(m.payloadFits());
    QCOMPARE(m.fitProblem(), QString());
    QVERIFY(m.canStart());
}

void TestWizardState::confirmMessage_data()
{
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<QString>("fs");
    QTest::addColumn<QString>("label");
    QTest::addColumn<qint64>("bytes"); // -1 = not measured
    QTest::addColumn<QString>("expected");

    // Ticked as disk5, disk4 while bullets names disk4 first, so the message has to follow the
    // drive list and not the order of ticking.
    const QStringList both{QStringLiteral("disk5"), QStringLiteral("disk4")};
    const QString bullets = QStringLiteral("  \u2022 /dev/disk4\n  \u2022 /dev/disk5");
    // The label loses its space and is upper-cased for FAT32, so "workshop 01" becomes WORKSHOP01.
    // The amount is 1610612736 / 1073741824 = 1.5, shown as GB although the divisor is binary.
    QTest::addRow("worked example")
        << both << QStringLiteral("fat32") << QStringLiteral("workshop 01") << qint64(1610612736)
        << QStringLiteral("This will COMPLETELY ERASE 2 drive(s):\n") + bullets
               + QStringLiteral("\n\nFormat as MS-DOS (FAT32) 'WORKSHOP01' and copy 1.5 GB (1204 files, 3 hidden "
                                "skipped) from:\n/Volumes/Archive/Talks");
    // The same kind of label keeps its mixed case on exFAT. Without a measurement the amount and
    // the file counts are replaced by "an unknown amount".
    QTest::addRow("unknown amount")
        << both << QStringLiteral("exFAT") << QStringLiteral("Data-1") << qint64(-1)
        << QStringLiteral("This will COMPLETELY ERASE 2 drive(s):\n") + bullets
               + QStringLiteral("\n\nFormat as ExFAT 'Data-1' and copy an unknown amount from:\n/Volumes/Archive/Talks");
    QTest::addRow("fat32 upper-cases")
        << QStringList{QStringLiteral("disk4")} << QStringLiteral("fat32") << QStringLiteral("Data-1") << qint64(-1)
        << QStringLiteral("This will COMPLETELY ERASE 1 drive(s):\n  \u2022 /dev/disk4\n\nFormat as MS-DOS (FAT32) "
                          "'DATA-1' and copy an unknown amount from:\n/Volumes/Archive/Talks");
    // The preview shows what the FAT formatter will write, not what it would refuse.
    QTest::addRow("fat32 leaves out what its formatter cannot write")
        << QStringList{QStringLiteral("disk4")} << QStringLiteral("fat32") << QStringLiteral("Łódź") << qint64(-1)
        << QStringLiteral("This will COMPLETELY ERASE 1 drive(s):\n  \u2022 /dev/disk4\n\nFormat as MS-DOS (FAT32) "
                          "'ODZ' and copy an unknown amount from:\n/Volumes/Archive/Talks");
    // With nothing typed the message shows the default name that will be written, so the user does
    // not confirm an erase with an empty name.
    QTest::addRow("empty label")
        << QStringList{QStringLiteral("disk4")} << QStringLiteral("apfs") << QString() << qint64(-1)
        << QStringLiteral("This will COMPLETELY ERASE 1 drive(s):\n  \u2022 /dev/disk4\n\nFormat as APFS "
                          "'USB_DRIVE' and copy an unknown amount from:\n/Volumes/Archive/Talks");
    // The space, "!" and "?" are all removed, which leaves nothing, so the same default applies as
    // for an empty field. The fallback therefore has to come after the cleaning, not before it.
    QTest::addRow("label of removed characters only")
        << QStringList{QStringLiteral("disk4")} << QStringLiteral("hfsPlus") << QStringLiteral(" !? ") << qint64(-1)
        << QStringLiteral("This will COMPLETELY ERASE 1 drive(s):\n  \u2022 /dev/disk4\n\nFormat as Mac OS Extended "
                          "'USB_DRIVE' and copy an unknown amount from:\n/Volumes/Archive/Talks");
    // A measured size of 0 prints as "0 B" with its file counts, while an unmeasured one is "an
    // unknown amount". The unlisted disk9 is left out of the number of drives as well as of the
    // bullets.
    QTest::addRow("unlisted node ignored")
        << QStringList{QStringLiteral("disk9"), QStringLiteral("disk4")} << QStringLiteral("exFAT")
        << QStringLiteral("A") << qint64(0)
        << QStringLiteral("This will COMPLETELY ERASE 1 drive(s):\n  \u2022 /dev/disk4\n\nFormat as ExFAT 'A' and "
                          "copy 0 B (1204 files, 3 hidden skipped) from:\n/Volumes/Archive/Talks");
}

void TestWizardState::confirmMessage()
{
    QFETCH(QStringList, selection);
    QFETCH(QString, fs);
    QFETCH(QString, label);
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);

    WizardState m;
    m.setDrives({drive(QStringLiteral("disk4"), 16 * GiB), drive(QStringLiteral("disk5"), 32 * GiB)});
    m.setSelectionList(selection);
    m.setFilesystemRawValue(fs);
    m.setLabel(label);
    // This path need not exist: the message is put together from the fields alone, and no
    // measurement is started here.
    m.setSrcPath(QStringLiteral("/Volumes/Archive/Talks"));
    if (bytes >= 0)
        m.setPayload(PayloadSummary{bytes, 1204, 3});
    QCOMPARE(m.confirmMessage(), expected);
    // The typed label itself stays as typed until a job starts.
    QCOMPARE(m.label(), label);
}

void TestWizardState::stepMoves_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("afterNext");
    QTest::addColumn<int>("afterBack");

    // Moves stop at the ends: from step 6 next stays on 6, from step 1 back stays on 1, and the
    // steps between move by one.
    for (int step = 1; step <= 6; ++step)
        QTest::addRow("step %d", step) << step << qMin(step + 1, 6) << qMax(step - 1, 1);
}

void TestWizardState::stepMoves()
{
    QFETCH(int, from);
    QFETCH(int, afterNext);
    QFETCH(int, afterBack);

    WizardState m;
    m.setCurrentStep(from);
    QSignalSpy spy(&m, &WizardState::currentStepChanged);
    // Called by name through the meta object, as QML does it, so the test also fails if the method
    // stops being invokable.
    QVERIFY(QMetaObject::invokeMethod(&m, "goNext"));
    QCOMPARE(m.currentStep(), afterNext);
    // At the last step goNext() changes nothing and must not announce a change either; the same
    // goes for goBack() at the first.
    QCOMPARE(spy.count(), afterNext != from ? 1 : 0);

    m.setCurrentStep(from);
    // Cleared after the step is put back, because that write may send the signal itself and would
    // be counted for goBack().
    spy.clear();
    QVERIFY(QMetaObject::invokeMethod(&m, "goBack"));
    QCOMPARE(m.currentStep(), afterBack);
    QCOMPARE(spy.count(), afterBack != from ? 1 : 0);

    // A direct write (the sidebar) is clamped the same way.
    m.setProperty("currentStep", from + 10);
    // From step 3, for instance, the write asks for 13 and ends on 6; the write after it asks for
    // -7 and ends on 1.
    QCOMPARE(m.currentStep(), 6);
    m.setProperty("currentStep", from - 10);
    QCOMPARE(m.currentStep(), 1);
}

// Sets every kept field to something other than its default, so a reset that wrongly restored
// defaults would be noticed. Source, label, filesystem and drive list stay for the next batch;
// selection, payload, stuck drives and step go back to their starting values.
void TestWizardState::resetForNewBatch()
{
    WizardState m;
    m.setSrcPath(m_folder);
    m.setLabel(QStringLiteral("Talks"));
    m.setFilesystem(TargetFilesystem::apfs);
    const QList<USBDrive> drives{drive(QStringLiteral("disk4"), 16 * GiB)};
    m.setDrives(drives);
    m.setSelection({QStringLiteral("disk4")});
    m.setPayload(PayloadSummary{5, 1, 0});
    m.setStuckNodes({QStringLiteral("disk4")});
    m.setCurrentStep(6);

    // The spies are created after the setup, so the counts belong to the reset alone. One signal
    // for each cleared field means that none is written twice on the way.
    QSignalSpy selection(&m, &WizardState::selectionChanged);
    QSignalSpy payload(&m, &WizardState::payloadChanged);
    QSignalSpy stuck(&m, &WizardState::stuckNodesChanged);
    QSignalSpy step(&m, &WizardState::currentStepChanged);
    QVERIFY(QMetaObject::invokeMethod(&m, "resetForNewBatch"));

    QCOMPARE(m.srcPath(), m_folder);
    QCOMPARE(m.label(), QStringLiteral("Talks"));
    QVERIFY(m.filesystem() == TargetFilesystem::apfs);
    QCOMPARE(m.drives(), drives);
    QVERIFY(m.selection().isEmpty());
    QVERIFY(!m.payload());
    QVERIFY(m.stuckNodes().isEmpty());
    QCOMPARE(m.resultTitle(), QString());
    QCOMPARE(m.currentStep(), 1);
    QCOMPARE(selection.count(), 1);
    QCOMPARE(payload.count(), 1);
    QCOMPARE(stuck.count(), 1);
    QCOMPARE(step.count(), 1);
}

void TestWizardState::qmlFacingValues()
{
    WizardState m;
    QCOMPARE(m.property("payload"), QVariant());
    QCOMPARE(m.property("hasPayload").toBool(), false);
    // Three different numbers, so that two swapped keys in the map would show.
    m.setPayload(PayloadSummary{1234, 5, 6});
    const QVariantMap p = m.property("payload").toMap();
    QCOMPARE(p.value(QStringLiteral("bytes")).toLongLong(), 1234);
    QCOMPARE(p.value(QStringLiteral("files")).toLongLong(), 5);
    QCOMPARE(p.value(QStringLiteral("hidden")).toLongLong(), 6);
    QCOMPARE(m.property("hasPayload").toBool(), true);
    // QML clears it by writing null (the step-1 clear button).
    QVERIFY(m.setProperty("payload", QVariant::fromValue(nullptr)));
    QVERIFY(!m.payload());

    // Built by hand and not with drive(), so that each text field has a known value of its own.
    // The missing exclude reason has to reach QML as null.
    const USBDrive d{QStringLiteral("disk4"), QStringLiteral("BLUE"), 42, QStringLiteral("USB"), true, std::nullopt};
    m.setDrives({d});
    const QVariantList list = m.property("drives").toList();
    QCOMPARE(list.size(), 1);
    const QVariantMap row = list.first().toMap();
    QCOMPARE(row.value(QStringLiteral("node")).toString(), QStringLiteral("disk4"));
    QCOMPARE(row.value(QStringLiteral("display")).toString(), QStringLiteral("BLUE"));
    QCOMPARE(row.value(QStringLiteral("sizeBytes")).toLongLong(), 42);
    QCOMPARE(row.value(QStringLiteral("proto")).toString(), QStringLiteral("USB"));
    QCOMPARE(row.value(QStringLiteral("eligible")).toBool(), true);
    QVERIFY(row.value(QStringLiteral("excludeReason")).isNull());

    // Unknown filesystem names are refused, not mapped to a default.
    QSignalSpy fs(&m, &WizardState::filesystemChanged);
    // The message has to match exactly, and the test fails if it does not appear. Names are
    // case-sensitive: "fat32" is known and "FAT32" is not.
    QTest::ignoreMessage(QtWarningMsg, "WizardState: unknown filesystem FAT32 ignored");
    m.setProperty("filesystem", QStringLiteral("FAT32"));
    QVERIFY(m.filesystem() == TargetFilesystem::exFAT);
    QCOMPARE(fs.count(), 0);

    QVERIFY(QMetaObject::invokeMethod(&m, "setNodeSelected", Q_ARG(QString, QStringLiteral("disk4")),
                                      Q_ARG(bool, true)));
    QCOMPARE(m.property("selection").toStringList(), QStringList{QStringLiteral("disk4")});
    QCOMPARE(m.property("finalLabel").toString(), QStringLiteral("USB_DRIVE"));
    QCOMPARE(m.property("finalLabelCharacters").toInt(), 9);
    // Characters as a person counts them: a decomposed é is one, not two.
    // Eleven of them take twelve UTF-16 units, one more than exFAT holds, so
    // the label written (and previewed) ends a character earlier.
    m.setLabel(QStringLiteral("Cafe\u0301 talks 2024"));
    // Without the space the label is "Cafe", the combining accent and "talks", together ten UTF-16
    // units. One digit makes eleven, which is where exFAT stops, and the accent shares a character
    // with its e, so ten characters are counted.
    QCOMPARE(m.property("finalLabel").toString(), QStringLiteral("Cafe\u0301talks2"));
    QCOMPARE(m.property("finalLabelCharacters").toInt(), 10);
    m.setFilesystem(TargetFilesystem::apfs);
    // Here the cut goes by characters: eleven of them fit, so one more digit is kept although the
    // text is now twelve UTF-16 units long.
    QCOMPARE(m.property("finalLabel").toString(), QStringLiteral("Cafe\u0301talks20"));
    QCOMPARE(m.property("finalLabelCharacters").toInt(), 11);
}

void TestWizardState::pickSource_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");

    QTest::addRow("folder chosen") << true << QStringLiteral("/srv/talks") << QStringLiteral("/srv/talks");
    QTest::addRow("cancelled") << false << QString() << QStringLiteral("/old");
    // A dialog can be confirmed and still give no path. An empty answer must not wipe the source
    // already set, so it is treated like a cancel.
    QTest::addRow("confirmed without a location") << true << QString() << QStringLiteral("/old");
}

void TestWizardState::pickSource()
{
    QFETCH(bool, confirmed);
    QFETCH(QString, chosen);
    QFETCH(QString, expected);

    WizardState m;
    m.setSrcPath(QStringLiteral("/old"));
    int shown = 0;
    // Takes the place of the folder dialog. std::nullopt means cancelled, any string means
    // confirmed, and the counter proves that the dialog is opened exactly once.
    m.setFolderChooser([&]() -> std::optional<QString> {
        ++shown;
        return confirmed ? std::optional<QString>(chosen) : std::nullopt;
    });
    QSignalSpy spy(&m, &WizardState::srcPathChanged);
    QVERIFY(QMetaObject::invokeMethod(&m, "pickSource"));
    QCOMPARE(shown, 1);
    QCOMPARE(m.srcPath(), expected);
    QCOMPARE(spy.count(), expected == QStringLiteral("/old") ? 0 : 1);
    // Choosing only sets the path; the screen asks for the measurement.
    QVERIFY(!m.payloadScanning());
}

void TestWizardState::measuresRealFolders_data()
{
    QTest::addColumn<QStringList>("files"); // relative paths, each 100 bytes
    QTest::addColumn<PayloadSummary>("expected");

    QTest::addRow("empty folder") << QStringList{} << PayloadSummary{0, 0, 0};
    // Hidden files are counted but add nothing to the bytes or the file count, so two of them give
    // 0 bytes, 0 files and 2 hidden.
    QTest::addRow("hidden only") << QStringList{QStringLiteral(".a"), QStringLiteral(".b")} << PayloadSummary{0, 0, 2};
    // The visible files, one of them in a subfolder, give 2 * 100 = 200 bytes; .c adds only to the
    // hidden count.
    QTest::addRow("mixed") << QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"), QStringLiteral(".c")}
                           << PayloadSummary{200, 2, 1};
}

void TestWizardState::measuresRealFolders()
{
    QFETCH(QStringList, files);
    QFETCH(PayloadSummary, expected);

    QTemporaryDir dir;
    for (const QString &rel : files)
        writeFile(dir.filePath(rel), 100);

    WizardState m;
    m.setSrcPath(dir.path());
    QSignalSpy scanning(&m, &WizardState::payloadScanningChanged);
    QSignalSpy payload(&m, &WizardState::payloadChanged);
    m.updatePayload();
    // Holds without a wait: the flag is raised before updatePayload() returns, and the result
    // cannot be delivered until the event loop runs.
    QVERIFY(m.payloadScanning());
    QCOMPARE(scanning.count(), 1);
    QTRY_VERIFY(!m.payloadScanning());
    QVERIFY(m.payload());
    QCOMPARE(*m.payload(), expected);
    QCOMPARE(payload.count(), 1);
    // Once on and once off. A third signal would make a busy indicator flicker.
    QCOMPARE(scanning.count(), 2);
}

void TestWizardState::measurementRace_data()
{
    QTest::addColumn<bool>("olderFinishesFirst");
    QTest::addRow("A finishes first") << true;
    QTest::addRow("B finishes first") << false;
}

// Starts a measurement of A, switches to B and starts another, then lets them finish in either
// order. B, the last one asked for, has to be what remains both times.
void TestWizardState::measurementRace()
{
    QFETCH(bool, olderFinishesFirst);

    QTemporaryDir a, b;
    writeFile(a.filePath(QStringLiteral("one")), 10);
    writeFile(b.filePath(QStringLiteral("one")), 20);
    writeFile(b.filePath(QStringLiteral("two")), 30);

    MeasureGate gate;
    WizardState m;
    m.setMeasurer(gate.measurer());
    m.setSrcPath(a.path());
    m.updatePayload();
    // Makes sure A holds number 0 before B is started. Without this wait the two workers could
    // arrive in either order, and release(0) might let B go.
    QTRY_COMPARE(gate.calls(), 1);
    m.setSrcPath(b.path());
    m.updatePayload();
    QTRY_COMPARE(gate.calls(), 2);
    QVERIFY(m.payloadScanning());

    // B holds files of 20 and 30 bytes, so its summary is 50 bytes in 2 files. A would give 10
    // bytes in 1 file, which makes a mix-up visible.
    const PayloadSummary bSummary{50, 2, 0};
    if (olderFinishesFirst) {
        gate.release(0);
        // One worker, B, is still held. A's result has been delivered by now and has to be
        // dropped, with the scanning flag still up because B is running.
        settle(m, 1);
        QVERIFY2(!m.payload(), "A's stale result was stored");
        QVERIFY(m.payloadScanning());
        gate.release(1);
        settle(m, 0);
    } else {
        gate.release(1);
        settle(m, 1);
        QCOMPARE(m.payload(), std::optional<PayloadSummary>(bSummary));
        QVERIFY(!m.payloadScanning());
        // A comes in after B has been stored. It must neither replace the payload nor touch the
        // scanning flag.
        gate.release(0);
        settle(m, 0);
    }
    QCOMPARE(m.payload(), std::optional<PayloadSummary>(bSummary));
    QVERIFY(!m.payloadScanning());
}

void TestWizardState::clearingPathDropsRunningMeasurement()
{
    QTemporaryDir a;
    writeFile(a.filePath(QStringLiteral("one")), 10);

    MeasureGate gate;
    WizardState m;
    m.setMeasurer(gate.measurer());
    m.setPayload(PayloadSummary{1, 1, 1}); // an earlier measurement
    m.setSrcPath(a.path());
    m.updatePayload();
    QTRY_COMPARE(gate.calls(), 1);
    // Kept while the new measurement runs.
    QCOMPARE(m.payload(), std::optional<PayloadSummary>(PayloadSummary{1, 1, 1}));

    m.setSrcPath(QString());
    // With an empty path the old summary and the scanning flag are cleared at once, without
    // waiting for the worker that is still held.
    m.updatePayload();
    QVERIFY(!m.payload());
    QVERIFY(!m.payloadScanning());

    gate.release(0);
    settle(m, 0);
    QVERIFY(!m.payload());
    QVERIFY(!m.payloadScanning());
    // Still one call: clearing the path started no measurement of its own.
    QCOMPARE(gate.calls(), 1);
}

// The path is the same both times, so comparing paths cannot tell the two results apart. The first
// one has to be dropped because a newer request was made, not because the source changed.
void TestWizardState::sameFolderTwiceStoresSecond()
{
    QTemporaryDir a;
    writeFile(a.filePath(QStringLiteral("one")), 10);

    MeasureGate gate;
    WizardState m;
    m.setMeasurer(gate.measurer());
    m.setSrcPath(a.path());
    m.updatePayload();
    QTRY_COMPARE(gate.calls(), 1); // call numbers follow the order of the calls
    m.updatePayload();
    QTRY_COMPARE(gate.calls(), 2);

    gate.release(0);
    settle(m, 1);
    QVERIFY(!m.payload());
    QVERIFY(m.payloadScanning());

    // What the second call sees is what gets stored.
    writeFile(a.filePath(QStringLiteral("two")), 5);
    gate.release(1);
    settle(m, 0);
    // The second file was written while call 1 was held, so its walk finds 10 + 5 = 15 bytes in 2
    // files.
    QCOMPARE(m.payload(), std::optional<PayloadSummary>(PayloadSummary{15, 2, 0}));
    QVERIFY(!m.payloadScanning());
}

void TestWizardState::resetKeepsGenerationSoRunningMeasurementLands()
{
    QTemporaryDir a;
    writeFile(a.filePath(QStringLiteral("one")), 10);

    MeasureGate gate;
    WizardState m;
    m.setMeasurer(gate.measurer());
    m.setSrcPath(a.path());
    m.updatePayload();
    QTRY_COMPARE(gate.calls(), 1);
    // The reset empties the payload but keeps the source, so the measurement under way is still
    // about the right folder. It has to stay current, and its 10 bytes are stored when it lands.
    m.resetForNewBatch();
    QVERIFY(!m.payload());
    QVERIFY(m.payloadScanning());
    gate.release(0);
    settle(m, 0);
    QCOMPARE(m.payload(), std::optional<PayloadSummary>(PayloadSummary{10, 1, 0}));
    QVERIFY(!m.payloadScanning());
}

void TestWizardState::fileOrMissingPathStartsNoMeasurement()
{
    MeasureGate gate;
    WizardState m;
    m.setMeasurer(gate.measurer());
    m.setPayload(PayloadSummary{1, 1, 1});
    for (const QString &path : {m_file, m_tmp.filePath(QStringLiteral("missing")), QString()}) {
        // Set again in each round, so that every path has a summary to clear and the check does
        // not pass on what the round before left empty.
        m.setPayload(PayloadSummary{1, 1, 1});
        m.setSrcPath(path);
        QSignalSpy scanning(&m, &WizardState::payloadScanningChanged);
        m.updatePayload();
        QVERIFY(!m.payload());
        QVERIFY(!m.payloadScanning());
        // The flag must not go up and down again either; a short flash would be counted here even
        // though the flag is down at the end.
        QCOMPARE(scanning.count(), 0);
    }
    QCOMPARE(m.backgroundPool()->activeThreadCount(), 0);
    QCOMPARE(gate.calls(), 0);
}

void TestWizardState::modelGoneBeforeResult()
{
    QTemporaryDir a;
    writeFile(a.filePath(QStringLiteral("one")), 10);
    MeasureGate gate;
    // The model lives in memory the test owns and that nothing reuses, so a
    // late result applied to it anyway changes its bytes (or crashes)
    // instead of passing unseen.
    alignas(WizardState) static unsigned char storage[sizeof(WizardState)];
    // Built in place, so its lifetime is ended by the explicit destructor call below and not by
    // the end of a scope.
    auto *m = new (storage) WizardState;
    m->setMeasurer(gate.measurer());
    m->setSrcPath(a.path());
    m->updatePayload();
    // The destructor has to run while a worker is in the measurer; otherwise there would be no
    // late result to test.
    QTRY_COMPARE(gate.calls(), 1);
    m->~WizardState();
    // Copied after the destructor has run, since the destructor changes these bytes itself. Any
    // difference from here on comes from something that wrote later.
    const QByteArray dead(reinterpret_cast<const char *>(storage), sizeof storage);
    gate.release(0);
    QCoreApplication::processEvents(); // the late result finds no model and does nothing
    QVERIFY2(QByteArrayView(reinterpret_cast<const char *>(storage), sizeof storage) == dead,
             "the late result wrote into the model that was gone");
}

void TestWizardState::refreshNotHeldUpBySlowMeasurements()
{
    // Two measurements stuck in huge folders occupy as many workers as this
    // machine has cores; the drive list must still arrive.
    QTemporaryDir a;
    QTemporaryDir b;
    MeasureGate gate;
    WizardState m;
    m.setMeasurer(gate.measurer());
    // Returns one fixed drive at once, so the time until the list arrives depends only on whether
    // the refresh gets a worker.
    m.setDriveScanner([] { return QList<USBDrive>{USBDrive{QStringLiteral("disk4"), QStringLiteral("[Stick]"), 8000000000, QStringLiteral("USB"), true, std::nullopt}}; });
    m.setSrcPath(a.path());
    m.updatePayload();
    m.setSrcPath(b.path());
    m.updatePayload();
    // Either folder may be number 0 here. Both are released together at the end, so the order does
    // not matter.
    QTRY_COMPARE(gate.calls(), 2);

    m.refresh(nullptr);
    QTRY_VERIFY(!m.scanning());
    QCOMPARE(m.drives().size(), 1);
    // Proves that the drive list arrived while the measurements were still held, and not after
    // they had ended.
    QVERIFY(m.payloadScanning());

    gate.release(0);
    gate.release(1);
    settle(m, 0);
    QVERIFY(!m.payloadScanning());
}

void TestWizardState::dropSource_data()
{
    QTest::addColumn<QStringList>("dropped"); // relative to the temporary folder, or a URL with a scheme
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("expected"); // srcPath afterwards, relative; "-" for unchanged

    QTest::addRow("a folder") << QStringList{"src"} << true << "src";
    // Only the first item counts, so "src" is left alone although it is a folder as well.
    QTest::addRow("first of two folders") << QStringList{"other", "src"} << true << "other";
    QTest::addRow("folder with trailing slash") << QStringList{"other/"} << true << "other";
    QTest::addRow("link to a folder") << QStringList{"link"} << true << "link";
    // The return value says only that something was dropped. The file is turned down later by the
    // check in the background, so the call still answers true and the source stays as it was.
    QTest::addRow("a file is ignored") << QStringList{"plain.txt"} << true << "-";
    QTest::addRow("a folder after a file is ignored too") << QStringList{"plain.txt", "src"} << true << "-";
    QTest::addRow("missing path") << QStringList{"gone"} << true << "-";
    QTest::addRow("remote item") << QStringList{"https://example.org/folder"} << true << "-";
    // An empty list is refused at once, and it is the only row that returns false.
    QTest::addRow("nothing dropped") << QStringList{} << false << "-";
}

void TestWizardState::dropSource()
{
    QFETCH(QStringList, dropped);
    QFETCH(bool, accepted);
    QFETCH(QString, expected);

    QDir().mkpath(m_tmp.filePath(QStringLiteral("other")));
    QFile::link(m_folder, m_tmp.filePath(QStringLiteral("link")));
    // A real folder as the starting source, so "unchanged" means that a valid path was kept and
    // not that an empty one stayed empty.
    const QString before = m_tmp.filePath(QStringLiteral("before"));
    QDir().mkpath(before);

    WizardState m;
    m.setSrcPath(before);
    QVariantList urls;
    // Items with "://" in them are taken as full URLs; the others are made into file URLs inside
    // the temporary folder.
    for (const QString &d : dropped)
        urls.append(d.contains(QLatin1String("://")) ? QUrl(d) : QUrl::fromLocalFile(m_tmp.filePath(d)));
    QSignalSpy changed(&m, &WizardState::srcPathChanged);
    QCOMPARE(m.dropSource(urls), accepted);
    // The check runs in the background; wait for it to end and deliver.
    QTRY_COMPARE(m.backgroundPool()->activeThreadCount(), 0);
    QCoreApplication::processEvents();
    if (expected == QStringLiteral("-")) {
        QCOMPARE(m.srcPath(), before);
        QCOMPARE(changed.count(), 0);
    } else {
        // For "other/" the expected path has no slash at the end, so the stored source is the same
        // whichever way the folder was dropped.
        QCOMPARE(m.srcPath(), m_tmp.filePath(expected));
        QCOMPARE(changed.count(), 1);
    }
}

// Availability as the disk tool reports it: which filesystems can be made,
// and which one is chosen once the answer is in.
// What the job would refuse without a drive shows once the source is
// measured, names the files and holds the start back; choosing another
// filesystem checks the same files again.
void TestWizardState::preflightProblemBeforeTheErase_data()
{
    QTest::addColumn<QStringList>("files"); // "path:size"
    QTest::addColumn<QString>("fs");
    QTest::addColumn<QStringList>("problem"); // pieces of the sentence; none when nothing stands
    QTest::addColumn<QString>("otherFs");     // a choice that clears it, or "" when none does

    // 5368709120 is 5 * 1073741824, above the 4 GiB limit for one file on FAT32. exFAT has no such
    // limit, so choosing it clears the problem.
    QTest::addRow("5 GiB file on FAT32") << QStringList{"small.txt:10", "iso/big.iso:5368709120"} << "fat32"
        << QStringList{"iso/big.iso is 5.0 GB", "too large for MS-DOS (FAT32)"} << "exFAT";
    QTest::addRow("names that clash by case") << QStringList{"Readme.txt:1", "README.TXT:2"} << "exFAT"
        << QStringList{"Readme.txt", "README.TXT", "differ only in letter case; ExFAT would keep only one of them."}
        << "";
    // The two names look the same but are stored differently: one has a single code point for the
    // accented letter, the other an e followed by a combining accent.
    QTest::addRow("names that clash by composition") << QStringList{"caf\u00e9.txt:1", "cafe\u0301.txt:2"} << "apfs"
        << QStringList{"differ only in letter case"} << "";
    // The name itself contains a colon, which exFAT does not allow and Mac OS Extended does.
    QTest::addRow("a name FAT cannot hold") << QStringList{"notes/a:b.txt:1"} << "exFAT"
        << QStringList{"notes/a:b.txt has a name that ExFAT cannot store"} << "hfsPlus";
    QTest::addRow("nothing stands") << QStringList{"a.txt:1", "b/B.txt:1"} << "fat32" << QStringList{} << "";
}

void TestWizardState::preflightProblemBeforeTheErase()
{
    QFETCH(QStringList, files);
    QFETCH(QString, fs);
    QFETCH(QStringList, problem);
    QFETCH(QString, otherFs);
    QTemporaryDir src;
    for (const QString &f : files) {
        // Split at the last colon, since a name may contain one too: "notes/a:b.txt:1" gives the
        // path notes/a:b.txt and the size 1.
        const qsizetype colon = f.lastIndexOf(QLatin1Char(':'));
        const QString path = src.filePath(f.left(colon));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(f.mid(colon + 1).toLongLong())); // sparse: no 5 GiB written
    }

    WizardState m;
    m.setFilesystemRawValue(fs);
    m.setSrcPath(src.path());
    m.setDrives({drive(QStringLiteral("disk4"), 64 * GiB)});
    m.setSelection({QStringLiteral("disk4")});
    m.updatePayload();
    QTRY_VERIFY(m.hasPayload() && !m.payloadScanning());
    for (const QString &piece : problem)
        QVERIFY2(m.preflightProblem().contains(piece), qPrintable(m.preflightProblem()));
    // Catches the opposite mistake as well: in the row without expected pieces the loop above
    // checks nothing, so a needless warning would otherwise go unseen.
    QCOMPARE(m.preflightProblem().isEmpty(), problem.isEmpty());
    QCOMPARE(m.canStart(), problem.isEmpty());

    if (otherFs.isEmpty())
        return;
    m.setFilesystemRawValue(otherFs);
    // The files may be checked again in the background after the choice changes, so the answer is
    // waited for and not read at once.
    QTRY_COMPARE(m.preflightProblem(), QString());
    QVERIFY(m.canStart());
    // And back: the same files are checked again, without measuring anew.
    m.setFilesystemRawValue(fs);
    QTRY_VERIFY(!m.preflightProblem().isEmpty());
    QVERIFY(!m.canStart());
}

void TestWizardState::filesystemChoice_data()
{
    QTest::addColumn<QString>("chosen");    // the filesystem chosen before the answer
    QTest::addColumn<QString>("available"); // one letter per filesystem in choice order, y or n
    QTest::addColumn<QString>("expected");  // the choice after the answer

    QTest::addRow("all available keeps the default") << "exFAT" << "yyyy" << "exFAT";
    // Letters stand in the order exFAT, fat32, apfs, hfsPlus. With "nnyy" the default exFAT cannot
    // be made, and the first one that can is apfs.
    QTest::addRow("default unavailable: first available") << "exFAT" << "nnyy" << "apfs";
    // exFAT is missing, but that is not the one chosen. The choice moves only when it is itself
    // unavailable.
    QTest::addRow("a chosen available one stays") << "hfsPlus" << "nyyy" << "hfsPlus";
    QTest::addRow("none available: nothing to switch to") << "exFAT" << "nnnn" << "exFAT";
}

void TestWizardState::filesystemChoice()
{
    QFETCH(QString, chosen);
    QFETCH(QString, available);
    QFETCH(QString, expected);

    WizardState m;
    // Before the tool answers every filesystem counts as available.
    for (const QVariant &v : m.property("filesystems").toList())
        QVERIFY(v.toMap().value(QStringLiteral("available")).toBool());

    m.setFilesystemRawValue(chosen);
    // Takes the place of asking the disk tool. The row's letters are captured by value, so the
    // function does not depend on the local variable.
    m.setFilesystemLister([available] {
        QList<DiskService::FilesystemSupport> list;
        const auto all = TargetFilesystem::allCases();
        for (int i = 0; i < all.size(); ++i) {
            const bool yes = available.at(i) == QLatin1Char('y');
            list.append({all.at(i), yes, yes ? QString() : QStringLiteral("Needs a tool that is missing.")});
        }
        return list;
    });
    QSignalSpy changed(&m, &WizardState::filesystemsChanged);
    m.checkFilesystems();
    // wait() succeeds only for a signal sent after it starts, so checkFilesystems() has to return
    // first and announce its answer later from the event loop.
    QVERIFY(changed.wait());
    QCOMPARE(m.filesystemRawValue(), expected);

    const QVariantList rows = m.property("filesystems").toList();
    // Checked before the loop, which uses the row number as an index into ids and available.
    QCOMPARE(rows.size(), 4);
    const QStringList ids{"exFAT", "fat32", "apfs", "hfsPlus"};
    for (int i = 0; i < rows.size(); ++i) {
        const QVariantMap row = rows.at(i).toMap();
        const bool yes = available.at(i) == QLatin1Char('y');
        QCOMPARE(row.value("id").toString(), ids.at(i));
        QCOMPARE(row.value("available").toBool(), yes);
        QCOMPARE(row.value("reason").toString(), yes ? QString() : QStringLiteral("Needs a tool that is missing."));
        QCOMPARE(m.isFilesystemAvailable(ids.at(i)), yes);
        QCOMPARE(row.value("displayName").toString(), TargetFilesystem::allCases().at(i).displayName());
    }
}

void TestWizardState::retryEject_data()
{
    QTest::addColumn<QStringList>("stuckBefore");
    QTest::addColumn<bool>("ejects");
    QTest::addColumn<QStringList>("stuckAfter");
    QTest::addColumn<QString>("logLine");

    const QString busy = QStringLiteral("  \u26A0\uFE0F /dev/disk5 still busy \u2014 close file manager windows on it and retry.\n");
    const QString done = QStringLiteral("  \u2705 /dev/disk5 ejected on retry \u2014 safe to remove.\n");
    // disk5 is in the list twice and both entries have to go; disk4 and disk7 keep their order.
    QTest::addRow("ejected: leaves the list, every occurrence")
        << QStringList{"disk4", "disk5", "disk7", "disk5"} << true << QStringList{"disk4", "disk7"} << done;
    QTest::addRow("still busy: only the log line")
        << QStringList{"disk4", "disk5"} << false << QStringList{"disk4", "disk5"} << busy;
}

void TestWizardState::retryEject()
{
    QFETCH(QStringList, stuckBefore);
    QFETCH(bool, ejects);
    QFETCH(QStringList, stuckAfter);
    QFETCH(QString, logLine);

    CopyEngine engine;
    engine.setTimeScale(0.5);
    WizardState m;
    m.setStuckNodes(stuckBefore);
    QStringList asked;
    QList<double> pauses;
    QMutex mutex;
    // Runs on a worker, so the two lists it fills are locked. std::nullopt means the drive is
    // still busy; a text, here the command, means it was ejected.
    m.setEjector([&, ejects](const USBDrive &drive, double pause) -> std::optional<QString> {
        const QString &node = drive.node;
        QMutexLocker lock(&mutex);
        asked.append(node);
        pauses.append(pause);
        if (!ejects)
            return std::nullopt;
        return QStringLiteral("diskutil eject ") + node;
    });
    QVERIFY(QMetaObject::invokeMethod(&m, "retryEject", Q_ARG(CopyEngine *, &engine), Q_ARG(QString, "disk5")));
    // Compares the whole log, so a second line for the same attempt would fail as well. The log
    // line is the sign that the attempt has been answered.
    QTRY_COMPARE(engine.logText(), logLine);
    QCOMPARE(m.stuckNodes(), stuckAfter);
    QMutexLocker lock(&mutex);
    QCOMPARE(asked, QStringList{"disk5"});
    // The pause between attempts follows the engine's time scale.
    QCOMPARE(pauses, QList<double>{DiskService::kEjectRetryPause * 0.5});
}

// Step 6 shows a drive as busy from the press until its last attempt answers.
void TestWizardState::ejectingNodesUntilTheLastAttemptAnswers()
{
    CopyEngine engine;
    WizardState m;
    m.setStuckNodes({"disk4", "disk5"});
    QSignalSpy changed(&m, &WizardState::ejectingNodesChanged);
    QMutex mutex;
    QWaitCondition cond;
    // Counts the attempts that have reached the ejector. It does not go down when one leaves.
    int held = 0;
    // Permits for each node. One release adds one, and the attempt that gets through uses it up,
    // so with two attempts on disk5 a single release lets only one of them answer.
    QHash<QString, int> allowed;
    m.setEjector([&](const USBDrive &drive, double) -> std::optional<QString> {
        const QString &node = drive.node;
        QMutexLocker lock(&mutex);
        ++held;
        cond.wakeAll();
        while (allowed.value(node) == 0)
            cond.wait(&mutex);
        --allowed[node];
        return std::nullopt;
    });
    // Blocks the test's thread without running the event loop. That is enough here, since the
    // workers raise the count directly.
    const auto waitHeld = [&](int n) {
        QMutexLocker lock(&mutex);
        while (held < n)
            cond.wait(&mutex);
    };
    const auto releaseOne = [&](const QString &node) {
        QMutexLocker lock(&mutex);
        ++allowed[node];
        cond.wakeAll();
    };

    m.retryEject(&engine, "disk5");
    // The node has to be listed as soon as the press returns, before any worker has answered.
    QCOMPARE(m.ejectingNodes(), QStringList{"disk5"});
    m.retryEject(&engine, "disk5");
    m.retryEject(&engine, "disk4");
    // disk5 was pressed first, but the list comes out as disk4, disk5, and the second press on
    // disk5 has added no second entry.
    QCOMPARE(m.ejectingNodes(), (QStringList{"disk4", "disk5"}));
    // Listed once, however many attempts run.
    QCOMPARE(changed.count(), 2);
    // All three attempts are inside the ejector at the same time, two of them for the same drive.
    waitHeld(3);

    releaseOne("disk5");
    QTRY_COMPARE(engine.logText().count(QLatin1Char('\n')), 1);
    // One attempt on disk5 has answered and written its line, but the other is still running, so
    // the drive stays marked as busy.
    QCOMPARE(m.ejectingNodes(), (QStringList{"disk4", "disk5"}));
    releaseOne("disk4");
    QTRY_COMPARE(m.ejectingNodes(), QStringList{"disk5"});
    releaseOne("disk5");
    QTRY_VERIFY(m.ejectingNodes().isEmpty());
    // Two signals for the nodes that were added and two for those removed. The first answer for
    // disk5 changed nothing and so sent none.
    QCOMPARE(changed.count(), 4);
    QCOMPARE(m.stuckNodes(), (QStringList{"disk4", "disk5"}));
    // The ejector uses mutex, cond and allowed by reference, and these are declared after the
    // model and so destroyed before it. No worker may still be in the ejector when the test
    // returns.
    m.ejectPool()->waitForDone();
}

void TestWizardState::retriesDoNotQueueBehindEachOther()
{
    // More ejects hang on busy drives than this machine has cores; one more
    // press must still come back.
    CopyEngine engine;
    WizardState m;
    // With 4 cores this gives 6 hanging ejects and 7 nodes, disk10 to disk16. disk16 is pressed
    // last, so in a pool no larger than the number of cores it would wait behind the others.
    const int stuck = QThread::idealThreadCount() + 2;
    QStringList nodes;
    for (int i = 0; i < stuck + 1; ++i)
        nodes.append(QStringLiteral("disk") + QString::number(10 + i));
    m.setStuckNodes(nodes);
    QMutex mutex;
    QWaitCondition cond;
    bool release = false;
    m.setEjector([&](const USBDrive &drive, double) -> std::optional<QString> {
        const QString &node = drive.node;
        // Answers before taking the lock, so this attempt depends only on getting a worker.
        if (node == nodes.last())
            return QStringLiteral("diskutil eject ") + node;
        QMutexLocker lock(&mutex);
        while (!release)
            cond.wait(&mutex);
        return std::nullopt;
    });
    for (const QString &node : nodes)
        m.retryEject(&engine, node);
    QTRY_VERIFY(!m.stuckNodes().contains(nodes.last()));
    // The hanging nodes are all still there, so the last one came back while they were held.
    QCOMPARE(m.stuckNodes().size(), stuck);
    {
        // The flag is changed under the lock, so a worker cannot read it as false and then miss
        // the wake-up just before it starts to wait.
        QMutexLocker lock(&mutex);
        release = true;
        cond.wakeAll();
    }
    // The workers use the local mutex, condition and node list by reference, so they have to be
    // done before these go out of scope.
    m.ejectPool()->waitForDone();
}

// Supplies main() with an application object, whose event loop the waits and queued results above
// need. The include after it brings in the generated meta-object code, which a Q_OBJECT class
// defined in a .cpp file requires.
QTEST_MAIN(TestWizardState)
#include "tst_wizardstate.moc"
