// The whole application window, driven like a person would: clicks on the
// screens' controls found by object name, typing into the label field, a
// folder dropped on the drop card. Real engine, real wizard model, our
// diskutil on a simulated bay; what lands on the bay's volumes is checked.

#include "AppModels.h"
#include "CopyEngine.h"
#include "DiagLog.h"
#include "E2eKit.h"
#include "Fonts.h"
#include "LogFile.h"
#include "QuitGuard.h"
#include "WizardState.h"

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QPointer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <optional>

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

namespace {

constexpr qint64 GiB = 1073741824LL;
constexpr int kJobTimeout = 120000;
// Before step 5 the wizard looks at every picked drive once more through the
// disk tool: twenty of them on a loaded machine take more than QTRY's 5 s.
constexpr int kStartTimeout = 60000;

void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
{
    if (item->objectName() == name)
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collect(child, name, out);
}

bool shown(QQuickItem *item)
{
    for (QQuickItem *i = item; i; i = i->parentItem()) {
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    }
    return true;
}

} // namespace

class TestGuiBatch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void batchWithStuckDriveThenAnother();
    void keyboardOnlyBatch();
    void twentyLongNamedDrivesAtTheSmallestSize();
    void failedBatch();
    void readBackFindsAChangedByte();
    void keepGoingFinishesTheOthers();
    void stalledStickDropsOut();
    void eachRowTellsItsOwnStick();
    void everyScreenTellsEachSticksTruth_data();
    void everyScreenTellsEachSticksTruth();
    void cancelledBatch();
    void problemsShowBeforeTheErase();
    void noDrivesSaysWhy();
    // Last: it ends with the window closed.
    void closingWhileABatchRunsAsksFirst();
    // After the one above: quitting past the copy, with its own guard.
    void quittingDuringTheEjectNamesTheSafeSticks();

private:
    // The one visible item of that name, or null.
    QQuickItem *item(const QString &name) const;
    QString text(const QString &name) const;
    bool isEnabled(const QString &name) const;
    // Scrolls the step content so the item is inside the window, then clicks its centre.
    void click(const QString &name);
    void clickItem(QQuickItem *it);
    // Returns once the window has drawn a frame: layouts place their items
    // only then, so positions read before may be stale.
    void settle();
    // Step 6 as a person reads it: after the drive list has been scanned
    // twice more, the ejected sticks gone from it.
    void afterTwoRefreshes();
    QQuickItem *primaryButton() const;
    QString primaryTitle() const;
    void dropOnCard(const QList<QUrl> &urls);
    void typeLabel(const QString &label);
    // Steps 1 to 4 with the drives given, up to the confirmation dialog.
    void prepareBatch(const QString &folder, const QStringList &tick, bool byDrop);
    void confirmErase();
    // The payload every batch copies: two visible files and one hidden.
    static void writeTalks(const QString &dir, const QString &hiddenName);
    // One stick on its own bay, at real speed so the job is still running when
    // the test acts; through the window up to the job's start. The stick's
    // identifier, or empty on failure.
    QString startOneStickBatch(E2e::Bay &bay, const QTemporaryDir &src);
    // Presses Tab (or Shift+Tab) until the named item has the keyboard focus,
    // as someone looking for the ring would.
    void tabTo(const QString &name, bool backwards = false);
    void tabToItem(QQuickItem *target, bool backwards = false);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // With QM_SCREENSHOT_DIR set, the window as it is now goes there as <name>.png,
    // unless that picture is already there.
    void shot(const QString &name);

    QTemporaryDir m_state;
    std::unique_ptr<CopyEngine> m_engine;
    std::unique_ptr<WizardState> m_model;
    std::unique_ptr<QQmlApplicationEngine> m_qml;
    QQuickWindow *m_window = nullptr;
    QString m_chosenFolder;
};

void TestGuiBatch::initTestCase()
{
    qputenv("XDG_STATE_HOME", m_state.path().toUtf8());
    qputenv("PATH", (E2e::libexecDir() + QLatin1Char(':')).toUtf8() + qgetenv("PATH"));
    Fonts::load();
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    m_engine = std::make_unique<CopyEngine>();
    m_model = std::make_unique<WizardState>();
    // The desktop's folder dialog stands aside for the test's folder.
    m_model->setFolderChooser([this] { return std::optional<QString>(m_chosenFolder); });
    AppModels::install(m_engine.get(), m_model.get());

    m_qml = std::make_unique<QQmlApplicationEngine>();
    m_qml->addImportPath(QStringLiteral("qrc:/"));
    m_qml->load(QUrl(QStringLiteral("qrc:/Quillmere/Main.qml")));
    QVERIFY(!m_qml->rootObjects().isEmpty());
    m_window = qobject_cast<QQuickWindow *>(m_qml->rootObjects().first());
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

// Each batch starts from step 1 whatever the one before left behind, so one
// failure does not run on into the next.
void TestGuiBatch::init()
{
    if (m_engine->isRunning())
        QVERIFY(m_engine->cancelAndWait(kJobTimeout));
    QTRY_VERIFY(!m_engine->isRunning());
    m_model->setShowingConfirm(false);
    if (m_model->currentStep() != 1)
        m_model->resetForNewBatch();
    QTRY_COMPARE(m_model->currentStep(), 1);
}

void TestGuiBatch::cleanupTestCase()
{
    m_qml.reset();
    m_model->ejectPool()->waitForDone();
}

QQuickItem *TestGuiBatch::item(const QString &name) const
{
    QList<QQuickItem *> found;
    collect(m_window->contentItem(), name, found);
    QList<QQuickItem *> visible;
    for (QQuickItem *i : found) {
        if (shown(i))
            visible.append(i);
    }
    return visible.size() == 1 ? visible.first() : nullptr;
}

QString TestGuiBatch::text(const QString &name) const
{
    QQuickItem *it = item(name);
    return it ? it->property("text").toString() : QStringLiteral("<no single visible %1>").arg(name);
}

bool TestGuiBatch::isEnabled(const QString &name) const
{
    QQuickItem *it = item(name);
    return it && it->isEnabled();
}

void TestGuiBatch::settle()
{
    QSignalSpy drawn(m_window, &QQuickWindow::frameSwapped);
    m_window->update();
    QVERIFY(drawn.wait(10000));
}

void TestGuiBatch::afterTwoRefreshes()
{
    for (int i = 0; i < 2; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_model->scanning(), 30000);
        QSignalSpy scanned(m_model.get(), &WizardState::drivesChanged);
        QSignalSpy scanning(m_model.get(), &WizardState::scanningChanged);
        m_model->refresh(m_engine.get());
        QTRY_VERIFY_WITH_TIMEOUT(scanning.size() >= 2 && !m_model->scanning(), 30000);
    }
    settle();
}

void TestGuiBatch::clickItem(QQuickItem *it)
{
    QVERIFY(it);
    QPointer<QQuickItem> guard(it);
    settle();
    QVERIFY2(guard, "the item went away while the window was drawn");
    QVERIFY2(it->isEnabled(), qPrintable(it->objectName() + QStringLiteral(" is disabled")));
    // Bring it into view inside the scrolling content.
    if (QQuickItem *scroller = item(QStringLiteral("scroller")); scroller && scroller->isAncestorOf(it)) {
        const QPointF inContent = it->mapToItem(scroller, QPointF(0, 0));
        const qreal contentY = scroller->property("contentY").toReal();
        const qreal maxY = std::max<qreal>(0, scroller->property("contentHeight").toReal() - scroller->height());
        if (inContent.y() < 0 || inContent.y() + it->height() > scroller->height()) {
            const qreal target = std::clamp<qreal>(contentY + inContent.y() - 40, 0, maxY);
            scroller->setProperty("contentY", target);
            settle();
        }
    }
    const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    QVERIFY2(centre.y() > 0 && centre.y() < m_window->height(), qPrintable(it->objectName() + QStringLiteral(" off screen")));
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void TestGuiBatch::click(const QString &name)
{
    QQuickItem *it = nullptr;
    QTRY_VERIFY2((it = item(name)) != nullptr, qPrintable(name));
    clickItem(it);
}

QQuickItem *TestGuiBatch::primaryButton() const
{
    QQuickItem *loader = item(QStringLiteral("primaryButton"));
    return loader ? qvariant_cast<QQuickItem *>(loader->property("item")) : nullptr;
}

QString TestGuiBatch::primaryTitle() const
{
    QQuickItem *b = primaryButton();
    return b ? b->property("title").toString() : QString();
}

void TestGuiBatch::dropOnCard(const QList<QUrl> &urls)
{
    QQuickItem *card = item(QStringLiteral("dropCard"));
    QVERIFY(card);
    const QPoint pos = card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint();
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &enter);
    QDragMoveEvent move(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &move);
    // While the drag hovers, the border turns to the accent colour.
    QVERIFY(item(QStringLiteral("stepSource"))->property("dragOver").toBool());
    QDropEvent drop(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &drop);
    QVERIFY(!item(QStringLiteral("stepSource"))->property("dragOver").toBool());
}

void TestGuiBatch::shot(const QString &name)
{
    const QString dir = qEnvironmentVariable("QM_SCREENSHOT_DIR");
    // The first time a screen is reached is the one kept.
    if (dir.isEmpty() || QFileInfo::exists(dir + QLatin1Char('/') + name + QStringLiteral(".png")))
        return;
    QDir().mkpath(dir);
    if (QQuickItem *scroller = item(QStringLiteral("scroller")))
        scroller->setProperty("contentY", 0);
    QTest::qWait(150);
    QVERIFY(m_window->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

void TestGuiBatch::typeLabel(const QString &label)
{
    click(QStringLiteral("labelField"));
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window, Qt::Key_Backspace);
    for (const QChar c : label)
        QTest::keyClick(m_window, c.toLatin1());
}

void TestGuiBatch::key(int key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(m_window, Qt::Key(key), modifiers);
}

void TestGuiBatch::tabToItem(QQuickItem *target, bool backwards)
{
    QVERIFY(target);
    QPointer<QQuickItem> guard(target);
    for (int i = 0; i < 80 && guard && !target->hasActiveFocus(); ++i)
        key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    QVERIFY2(guard && target->hasActiveFocus(), qPrintable(QStringLiteral("Tab never reached ") + target->objectName()));
}

void TestGuiBatch::tabTo(const QString &name, bool backwards)
{
    QQuickItem *it = nullptr;
    QTRY_VERIFY2((it = item(name)) != nullptr, qPrintable(name));
    tabToItem(it, backwards);
}

void TestGuiBatch::prepareBatch(const QString &folder, const QStringList &tick, bool byDrop)
{
    // Step 1.
    QTRY_COMPARE(m_model->currentStep(), 1);
    if (byDrop) {
        // A file is ignored without a word; the folder is taken.
        dropOnCard({QUrl::fromLocalFile(folder + QStringLiteral("/talk.txt"))});
        QTest::qWait(0);
        dropOnCard({QUrl::fromLocalFile(folder), QUrl::fromLocalFile(QDir::tempPath())});
    } else {
        m_chosenFolder = folder;
        click(QStringLiteral("dropCardArea"));
    }
    QTRY_COMPARE(m_model->srcPath(), folder);
    QTRY_COMPARE(text(QStringLiteral("measureText")), QStringLiteral("Measured"));
    QCOMPARE(text(QStringLiteral("folderName")), QFileInfo(folder).fileName());
    QCOMPARE(text(QStringLiteral("folderPath")), folder);
    QCOMPARE(item(QStringLiteral("statFiles"))->property("value").toString(), QStringLiteral("2"));
    QCOMPARE(item(QStringLiteral("statHidden"))->property("value").toString(), QStringLiteral("1"));
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("Source measured \u00B7 ready to continue"));
    QVERIFY(primaryButton()->isEnabled());
    shot(QStringLiteral("step1-source"));
    click(QStringLiteral("PrimaryButton"));

    // Step 2: a lower-case label shows upper case for FAT32, mixed for ExFAT.
    QTRY_COMPARE(m_model->currentStep(), 2);
    typeLabel(QStringLiteral("Talks 24"));
    QTRY_COMPARE(text(QStringLiteral("previewName")), QStringLiteral("Talks24"));
    QCOMPARE(text(QStringLiteral("characterCount")), QStringLiteral("7 characters"));
    click(QStringLiteral("fsRow_fat32"));
    QTRY_COMPARE(text(QStringLiteral("previewName")), QStringLiteral("TALKS24"));
    QCOMPARE(text(QStringLiteral("previewFilesystem")), QStringLiteral("MS-DOS (FAT32)"));
    click(QStringLiteral("fsRow_exFAT"));
    QTRY_COMPARE(text(QStringLiteral("previewName")), QStringLiteral("Talks24"));
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("Label valid \u00B7 ExFAT selected"));
    shot(QStringLiteral("step2-label"));
    click(QStringLiteral("PrimaryButton"));

    // Step 3: the list arrives by itself; nothing is ticked for the user.
    QTRY_COMPARE(m_model->currentStep(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->scanning() && !m_model->drives().isEmpty(), 30000);
    QTRY_COMPARE(text(QStringLiteral("headerTitle")),
                 QString::number(m_model->drives().size()) + QStringLiteral(" USB drives detected"));
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("Select at least one drive"));
    QVERIFY(!primaryButton()->isEnabled());
    QVERIFY(!isEnabled(QStringLiteral("clearButton")));
    for (const QString &node : tick)
        click(QStringLiteral("driveRow_") + node);
    QTRY_COMPARE(m_model->selectedNodes(), tick);
    QCOMPARE(text(QStringLiteral("statusText")),
             QString::number(tick.size()) + QStringLiteral(" drives selected \u00B7 payload fits every drive"));
    QVERIFY(item(QStringLiteral("fitStrip")));
    QVERIFY(primaryButton()->isEnabled());
    shot(QStringLiteral("step3-drives"));
    click(QStringLiteral("PrimaryButton"));

    // Step 4.
    QTRY_COMPARE(m_model->currentStep(), 4);
    QCOMPARE(item(QStringLiteral("eraseBanner"))->property("title").toString(),
             QStringLiteral("All data on ") + QString::number(tick.size())
                 + QStringLiteral(" selected drives will be permanently erased"));
    QCOMPARE(item(QStringLiteral("labelRow"))->property("value").toString(), QStringLiteral("Talks24"));
    QCOMPARE(primaryTitle(), QStringLiteral("Erase & start"));
    QVERIFY(primaryButton()->isEnabled());
    shot(QStringLiteral("step4-review"));
}

void TestGuiBatch::confirmErase()
{
    click(QStringLiteral("DangerButton"));
    QTRY_VERIFY(item(QStringLiteral("confirmContent")));
    QCOMPARE(text(QStringLiteral("confirmTitle")), QStringLiteral("Erase + start?"));
    QCOMPARE(text(QStringLiteral("confirmMessage")), m_model->confirmMessage());
    shot(QStringLiteral("step4-confirm"));
    click(QStringLiteral("confirmErase"));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 5, kStartTimeout);
    QVERIFY(!m_model->showingConfirm());
}

void TestGuiBatch::writeTalks(const QString &dir, const QString &hiddenName)
{
    E2e::writeText(dir + QStringLiteral("/talk.txt"), "Opening talk.\n");
    E2e::writeText(dir + QStringLiteral("/slides/deck.pdf"), QByteArray(5000, 'd'));
    E2e::writeText(dir + QLatin1Char('/') + hiddenName, "hidden");
}

QString TestGuiBatch::startOneStickBatch(E2e::Bay &bay, const QTemporaryDir &src)
{
    if (!bay.isValid())
        return {};
    const QString only = bay.add(QStringLiteral("Only Stick"), QStringLiteral("8G"),
                                 {QStringLiteral("--mount-delay"), QStringLiteral("0.05")});
    if (only.isEmpty())
        return {};
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(1.0);
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    prepareBatch(src.path(), {only}, false);
    if (QTest::currentTestFailed())
        return {};
    confirmErase();
    if (QTest::currentTestFailed() || !QTest::qWaitFor([this] { return m_engine->isRunning(); }, kJobTimeout))
        return {};
    return only;
}

void TestGuiBatch::batchWithStuckDriveThenAnother()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString kingston = bay.add(QStringLiteral("Kingston DataTraveler"), QStringLiteral("16G"), quick);
    // Busy through the whole eject of the batch (four attempts), free on a retry.
    const QString flaky = bay.add(QStringLiteral("Flaky Stick"), QStringLiteral("8G"),
                                  quick + QStringList{QStringLiteral("--eject-busy"), QStringLiteral("4")});
    const QString blue = bay.add(QStringLiteral("BLUE 256"), QStringLiteral("256GiB"), quick);
    QVERIFY(!kingston.isEmpty() && !flaky.isEmpty() && !blue.isEmpty());
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".DS_Store"));

    // The chooser first; the drop is tried in the second batch.
    prepareBatch(src.path(), {kingston, flaky}, false);
    // Step 4: the large drive is listed but not ticked, so no warning.
    QVERIFY2(!item(QStringLiteral("largeWarning")), qPrintable(m_model->selectedNodes().join(QLatin1Char(' '))));
    // Cancel in the dialog changes nothing but the flag.
    click(QStringLiteral("DangerButton"));
    QTRY_VERIFY(item(QStringLiteral("confirmContent")));
    click(QStringLiteral("confirmCancel"));
    QTRY_VERIFY(!m_model->showingConfirm());
    QCOMPARE(m_model->currentStep(), 4);
    QCOMPARE(m_model->selectedNodes(), (QStringList{kingston, flaky}));
    confirmErase();

    // Step 5 while it runs: one line per drive, cancel available.
    QCOMPARE(primaryTitle(), QStringLiteral("Cancel batch\u2026"));
    QVERIFY(item(QStringLiteral("progressRow_") + kingston));
    QVERIFY(item(QStringLiteral("progressRow_") + flaky));
    shot(QStringLiteral("step5-progress"));

    // Step 6: the flaky drive stayed attached.
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->resultTitle(), QStringLiteral("Copied, eject incomplete"));
    afterTwoRefreshes();
    // The ejected stick has left the live list and the selection; step 6 still holds it.
    QVERIFY(!m_model->selectedNodes().contains(kingston));
    QVERIFY(item(QStringLiteral("resultRow_") + kingston));
    QCOMPARE(item(QStringLiteral("boxElapsed"))->property("value").toString().isEmpty(), false);
    QVERIFY(item(QStringLiteral("boxElapsed"))->property("value").toString().endsWith(QLatin1Char('s')));
    QCOMPARE(item(QStringLiteral("boxCopied"))->property("value").toString(), QStringLiteral("2 of 2 copied"));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("1 of 2"));
    QCOMPARE(text(QStringLiteral("attentionBadge")), QStringLiteral("1 needs attention"));
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("1 safe to remove \u00B7 1 still mounted"));
    QVERIFY(item(QStringLiteral("stuckWarning")));
    QVERIFY(item(QStringLiteral("stuckWarning"))->property("text").toString().startsWith(QStringLiteral("Leave [Flaky Stick] connected.")));
    QVERIFY(!item(QStringLiteral("retryEject_") + kingston));
    QQuickItem *retry = item(QStringLiteral("retryEject_") + flaky);
    QVERIFY(retry);
    QCOMPARE(retry->property("title").toString(), QStringLiteral("Retry eject"));
    shot(QStringLiteral("step6-stuck"));

    // What is on the drives: the visible files, under the label.
    for (const QString &id : {kingston, flaky}) {
        QCOMPARE(bay.volumeName(id), QStringLiteral("Talks24"));
        QCOMPARE(E2e::filesBelow(bay.volumeFiles(id)), (QStringList{QStringLiteral("slides/deck.pdf"), QStringLiteral("talk.txt")}));
        QVERIFY(E2e::sameContent(bay.volumeFiles(id) + QStringLiteral("/slides/deck.pdf"), src.filePath(QStringLiteral("slides/deck.pdf"))));
    }
    QVERIFY(bay.mountPoint(kingston).isEmpty());
    QVERIFY(!bay.mountPoint(flaky).isEmpty());
    // The large drive was never touched.
    QVERIFY(bay.volumeName(blue).isEmpty());

    // Retry: the drive ejects this time. Until the disk tool answers, the
    // button says it is working, to the eye and to a screen reader, and a
    // second press starts nothing more.
    {
        E2e::ToolShim gate(bay, QStringLiteral("eject *"));
        clickItem(retry);
        QTRY_VERIFY(gate.heldPid() != 0);
        QVERIFY(retry->property("busy").toBool());
        QList<QQuickItem *> spinner;
        collect(retry, QStringLiteral("busySpinner"), spinner);
        QCOMPARE(spinner.size(), 1);
        QVERIFY(shown(spinner.first()));
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(retry);
        QVERIFY(face);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Ejecting\u2026, [Flaky Stick], ") + flaky);
        QVERIFY(face->text(QAccessible::Description).startsWith(QStringLiteral("Busy")));
        clickItem(retry);
        settle();
        QCOMPARE(m_model->ejectingNodes(), QStringList{flaky});
        QCOMPARE(gate.calls().filter(QStringLiteral("eject")).size(), 1);
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(m_model->stuckNodes().isEmpty(), kJobTimeout);
        QTRY_VERIFY(m_model->ejectingNodes().isEmpty());
        QTRY_COMPARE(m_engine->logText().count(QStringLiteral(" ejected on retry")), 1);
    }
    QTRY_VERIFY(m_engine->logText().contains(QStringLiteral("  \u2705 /dev/") + flaky + QStringLiteral(" ejected on retry \u2014 safe to remove.")));
    QVERIFY(bay.mountPoint(flaky).isEmpty());
    QTRY_VERIFY(!item(QStringLiteral("retryEject_") + flaky));
    QVERIFY(!item(QStringLiteral("attentionBadge")));
    QVERIFY(!item(QStringLiteral("stuckWarning")));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("2 of 2"));
    // The job itself ended with a drive attached: the counting form stays.
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("2 safe to remove \u00B7 0 still mounted"));

    // Start another batch: the source, label and filesystem stay.
    QCOMPARE(primaryTitle(), QStringLiteral("Start another batch"));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
    QCOMPARE(m_model->srcPath(), src.path());
    QVERIFY(m_model->selectedNodes().isEmpty());

    // The second batch: plug the sticks back in, drop the folder this time, one drive.
    bool ok = false;
    bay.tool(QStringLiteral("plug"), {kingston}, &ok);
    QVERIFY(ok);
    // Plugged in again it is another attachment: the list shows it afresh, as
    // the window's live list would, before it is ticked.
    m_model->setDrives({});
    m_model->setSrcPath(QString());
    QTRY_VERIFY(!m_model->payloadScanning());
    prepareBatch(src.path(), {kingston}, true);
    confirmErase();
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->resultTitle(), QStringLiteral("Done \u2014 safe to remove"));
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("All drives ejected \u00B7 safe to remove"));
    QCOMPARE(text(QStringLiteral("stateText")), QStringLiteral("Ejected \u00B7 safe to remove"));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("1 of 1"));
    QCOMPARE(E2e::filesBelow(bay.volumeFiles(kingston)), (QStringList{QStringLiteral("slides/deck.pdf"), QStringLiteral("talk.txt")}));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
}

// A whole batch with the keyboard alone: Tab and Shift+Tab to each control,
// Return and Space to work it, arrows among the filesystems. The folder comes
// from the toolkit's own folder dialog, opened by Return on the drop card and
// answered by typing the path into it.
void TestGuiBatch::keyboardOnlyBatch()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString longName = bay.add(QStringLiteral("Generic Mass Storage Device USB 3.2 Gen 1 Flash Drive With A Very Long Product Name"),
                                     QStringLiteral("16G"), quick);
    // Busy through the batch's eject (four attempts), free on the retry.
    const QString stuck = bay.add(QStringLiteral("Stuck Stick"), QStringLiteral("8G"),
                                  quick + QStringList{QStringLiteral("--eject-busy"), QStringLiteral("4")});
    const QString other = bay.add(QStringLiteral("Other Stick"), QStringLiteral("8G"), quick);
    QVERIFY(!longName.isEmpty() && !stuck.isEmpty() && !other.isEmpty());
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);
    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    m_model->setFolderChooser(WizardState::desktopFolderChooser());
    const auto restore = qScopeGuard([this] { m_model->setFolderChooser([this] { return std::optional<QString>(m_chosenFolder); }); });
    m_window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_window));

    // Step 1: Return on the drop card opens the folder dialog; the path is
    // typed into it and Return takes it.
    tabTo(QStringLiteral("dropCard"));
    bool answered = false;
    QString dialogProblem;
    QTimer answer;
    answer.setInterval(50);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !QApplication::focusWidget() || answered)
            return;
        auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        if (!edit) {
            dialogProblem = QStringLiteral("the folder dialog's focus is on ") + QApplication::focusWidget()->metaObject()->className();
            dialog->reject();
            return;
        }
        answered = true;
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, src.path());
        QTest::keyClick(edit, Qt::Key_Return);
    });
    answer.start();
    key(Qt::Key_Return);
    answer.stop();
    QVERIFY2(dialogProblem.isEmpty(), qPrintable(dialogProblem));
    QVERIFY2(answered, "no folder dialog of the toolkit's own came up");
    QTRY_COMPARE(m_model->srcPath(), src.path());
    QTRY_COMPARE(text(QStringLiteral("measureText")), QStringLiteral("Measured"));
    // With no window manager here, nothing hands the keyboard back to the
    // window when the dialog closes; a desktop does.
    m_window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    tabToItem(primaryButton());
    key(Qt::Key_Return);

    // Step 2: the label typed, the filesystem moved with the arrows and back.
    QTRY_COMPARE(m_model->currentStep(), 2);
    tabTo(QStringLiteral("labelField"));
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_Backspace);
    for (const char c : QByteArray("Keys 1"))
        QTest::keyClick(m_window, c);
    QTRY_COMPARE(text(QStringLiteral("previewName")), QStringLiteral("Keys1"));
    tabTo(QStringLiteral("fsRow_exFAT"));
    key(Qt::Key_Down);
    QTRY_COMPARE(m_model->filesystemRawValue(), QStringLiteral("fat32"));
    key(Qt::Key_Up);
    QTRY_COMPARE(m_model->filesystemRawValue(), QStringLiteral("exFAT"));
    tabToItem(primaryButton());
    key(Qt::Key_Return);

    // Step 3: Space ticks a row, Shift+Tab goes back to one.
    QTRY_COMPARE(m_model->currentStep(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->scanning() && m_model->drives().size() == 3, kJobTimeout);
    tabTo(QStringLiteral("driveRow_") + stuck);
    key(Qt::Key_Space);
    tabTo(QStringLiteral("driveRow_") + other);
    key(Qt::Key_Space);
    tabTo(QStringLiteral("driveRow_") + longName, true);
    key(Qt::Key_Space);
    QTRY_COMPARE(m_model->selectedNodes().size(), 3);
    tabTo(QStringLiteral("driveRow_") + other);
    key(Qt::Key_Space);
    QTRY_COMPARE(m_model->selectedNodes(), (QStringList{longName, stuck}));
    tabToItem(primaryButton());
    key(Qt::Key_Return);

    // Step 4: Escape closes the question and starts nothing; Return on the
    // dialog's erase button starts the batch.
    QTRY_COMPARE(m_model->currentStep(), 4);
    tabToItem(primaryButton());
    QCOMPARE(primaryTitle(), QStringLiteral("Erase & start"));
    key(Qt::Key_Return);
    QTRY_VERIFY(item(QStringLiteral("confirmContent")));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!item(QStringLiteral("confirmContent")));
    QVERIFY(!m_engine->isRunning());
    QCOMPARE(m_model->currentStep(), 4);
    tabToItem(primaryButton());
    key(Qt::Key_Return);
    QTRY_VERIFY(item(QStringLiteral("confirmContent")));
    tabTo(QStringLiteral("confirmErase"));
    key(Qt::Key_Return);

    // Steps 5 and 6: the stuck drive is ejected with Space on its button.
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->stuckNodes(), QStringList{stuck});
    QCOMPARE(E2e::filesBelow(bay.volumeFiles(longName)), (QStringList{QStringLiteral("slides/deck.pdf"), QStringLiteral("talk.txt")}));
    QCOMPARE(bay.volumeName(longName), QStringLiteral("Keys1"));
    tabTo(QStringLiteral("retryEject_") + stuck);
    key(Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(m_model->stuckNodes().isEmpty(), kJobTimeout);
    QVERIFY(bay.mountPoint(stuck).isEmpty());
    // The button went with the focus: Tab carries on from the top.
    tabToItem(primaryButton());
    QCOMPARE(primaryTitle(), QStringLiteral("Start another batch"));
    key(Qt::Key_Return);
    QTRY_COMPARE(m_model->currentStep(), 1);
}

// Twenty sticks with long names in the smallest window: the rows keep their
// columns on steps 3 and 6, the page scrolls with a bar that shows, and the fit
// strip and the log below the list can be reached.
void TestGuiBatch::twentyLongNamedDrivesAtTheSmallestSize()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    QStringList ids;
    for (int i = 0; i < 20; ++i) {
        QStringList options = quick;
        if (i == 3) // stays attached through the batch's eject
            options << QStringLiteral("--eject-busy") << QStringLiteral("4");
        const QString name = i % 3 == 0 ? QStringLiteral("Stick %1").arg(i + 1)
                                        : QStringLiteral("Generic Mass Storage USB 3.2 Gen 1 Flash Drive Number %1 of the Workshop Batch").arg(i + 1);
        const QString id = bay.add(name, i == 7 ? QStringLiteral("256GiB") : QStringLiteral("%1G").arg(8 + i % 4 * 8), options);
        QVERIFY(!id.isEmpty());
        ids << id;
    }
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);
    const QSize before = m_window->size();
    const auto restore = qScopeGuard([this, before] { m_window->resize(before); });
    m_window->resize(m_window->minimumSize());
    QTRY_COMPARE(m_window->size(), QSize(1180, 760));

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setDrives({});
    m_model->setSrcPath(src.path());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("measureText")), QStringLiteral("Measured"), kJobTimeout);
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 2);
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->scanning() && m_model->drives().size() == 20, kJobTimeout);
    click(QStringLiteral("selectAllButton"));
    QTRY_COMPARE(m_model->selectedNodes().size(), 20);
    settle();

    QQuickItem *scroller = item(QStringLiteral("scroller"));
    QVERIFY(scroller);
    QVERIFY(scroller->property("contentHeight").toReal() > scroller->height());
    QVERIFY(item(QStringLiteral("scrollBar")));
    const auto columnsLineUp = [this](const QString &rowPrefix, const QStringList &nodes, const QStringList &names) {
        for (const QString &name : names) {
            QList<qreal> xs;
            for (const QString &node : nodes) {
                QList<QQuickItem *> found;
                collect(item(rowPrefix + node), name, found);
                if (found.size() != 1)
                    return QStringLiteral("%1 of %2: %3 found").arg(name, node).arg(found.size());
                xs << found.first()->mapToScene(QPointF(0, 0)).x();
            }
            for (const qreal x : xs) {
                if (!qFuzzyCompare(x, xs.first()))
                    return QStringLiteral("%1 does not line up: %2 against %3").arg(name).arg(x).arg(xs.first());
            }
        }
        return QString();
    };
    const QStringList cells{QStringLiteral("driveNode"), QStringLiteral("driveSize"), QStringLiteral("driveBadge")};
    QString problem = columnsLineUp(QStringLiteral("driveRow_"), ids, cells + QStringList{QStringLiteral("driveProto")});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    shot(QStringLiteral("step3-twenty-drives"));
    // The fit strip and the log below the twenty rows can be scrolled to.
    for (const QString &below : {QStringLiteral("fitStrip"), QStringLiteral("largeWarning")}) {
        QQuickItem *strip = item(below);
        QVERIFY2(strip, qPrintable(below));
        const qreal y = strip->mapToItem(scroller, QPointF(0, 0)).y();
        QVERIFY(y > scroller->height()); // below the fold at first
        scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
        settle();
        const qreal seen = strip->mapToItem(scroller, QPointF(0, 0)).y();
        QVERIFY2(seen >= 0 && seen + strip->height() <= scroller->height(), qPrintable(QString::number(seen)));
        scroller->setProperty("contentY", 0);
        settle();
    }
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 4);
    shot(QStringLiteral("step4-twenty-drives"));
    click(QStringLiteral("DangerButton"));
    QTRY_VERIFY(item(QStringLiteral("confirmContent")));
    click(QStringLiteral("confirmErase"));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 5, kStartTimeout);
    shot(QStringLiteral("step5-twenty-drives"));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->stuckNodes(), QStringList{ids.at(3)});
    problem = columnsLineUp(QStringLiteral("resultRow_"), m_model->selectedNodes(),
                            cells + QStringList{QStringLiteral("driveState"), QStringLiteral("driveAction")});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    shot(QStringLiteral("step6-twenty-drives"));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
}

void TestGuiBatch::failedBatch()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good = bay.add(QStringLiteral("Good Stick"), QStringLiteral("8G"), quick);
    const QString bad = bay.add(QStringLiteral("Bad Stick"), QStringLiteral("8G"),
                                quick + QStringList{QStringLiteral("--erase-fails"), QStringLiteral("Simulated media fault")});
    QVERIFY(!good.isEmpty() && !bad.isEmpty());
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));

    m_model->setSrcPath(QString());
    m_model->setDrives({}); // so step 3 scans this bay
    prepareBatch(src.path(), {good, bad}, false);
    confirmErase();
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->resultTitle(), QStringLiteral("Failed"));
    afterTwoRefreshes();

    // Every drive of a failed batch stays attached, none is called safe,
    // and no copy is claimed.
    QCOMPARE(item(QStringLiteral("boxCopied"))->property("value").toString(), QStringLiteral("Batch failed"));
    QVERIFY(!item(QStringLiteral("boxCopied"))->property("ok").toBool());
    QVERIFY(text(QStringLiteral("subtitle")).startsWith(QStringLiteral("The batch stopped before every copy was complete.")));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("0 of 2"));
    QCOMPARE(text(QStringLiteral("attentionBadge")), QStringLiteral("2 needs attention"));
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("0 safe to remove \u00B7 2 still mounted"));
    QVERIFY(!item(QStringLiteral("stuckWarning")));
    shot(QStringLiteral("step6-failed"));
    // Each row says its own truth: the stick whose erase failed, and the one
    // the batch stopped after its erase.
    for (const auto &[id, state, advice] :
         {std::tuple{good, QStringLiteral("Not ejected \u00B7 batch failed"), QStringLiteral("Check the activity log before unplugging.")},
          std::tuple{bad, QStringLiteral("Failed \u00B7 erase: "), QStringLiteral("Do not hand out this drive")}}) {
        QQuickItem *row = item(QStringLiteral("resultRow_") + id);
        QVERIFY(row);
        QList<QQuickItem *> texts;
        collect(row, QStringLiteral("stateText"), texts);
        QCOMPARE(texts.size(), 1);
        QVERIFY2(texts.first()->property("text").toString().startsWith(state), qPrintable(texts.first()->property("text").toString()));
        texts.clear();
        collect(row, QStringLiteral("adviceText"), texts);
        QCOMPARE(texts.first()->property("text").toString(), advice);
        QCOMPARE(item(QStringLiteral("retryEject_") + id)->property("title").toString(), QStringLiteral("Eject"));
    }

    // Ejecting one from here lets it be pulled, but it holds no copy: never
    // called safe. The other stays as it was.
    const qsizetype logBefore = m_engine->logText().size();
    click(QStringLiteral("retryEject_") + good);
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->stuckNodes().contains(good), 30000);
    QTRY_COMPARE(m_engine->logText().mid(logBefore), QStringLiteral("  \u26A0\uFE0F /dev/") + good
                                                        + QStringLiteral(" ejected \u2014 it failed: do not hand out this drive.\n"));
    QTRY_COMPARE(text(QStringLiteral("verdictText")), QStringLiteral("0 safe to remove \u00B7 1 still mounted \u00B7 1 failed"));
    QVERIFY(!item(QStringLiteral("retryEject_") + good));
    QVERIFY(item(QStringLiteral("retryEject_") + bad));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
}

void TestGuiBatch::cancelledBatch()
{
    E2e::Bay bay;
    QTemporaryDir src;
    const QString only = startOneStickBatch(bay, src);
    QVERIFY(!only.isEmpty());
    QTRY_COMPARE(primaryTitle(), QStringLiteral("Cancel batch\u2026"));
    QVERIFY(primaryButton()->isEnabled());
    // While it runs, nothing behind it can be changed.
    clickItem(primaryButton());
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    afterTwoRefreshes();
    QVERIFY(m_engine->logText().contains(QStringLiteral("\U0001F6D1 Cancelling now")));
    QCOMPARE(m_model->resultTitle(), QStringLiteral("Failed"));
    // Where the cancel caught the stick decides what it is: checked only (or
    // untouched) before its erase, erased and left mounted after it.
    QCOMPARE(m_model->records().drives.size(), 1);
    const DriveReport &row = m_model->records().drives.first();
    using Verdict = DriveReport::Verdict;
    const QHash<Verdict, std::pair<QString, QString>> told{
        {Verdict::Probed, {QStringLiteral("Checked only \u00B7 not erased"), QStringLiteral("0 safe to remove \u00B7 0 still mounted \u00B7 1 checked only")}},
        {Verdict::Untouched, {QStringLiteral("Untouched \u00B7 nothing was erased"), QStringLiteral("0 safe to remove \u00B7 0 still mounted \u00B7 1 untouched")}},
        {Verdict::Failed, {QStringLiteral("Not ejected \u00B7 batch failed"), QStringLiteral("0 safe to remove \u00B7 1 still mounted")}},
    };
    QVERIFY2(told.contains(row.outcome), qPrintable(DriveReport::value(row.outcome)));
    QCOMPARE(text(QStringLiteral("stateText")), told.value(row.outcome).first);
    QCOMPARE(text(QStringLiteral("verdictText")), told.value(row.outcome).second);
    // Nothing of the payload stays behind on the drive.
    QVERIFY(!E2e::filesBelow(bay.volumeFiles(only)).contains(QStringLiteral("talk.txt")));
    m_engine->setTimeScale(0.02);
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
}

// A source the chosen filesystem cannot hold is named on steps 2 to 4, and
// "Erase & start" stays disabled until another filesystem is chosen.
void TestGuiBatch::problemsShowBeforeTheErase()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QString stick = bay.add(QStringLiteral("Big Stick"), QStringLiteral("64G"));
    QVERIFY(!stick.isEmpty());
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    E2e::writeFile(src.filePath(QStringLiteral("iso/big.iso")), 5LL << 30, true);

    m_model->setDrives({});
    m_model->setFilesystemRawValue(QStringLiteral("fat32"));
    m_model->setSrcPath(src.path());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("measureText")), QStringLiteral("Measured"), 30000);
    const QString problem = QStringLiteral("iso/big.iso is 5.0 GB — too large for MS-DOS (FAT32), which stores at most 4 GB per file.");
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 2);
    QTRY_VERIFY(item(QStringLiteral("preflightBanner")));
    QVERIFY(item(QStringLiteral("preflightBanner"))->property("text").toString().startsWith(problem));
    shot(QStringLiteral("step2-preflight"));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->scanning() && !m_model->drives().isEmpty(), 30000);
    click(QStringLiteral("driveRow_") + stick);
    QTRY_COMPARE(m_model->selectedNodes(), QStringList{stick});
    QVERIFY(item(QStringLiteral("preflightBanner")));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 4);
    QVERIFY(item(QStringLiteral("preflightBanner")));
    QCOMPARE(primaryTitle(), QStringLiteral("Erase & start"));
    QVERIFY(!primaryButton()->isEnabled());
    shot(QStringLiteral("step4-preflight"));

    // ExFAT holds the file: the banner goes and the start is offered.
    m_model->setFilesystemRawValue(QStringLiteral("exFAT"));
    QTRY_VERIFY(!item(QStringLiteral("preflightBanner")));
    QTRY_VERIFY(primaryButton()->isEnabled());
}

// The disk tool cannot list drives at all (here: its bay is gone): step 3
// says why and what to do instead of "none found".
void TestGuiBatch::noDrivesSaysWhy()
{
    QTemporaryDir nowhere;
    const QString missing = nowhere.filePath(QStringLiteral("gone"));
    qputenv("QUILLMERE_BAY", missing.toUtf8());
    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setDrives({});
    m_model->setSrcPath(src.path());
    QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("measureText")), QStringLiteral("Measured"), 30000);
    m_model->setCurrentStep(3);
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->scanning() && item(QStringLiteral("scanProblemBanner")), 30000);
    QCOMPARE(text(QStringLiteral("headerTitle")), QStringLiteral("No drives detected"));
    QVERIFY(!item(QStringLiteral("emptyText")));
    const QString banner = item(QStringLiteral("scanProblemBanner"))->property("text").toString();
    QVERIFY2(banner.startsWith(QStringLiteral("no simulated bay at %1").arg(missing)), qPrintable(banner));
    QVERIFY(banner.endsWith(WizardState::scanProblemHint()));
    shot(QStringLiteral("step3-no-drive-tool"));
}

void TestGuiBatch::closingWhileABatchRunsAsksFirst()
{
    auto *guard = m_window->findChild<QuitGuard *>(QStringLiteral("quitGuard"));
    QVERIFY(guard);
    int quits = 0;
    guard->setQuitAction([&quits] { ++quits; });
    E2e::Bay bay;
    QTemporaryDir src;
    QVERIFY(!startOneStickBatch(bay, src).isEmpty());

    // The close is held back and the user is asked; keeping it running changes nothing.
    m_window->close();
    QTRY_VERIFY(item(QStringLiteral("keepRunningButton")));
    QVERIFY(m_window->isVisible());
    shot(QStringLiteral("quit-confirm"));
    click(QStringLiteral("keepRunningButton"));
    QTRY_VERIFY(!item(QStringLiteral("keepRunningButton")));
    QVERIFY(m_engine->isRunning());
    QCOMPARE(quits, 0);

    // Asked again, the user quits: the job is cancelled, then the application ends.
    m_window->close();
    QTRY_VERIFY(item(QStringLiteral("quitButton")));
    click(QStringLiteral("quitButton"));
    QTRY_COMPARE_WITH_TIMEOUT(quits, 1, kJobTimeout);
    QVERIFY(!m_engine->isRunning());
    QVERIFY(m_engine->logText().contains(QStringLiteral("\U0001F6D1 Cancelling now")));
    QVERIFY(!m_window->isVisible());
}

// One stick ejects, the other stays busy: quitting then takes the shutdown
// path, and before the window goes the user is told which stick is safe; the
// diagnostic log keeps the same. The window's own guard has already quit, so
// a second one stands in; the window's dialog is the one it shows.
void TestGuiBatch::quittingDuringTheEjectNamesTheSafeSticks()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QuitGuard guard;
    guard.setEngine(m_engine.get());
    int quits = 0;
    guard.setQuitAction([&quits] { ++quits; });
    QSignalSpy asked(&guard, &QuitGuard::confirmationNeeded);

    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good = bay.add(QStringLiteral("Good"), QStringLiteral("8G"), quick);
    const QString busy = bay.add(QStringLiteral("Busy"), QStringLiteral("8G"),
                                 quick + QStringList{QStringLiteral("--eject-busy"), QStringLiteral("always")});
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(2.0); // the busy stick's retries keep the eject going for some 12 s
    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    prepareBatch(src.path(), {good, busy}, false);
    confirmErase();
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->safeNodes(), QStringList{good}, kJobTimeout);
    QVERIFY(m_engine->finishing() && m_engine->isRunning());

    m_window->close();
    QTRY_COMPARE(asked.count(), 1);
    QVERIFY(m_window->isVisible());
    QObject *dialog = m_window->findChild<QObject *>(QStringLiteral("quitDialog"));
    QVERIFY(dialog && QMetaObject::invokeMethod(dialog, "open"));
    QTRY_VERIFY(item(QStringLiteral("safeSticksText")));
    QCOMPARE(text(QStringLiteral("safeSticksText")),
             QStringLiteral("Safe to remove now: /dev/%1.\nStill flushing or ejecting: /dev/%2. Quitting stops that; "
                            "eject them in your file manager before pulling them.").arg(good, busy));
    shot(QStringLiteral("quit-during-eject"));

    guard.confirmQuit();
    QTRY_COMPARE_WITH_TIMEOUT(quits, 1, kJobTimeout);
    QVERIFY(!m_engine->isRunning());
    QVERIFY(m_engine->logText().contains(
        QStringLiteral("  ⚠️ /dev/%1 would NOT eject — eject it in your file manager before pulling it.").arg(busy)));
    QFile diag(DiagLog::filePath());
    QVERIFY(diag.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(diag.readAll())
                .contains(QStringLiteral("quit during the flush and eject; safe to remove: /dev/%1; not safe: /dev/%2")
                              .arg(good, busy)));
}

// A stick that does not keep one byte: step 5 shows the read-back under way,
// step 6 names the drive and its file and never calls it safe.
void TestGuiBatch::readBackFindsAChangedByte()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good = bay.add(QStringLiteral("Good Stick"), QStringLiteral("8G"), quick);
    const QString bad = bay.add(QStringLiteral("Worn Stick"), QStringLiteral("8G"),
                                quick + QStringList{QStringLiteral("--flip-byte"), QStringLiteral("slides/deck.pdf")});
    QVERIFY(!good.isEmpty() && !bad.isEmpty());
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));

    m_model->setSrcPath(QString());
    m_model->setDrives({});
    prepareBatch(src.path(), {good, bad}, false);
    QCOMPARE(item(QStringLiteral("readBackCheck"))->property("checked").toBool(), true);
    QCOMPARE(item(QStringLiteral("readBackRow"))->property("value").toString(),
             QStringLiteral("Read back every file from every drive"));

    // Each volume is placed three times before the read-back (its type and
    // its disk at the verify, its disk before the copy); the read-back's own look waits.
    // The capacity probe is held first: the strip follows it, then the read-back.
    E2e::ToolShim probeGate(bay, QStringLiteral("probeCapacity *"));
    confirmErase();
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->probing(), kJobTimeout);
    QQuickItem *progress = item(QStringLiteral("stepProgress"));
    QVERIFY(progress);
    const QStringList phases = progress->property("phases").toStringList();
    QCOMPARE(phases.value(0), QStringLiteral("Probe"));
    QCOMPARE(progress->property("current").toInt(), 0);
    QList<QQuickItem *> rowStates;
    collect(item(QStringLiteral("progressRow_") + good), QStringLiteral("rowState"), rowStates);
    QVERIFY(!rowStates.isEmpty());
    QVERIFY(rowStates.first()->property("text").toString().startsWith(QStringLiteral("Checking capacity")));
    shot(QStringLiteral("step5-probe"));
    E2e::ToolShim gate(bay, QStringLiteral("info -plist /*"), 6);
    probeGate.release();
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->readingBack(), kJobTimeout);
    QVERIFY(!m_engine->probing());
    QCOMPARE(progress->property("current").toInt(), int(phases.indexOf(QStringLiteral("Read back"))));
    QCOMPARE(progress->property("current").toInt(), phases.size() - 2);
    shot(QStringLiteral("step5-readback"));
    gate.release();

    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->resultTitle(), QStringLiteral("Copied, read-back failed"));
    afterTwoRefreshes();
    // Both sticks were ejected and left the live list: the rows stay.
    QVERIFY(m_model->selectedNodes().isEmpty());
    QCOMPARE(item(QStringLiteral("boxCopied"))->property("value").toString(), QStringLiteral("1 of 2 read back OK"));
    QVERIFY(!item(QStringLiteral("boxCopied"))->property("ok").toBool());
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("2 of 2"));
    QCOMPARE(text(QStringLiteral("attentionBadge")), QStringLiteral("1 needs attention"));
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("1 failed the read-back \u00B7 do not hand out"));
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("1 failed the read-back \u00B7 do not hand out"));
    const auto rowTexts = [this](const QString &id, const QString &name) {
        QList<QQuickItem *> texts;
        collect(item(QStringLiteral("resultRow_") + id), name, texts);
        return texts.isEmpty() ? QString() : texts.first()->property("text").toString();
    };
    QCOMPARE(rowTexts(bad, QStringLiteral("stateText")), QStringLiteral("Read-back failed \u00B7 slides/deck.pdf"));
    QCOMPARE(rowTexts(bad, QStringLiteral("adviceText")), QStringLiteral("Do not hand out this drive"));
    QCOMPARE(rowTexts(good, QStringLiteral("stateText")), QStringLiteral("Ejected \u00B7 safe to remove"));
    // The log is the whole session's: only this batch's end counts.
    const QString log = m_engine->logText();
    QVERIFY(!log.mid(log.lastIndexOf(QStringLiteral("Reading every file back"))).contains(QStringLiteral("\U0001F389")));
    shot(QStringLiteral("step6-readback-failed"));

    // The report beside the log: a row per drive, as the screen shows them.
    QTemporaryDir saved;
    const QString reportPath = saved.filePath(QStringLiteral("batch.csv"));
    LogFile::setChooser([reportPath] { return std::optional<QString>(reportPath); });
    click(QStringLiteral("saveReportButton"));
    LogFile::setChooser({});
    QFile report(reportPath);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QStringList reportRows = QString::fromUtf8(report.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(reportRows.size(), 3);
    QVERIFY2(reportRows[1].startsWith(good + QStringLiteral(",1-1,Good Stick,")), qPrintable(reportRows[1]));
    QVERIFY2(reportRows[1].contains(QStringLiteral(",verified,ejected,safe,")), qPrintable(reportRows[1]));
    QVERIFY2(reportRows[2].contains(QStringLiteral(",failed,ejected,readBackFailed,slides/deck.pdf differs from what was written,")),
             qPrintable(reportRows[2]));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
    QVERIFY(m_model->readBackFaults().isEmpty());
}

// "If a drive fails, finish the others": a stick whose erase fails drops out
// alone; step 6 counts the good and the failed, names the failed one and its
// reason, and never calls it safe.
void TestGuiBatch::keepGoingFinishesTheOthers()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good1 = bay.add(QStringLiteral("Good Stick"), QStringLiteral("8G"), quick);
    const QString bad = bay.add(QStringLiteral("Worn Stick"), QStringLiteral("8G"),
                                quick + QStringList{QStringLiteral("--erase-fails"), QStringLiteral("Simulated media fault")});
    const QString good2 = bay.add(QStringLiteral("Spare Stick"), QStringLiteral("8G"), quick);
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    prepareBatch(src.path(), {good1, bad, good2}, false);
    QCOMPARE(item(QStringLiteral("keepGoingCheck"))->property("checked").toBool(), false);
    QCOMPARE(item(QStringLiteral("keepGoingRow"))->property("value").toString(), QStringLiteral("Stop the batch"));
    click(QStringLiteral("keepGoingCheck"));
    QTRY_VERIFY(m_model->keepGoing());
    QCOMPARE(item(QStringLiteral("keepGoingRow"))->property("value").toString(), QStringLiteral("Finish the others"));
    shot(QStringLiteral("step4-keep-going"));
    confirmErase();

    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    QCOMPARE(m_model->resultTitle(), QStringLiteral("Done, but some drives failed"));
    afterTwoRefreshes();
    QCOMPARE(item(QStringLiteral("boxCopied"))->property("value").toString(), QStringLiteral("2 of 3 prepared \u00B7 1 failed"));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("2 of 3"));
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("1 failed \u00B7 do not hand out"));
    QCOMPARE(text(QStringLiteral("statusText")), QStringLiteral("1 failed \u00B7 do not hand out"));
    const auto rowTexts = [this](const QString &id, const QString &name) {
        QList<QQuickItem *> texts;
        collect(item(QStringLiteral("resultRow_") + id), name, texts);
        return texts.isEmpty() ? QString() : texts.first()->property("text").toString();
    };
    // The tool's error alone: the progress it printed before is the log's.
    QCOMPARE(rowTexts(bad, QStringLiteral("stateText")), QStringLiteral("Failed \u00B7 erase: Error: Simulated media fault"));
    QCOMPARE(rowTexts(bad, QStringLiteral("adviceText")), QStringLiteral("Do not hand out this drive"));
    for (const QString &good : {good1, good2})
        QCOMPARE(rowTexts(good, QStringLiteral("stateText")), QStringLiteral("Ejected \u00B7 safe to remove"));
    QCOMPARE(m_model->stuckNodes(), QStringList{bad});
    shot(QStringLiteral("step6-keep-going"));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
    m_model->setKeepGoing(false);
}

// A stick whose read-back never comes back (the kernel holds it): step 6 shows
// it failed at its read-back as stalled, beside the other, safe one.
void TestGuiBatch::stalledStickDropsOut()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good = bay.add(QStringLiteral("Good Stick"), QStringLiteral("8G"), quick);
    const QString stuck = bay.add(QStringLiteral("Tired Stick"), QStringLiteral("8G"),
                                  quick + QStringList{QStringLiteral("--stall-read"), QStringLiteral("slides/deck.pdf")});
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    // Long enough that the good stick on a loaded machine never reaches it,
    // its flush waiting on everything else written to the same filesystem.
    m_model->setStallLimit(20);
    prepareBatch(src.path(), {good, stuck}, false);
    click(QStringLiteral("keepGoingCheck"));
    QTRY_VERIFY(m_model->keepGoing());
    confirmErase();

    // Within seconds its row says it makes no progress, and the time left
    // names the stick the batch waits for instead of counting down.
    const auto rowState = [this](const QString &id) {
        QList<QQuickItem *> texts;
        collect(item(QStringLiteral("progressRow_") + id), QStringLiteral("rowState"), texts);
        return texts.isEmpty() ? QString() : texts.first()->property("text").toString();
    };
    const auto remaining = [this] {
        QList<QQuickItem *> values;
        collect(item(QStringLiteral("figureRemaining")), QStringLiteral("value"), values);
        return values.isEmpty() ? QString() : values.first()->property("text").toString();
    };
    const QRegularExpression noProgress(QStringLiteral("^No progress for \\d+ s$"));
    QTRY_VERIFY2_WITH_TIMEOUT(noProgress.match(rowState(stuck)).hasMatch()
                                  && remaining() == QStringLiteral("waiting for /dev/") + stuck,
                              qPrintable(rowState(stuck) + QStringLiteral(" / ") + remaining()), kJobTimeout);
    QVERIFY2(!rowState(stuck).contains(QLatin1Char('%')), "a stick without progress shows no share of the batch's");
    settle();
    shot(QStringLiteral("step5-no-progress"));

    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    afterTwoRefreshes();
    QVERIFY(item(QStringLiteral("resultRow_") + good));
    QList<QQuickItem *> texts;
    collect(item(QStringLiteral("resultRow_") + stuck), QStringLiteral("stateText"), texts);
    QVERIFY(!texts.isEmpty());
    const QString state = texts.first()->property("text").toString();
    QVERIFY2(state.contains(QStringLiteral("read-back: stalled: no progress for 20 s")), qPrintable(state));
    QVERIFY2(!texts.first()->property("truncated").toBool(), "the reason is shown whole");
    QCOMPARE(m_model->stuckNodes(), QStringList{stuck});
    shot(QStringLiteral("step6-stalled"));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
    m_model->setKeepGoing(false);
    m_model->setStallLimit(CopyEngine::kDefaultStallLimit);
}

// A safe stick, one that drops out at its erase and one that reads back
// wrong, in one batch that finishes the others: step 5's rows follow their
// own stick, and step 6, read after the drive list has refreshed twice, holds
// every stick with its own verdict, counts that add up and the job's time.
void TestGuiBatch::eachRowTellsItsOwnStick()
{
    E2e::Bay bay;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good = bay.add(QStringLiteral("Good Stick"), QStringLiteral("8G"), quick);
    const QString dropped = bay.add(QStringLiteral("Worn Stick"), QStringLiteral("8G"),
                                    quick + QStringList{QStringLiteral("--erase-fails"), QStringLiteral("Simulated media fault")});
    const QString wrong = bay.add(QStringLiteral("Flaky Stick"), QStringLiteral("16G"),
                                  quick + QStringList{QStringLiteral("--flip-byte"), QStringLiteral("slides/deck.pdf")});
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);

    QTemporaryDir src;
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    prepareBatch(src.path(), {good, dropped, wrong}, false);
    click(QStringLiteral("keepGoingCheck"));
    QTRY_VERIFY(m_model->keepGoing());
    // The batch is held at its eject, so step 5 is seen with one stick out and
    // one known bad, both kept apart from the batch's phase.
    E2e::ToolShim gate(bay, QStringLiteral("eject *"));
    confirmErase();
    QTRY_VERIFY_WITH_TIMEOUT(gate.heldPid() != 0, kJobTimeout);
    const auto rowState = [this](const QString &id) {
        QList<QQuickItem *> texts;
        collect(item(QStringLiteral("progressRow_") + id), QStringLiteral("rowState"), texts);
        return texts.isEmpty() ? QString() : texts.first()->property("text").toString();
    };
    QTRY_COMPARE(rowState(dropped), QStringLiteral("Dropped out at its erase"));
    QTRY_COMPARE(rowState(wrong), QStringLiteral("Failed its read-back"));
    QTRY_COMPARE(rowState(good), QStringLiteral("Ejecting \u00B7 100%"));
    // The batch's strip is at its eject too.
    QQuickItem *progress = item(QStringLiteral("stepProgress"));
    QVERIFY(progress);
    QTRY_COMPARE(progress->property("current").toInt(), int(progress->property("phases").toStringList().indexOf(QStringLiteral("Eject"))));
    settle();
    shot(QStringLiteral("step5-each-stick"));
    gate.release();

    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    afterTwoRefreshes();
    // The ejected sticks left the live list; step 6 still has all three.
    QVERIFY2(!m_model->selectedNodes().contains(good), qPrintable(m_model->selectedNodes().join(' ')));
    const auto rowText = [this](const QString &id, const QString &name) {
        QList<QQuickItem *> texts;
        collect(item(QStringLiteral("resultRow_") + id), name, texts);
        return texts.isEmpty() ? QString() : texts.first()->property("text").toString();
    };
    struct Row {
        QString id, state, advice;
    };
    for (const Row &r : {Row{good, QStringLiteral("Ejected \u00B7 safe to remove"), QStringLiteral("You can unplug this drive.")},
                         Row{dropped, QStringLiteral("Failed \u00B7 erase: Error: Simulated media fault"), QStringLiteral("Do not hand out this drive")},
                         Row{wrong, QStringLiteral("Read-back failed \u00B7 slides/deck.pdf"), QStringLiteral("Do not hand out this drive")}}) {
        QCOMPARE(rowText(r.id, QStringLiteral("stateText")), r.state);
        QCOMPARE(rowText(r.id, QStringLiteral("adviceText")), r.advice);
    }
    QCOMPARE(rowText(good, QStringLiteral("driveLabel")), QStringLiteral("Talks24"));
    QCOMPARE(rowText(dropped, QStringLiteral("driveLabel")), QStringLiteral("erase failed"));
    QCOMPARE(item(QStringLiteral("boxCopied"))->property("value").toString(), QStringLiteral("1 of 3 prepared \u00B7 2 failed"));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), QStringLiteral("2 of 3"));
    QCOMPARE(text(QStringLiteral("attentionBadge")), QStringLiteral("2 needs attention"));
    QCOMPARE(text(QStringLiteral("verdictText")), QStringLiteral("1 failed \u00B7 1 failed the read-back \u00B7 do not hand out"));
    // The job's own time, never the last time-left figure.
    const QString elapsed = item(QStringLiteral("boxElapsed"))->property("value").toString();
    const QDateTime started = m_model->records().started, ended = m_model->records().ended;
    QCOMPARE(elapsed, CopyEngine::formatETA(started.secsTo(ended)));
    shot(QStringLiteral("step6-each-stick"));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
    m_model->setKeepGoing(false);
}

// Each outcome a stick can have, beside a plain stick, as the window tells
// it: step 5's row while the batch holds at its eject, step 6's rows after the
// drive list has refreshed twice (the ejected sticks gone from it), its
// counts, and the report saved from step 6. Every reader tells the record's
// truth, and the rows add up to the picked sticks.
void TestGuiBatch::everyScreenTellsEachSticksTruth_data()
{
    QTest::addColumn<QStringList>("options"); // the odd stick's bay options
    QTest::addColumn<bool>("keepGoing");
    QTest::addColumn<QStringList>("step5");   // the odd and the plain stick's rows at the eject; none when it is never reached
    QTest::addColumn<QStringList>("odd");     // step 6: its state (a prefix when it ends ": ") and advice
    QTest::addColumn<QString>("plain");       // step 6: the plain stick's state
    QTest::addColumn<QStringList>("report");  // its readBack, eject and outcome
    QTest::addColumn<QStringList>("boxes");   // copied, ejected

    const QString ejecting = QStringLiteral("Ejecting \u00B7 100%");
    const QString safe = QStringLiteral("Ejected \u00B7 safe to remove");
    const QString doNotHandOut = QStringLiteral("Do not hand out this drive");
    const QString fault = QStringLiteral("Simulated media fault");
    QTest::addRow("safe") << QStringList{} << false << QStringList{ejecting, ejecting}
                          << QStringList{safe, QStringLiteral("You can unplug this drive.")} << safe
                          << QStringList{"verified", "ejected", "safe"} << QStringList{"2 of 2 copied", "2 of 2"};
    QTest::addRow("failed at its erase")
        << QStringList{"--erase-fails", fault} << true << QStringList{"Dropped out at its erase", ejecting}
        << QStringList{"Failed \u00B7 erase: Error: " + fault, doNotHandOut} << safe
        << QStringList{"notRun", "notRun", "failed"} << QStringList{"1 of 2 prepared \u00B7 1 failed", "1 of 2"};
    QTest::addRow("read back wrong")
        << QStringList{"--flip-byte", "slides/deck.pdf"} << false << QStringList{"Failed its read-back", ejecting}
        << QStringList{"Read-back failed \u00B7 slides/deck.pdf", doNotHandOut} << safe
        << QStringList{"failed", "ejected", "readBackFailed"} << QStringList{"1 of 2 read back OK", "2 of 2"};
    QTest::addRow("counterfeit, the batch stops")
        << QStringList{"--fake-capacity", "1GiB", "--wrap"} << false << QStringList{}
        << QStringList{"Failed \u00B7 capacity check: reports 8.0 GB but holds about 1.1 GB: a counterfeit. Nothing was copied to it.", doNotHandOut}
        << QStringLiteral("Checked only \u00B7 not erased")
        << QStringList{"notRun", "notRun", "failed"} << QStringList{"Batch failed", "0 of 2"};
    QTest::addRow("counterfeit, the others finish")
        << QStringList{"--fake-capacity", "1GiB", "--wrap"} << true << QStringList{"Dropped out at its capacity check", ejecting}
        << QStringList{"Failed \u00B7 capacity check: reports 8.0 GB but holds about 1.1 GB: a counterfeit. Nothing was copied to it.", doNotHandOut}
        << safe << QStringList{"notRun", "notRun", "failed"} << QStringList{"1 of 2 prepared \u00B7 1 failed", "1 of 2"};
    QTest::addRow("gone after its erase")
        << QStringList{"--vanish-after-erase"} << true << QStringList{"Dropped out at its remount", ejecting}
        << QStringList{"Failed \u00B7 remount: ", QString()} << safe
        << QStringList{"notRun", "notRun", "failed"} << QStringList{"1 of 2 prepared \u00B7 1 failed", "1 of 2"};
    QTest::addRow("would not eject")
        << QStringList{"--eject-busy", "4"} << false << QStringList{ejecting, ejecting}
        << QStringList{"Not ejected \u00B7 still mounted", "In use by another app. Do not unplug."} << safe
        << QStringList{"verified", "attached", "ejectIncomplete"} << QStringList{"2 of 2 copied", "1 of 2"};
}

void TestGuiBatch::everyScreenTellsEachSticksTruth()
{
    QFETCH(QStringList, options);
    QFETCH(bool, keepGoing);
    QFETCH(QStringList, step5);
    QFETCH(QStringList, odd);
    QFETCH(QString, plain);
    QFETCH(QStringList, report);
    QFETCH(QStringList, boxes);
    E2e::Bay bay;
    QTemporaryDir src;
    QVERIFY(bay.isValid());
    const QStringList quick{QStringLiteral("--mount-delay"), QStringLiteral("0.05")};
    const QString good = bay.add(QStringLiteral("Good Stick"), QStringLiteral("8G"), quick);
    const QString other = bay.add(QStringLiteral("Odd Stick"), QStringLiteral("8G"), quick + options);
    QVERIFY(!good.isEmpty() && !other.isEmpty());
    qputenv("QUILLMERE_BAY", bay.dir().toUtf8());
    m_engine->setTimeScale(0.02);
    writeTalks(src.path(), QStringLiteral(".hidden"));
    m_model->setSrcPath(QString());
    m_model->setDrives({});
    prepareBatch(src.path(), {good, other}, false);
    const auto keepGoingAfter = qScopeGuard([this] { m_model->setKeepGoing(false); });
    if (keepGoing) {
        click(QStringLiteral("keepGoingCheck"));
        QTRY_VERIFY(m_model->keepGoing());
    }
    const auto rowText = [this](const QString &row, const QString &name) {
        QList<QQuickItem *> texts;
        collect(item(row), name, texts);
        return texts.isEmpty() ? QStringLiteral("<no %1 in %2>").arg(name, row) : texts.first()->property("text").toString();
    };
    {
        // The batch held at its eject: every stick has done all it will do before.
        std::optional<E2e::ToolShim> gate;
        if (!step5.isEmpty())
            gate.emplace(bay, QStringLiteral("eject *"));
        confirmErase();
        if (gate) {
            QTRY_VERIFY_WITH_TIMEOUT(gate->heldPid() != 0, kJobTimeout);
            QTRY_COMPARE(rowText(QStringLiteral("progressRow_") + other, QStringLiteral("rowState")), step5.value(0));
            QTRY_COMPARE(rowText(QStringLiteral("progressRow_") + good, QStringLiteral("rowState")), step5.value(1));
            gate->release();
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_model->currentStep(), 6, kJobTimeout);
    afterTwoRefreshes();

    // Step 6 holds both sticks, whatever the live list did.
    QList<QQuickItem *> rows;
    for (QQuickItem *it : [&] {
             QList<QQuickItem *> all;
             collect(m_window->contentItem(), QStringLiteral("resultRow_") + good, all);
             collect(m_window->contentItem(), QStringLiteral("resultRow_") + other, all);
             return all;
         }())
        if (shown(it))
            rows << it;
    QCOMPARE(rows.size(), 2);
    const QString oddState = rowText(QStringLiteral("resultRow_") + other, QStringLiteral("stateText"));
    QVERIFY2(odd.value(0).endsWith(QStringLiteral(": ")) ? oddState.startsWith(odd.value(0)) : oddState == odd.value(0),
             qPrintable(oddState));
    // A stick gone from the computer has no advice of its own in the record yet: only its state is read.
    if (!odd.value(1).isEmpty())
        QCOMPARE(rowText(QStringLiteral("resultRow_") + other, QStringLiteral("adviceText")), odd.value(1));
    const QString plainState = rowText(QStringLiteral("resultRow_") + good, QStringLiteral("stateText"));
    QVERIFY2(plain.endsWith(QStringLiteral(": ")) ? plainState.startsWith(plain) : plainState == plain, qPrintable(plainState));
    QCOMPARE(item(QStringLiteral("boxCopied"))->property("value").toString(), boxes.value(0));
    QCOMPARE(item(QStringLiteral("boxEjected"))->property("value").toString(), boxes.value(1));

    // The report saved from step 6 has the same two sticks and the same truth.
    QTemporaryDir saved;
    const QString reportPath = saved.filePath(QStringLiteral("batch.csv"));
    LogFile::setChooser([reportPath] { return std::optional<QString>(reportPath); });
    click(QStringLiteral("saveReportButton"));
    LogFile::setChooser({});
    QFile file(reportPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 2);
    const QString oddRow = lines.filter(QRegularExpression(QStringLiteral("^") + other + QLatin1Char(','))).value(0);
    QVERIFY2(oddRow.contains(QLatin1Char(',') + report.join(QLatin1Char(',')) + QLatin1Char(',')), qPrintable(oddRow));
    // Only a stick whose own read-back verified is called safe anywhere.
    if (report.value(0) != u"verified")
        QVERIFY2(!oddState.contains(QStringLiteral("safe")), qPrintable(oddState));
    click(QStringLiteral("PrimaryButton"));
    QTRY_COMPARE(m_model->currentStep(), 1);
}

QTEST_MAIN(TestGuiBatch)
#include "tst_gui_batch.moc"
