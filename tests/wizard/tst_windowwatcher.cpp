// The window watcher with real windows on the offscreen platform, and the
// diagnostic log it writes into a temporary state home.

#include "DiagLog.h"
#include "WindowWatcher.h"
#include "WizardState.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include <sys/stat.h>

namespace {

using Windows = std::vector<std::unique_ptr<QWindow>>;

// With `show` false the window gets its title and size but is never shown. A failed exposure gives
// just a warning, since QVERIFY cannot be used in a function that returns a value.
std::unique_ptr<QWindow> makeWindow(const QString &title, bool show = true)
{
    auto w = std::make_unique<QRasterWindow>();
    w->setTitle(title);
    w->resize(200, 100);
    if (show) {
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get()))
            qWarning("window not exposed");
    }
    return w;
}

// Returns once a single-shot timer of `ms`, started now, has fired: every
// single-shot timer of that delay started earlier (a backstop) has run by then.
bool waitPastTimersOf(int ms)
{
    bool fired = false;
    // For 20 ms this timer runs 21 ms, so it is due after a 20 ms timer started earlier, even
    // within the same millisecond.
    QTimer::singleShot(ms + 1, [&fired] { fired = true; });
    return QTest::qWaitFor([&fired] { return fired; }, 30000);
}

} // namespace

class TestWindowWatcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void launchLine();
    void closeDecisions_data();
    void closeDecisions();
    void closeWithoutWindow();
    void lastCloseDuringTeardownIsOnlyLogged();
    void backstopAfterOneSecond();
    void backstopDoesNothingOnceModelIsGone();
    void becameActive();
    void describe_data();
    void describe();
    void logFolder_data();
    void logFolder();
    void missingFolderIsCreatedPrivately();
    void unwritableFolderLosesLinesOnly();
    void appendsToExistingLog();
    void quitsTheRealApplication(); // last: the application's loop ends here

private:
    // Every line of the log, checked for its time stamp and returned without
    // it. Activations come and go with the platform's focus handling, so only
    // the test about them asks for them.
    QStringList logLines(bool withActivations = false, const QString &folder = {});
    static void countQuits(WizardState &m, int *counter);

    std::unique_ptr<QTemporaryDir> m_state;
};

void TestWindowWatcher::init()
{
    // Replacing the pointer deletes the previous test's folder together with its log, so no test
    // sees another's lines.
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    // Must be set before a test builds its WizardState, whose constructor already writes to the
    // log.
    qputenv("XDG_STATE_HOME", m_state->path().toUtf8());
}

// A malformed log is reported through marker strings in the result, so the caller's comparison
// fails and shows them. A log that does not exist gives an empty list.
QStringList TestWindowWatcher::logLines(bool withActivations, const QString &folder)
{
    QFile f((folder.isEmpty() ? m_state->path() : folder) + QStringLiteral("/Quillmere-diag.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    if (!text.endsWith(QLatin1Char('\n')))
        return {QStringLiteral("<no final line feed>")};
    // "23:59:07.123 hello" becomes "hello", while "24:00:00.000 hello" is returned whole behind
    // the bad stamp marker, because the hour is above 23.
    static const QRegularExpression stamp(QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) "));
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto match = stamp.match(line);
        if (!match.hasMatch() || match.captured(1).toInt() > 23 || match.captured(2).toInt() > 59) {
            lines.append(QStringLiteral("<bad stamp> ") + line);
            continue;
        }
        const QString message = line.mid(match.capturedLength());
        if (withActivations || !message.startsWith(QStringLiteral("didBecomeKey ")))
            lines.append(message);
    }
    return lines;
}

void TestWindowWatcher::countQuits(WizardState &m, int *counter)
{
    // Takes the place of the real quit, so the test process goes on after a TERMINATING verdict.
    // The counter is held by pointer and must outlive the model.
    m.windowWatcher()->setQuitAction([counter] { ++*counter; });
}

void TestWindowWatcher::launchLine()
{
    // Set to true first, so the false found below must be the work of the WizardState.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    WizardState m;
    QCOMPARE(logLines(), QStringList{QStringLiteral("app launched, watcher armed")});
    // Only the watcher decides when the application ends.
    QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
    QVERIFY(!m.windowWatcher()->terminating());
}

// `closing` is the index into `titles` of the window to close, and `verdict` is what the log says
// after the window's description.
void TestWindowWatcher::closeDecisions_data()
{
    QTest::addColumn<QStringList>("titles"); // a leading "-" marks a hidden window
    QTest::addColumn<int>("closing");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<int>("quits");

    const QString last = QStringLiteral(" is last titled window \u2192 TERMINATING");
    // The number counts the other titled windows that are visible; untitled and hidden ones are
    // left out.
    const auto ignored = [](int n) {
        return QStringLiteral(" ignored (untitled or %1 other titled window(s) open)").arg(n);
    };
    QTest::addRow("only titled window") << QStringList{QStringLiteral("Quillmere")} << 0 << last << 1;
    QTest::addRow("untitled while main stays")
        << QStringList{QStringLiteral("Quillmere"), QString()} << 1 << ignored(1) << 0;
    QTest::addRow("main while a second titled window is open")
        << QStringList{QStringLiteral("Quillmere"), QStringLiteral("Settings")} << 0 << ignored(1) << 0;
    // Two other windows exist, but one has no title and the other is not shown, so closing index 0
    // leaves no titled window and the quit is asked for.
    QTest::addRow("untitled and hidden windows do not count")
        << QStringList{QStringLiteral("Quillmere"), QString(), QStringLiteral("-Settings")} << 0 << last << 1;
    // The untitled window at index 0 closes while Quillmere and Settings stay open, hence the 2 in
    // the verdict.
    QTest::addRow("two others open")
        << QStringList{QString(), QStringLiteral("Quillmere"), QStringLiteral("Settings")} << 0 << ignored(2) << 0;
}

void TestWindowWatcher::closeDecisions()
{
    QFETCH(QStringList, titles);
    QFETCH(int, closing);
    QFETCH(QString, verdict);
    QFETCH(int, quits);

    // Declared before the model and so destroyed after it: the windows are all still there while
    // the watcher works.
    Windows windows;
    for (const QString &t : titles)
        windows.push_back(t.startsWith(QLatin1Char('-')) ? makeWindow(t.mid(1), false) : makeWindow(t));
    int quitCalls = 0;
    WizardState m;
    countQuits(m, &quitCalls);
    // Shortens the wait for the backstop from its default of one second.
    m.windowWatcher()->setBackstopDelay(20);

    QWindow *w = windows[closing].get();
    // Taken before the close, because the text includes the visibility, which the close changes.
    const QString d = WindowWatcher::describe(w);
    QVERIFY(w->close());
    // value(1) gives an empty string when the line is missing, so the comparison fails instead of
    // the list access asserting.
    QCOMPARE(logLines().value(1), QStringLiteral("willClose ") + d + verdict);
    QCOMPARE(quitCalls, quits);
    QCOMPARE(m.windowWatcher()->terminating(), quits == 1);

    // The backstop finds a visible window, or termination already asked for: nothing more.
    QVERIFY(waitPastTimersOf(20));
    // The launch line and the close: a backstop that acted would have added a third.
    QCOMPARE(logLines().size(), 2);
    QCOMPARE(quitCalls, quits);
}

void TestWindowWatcher::closeWithoutWindow()
{
    auto main = makeWindow(QStringLiteral("Quillmere"));
    int quitCalls = 0;
    WizardState m;
    countQuits(m, &quitCalls);
    // A null window is described as "?" and treated like an untitled one, so the open main window
    // is the one other titled window.
    m.windowWatcher()->windowWillClose(nullptr);
    QCOMPARE(logLines().value(1), QStringLiteral("willClose ? ignored (untitled or 1 other titled window(s) open)"));
    QCOMPARE(quitCalls, 0);
}

void TestWindowWatcher::lastCloseDuringTeardownIsOnlyLogged()
{
    auto main = makeWindow(QStringLiteral("Quillmere"));
    auto settings = makeWindow(QStringLiteral("Settings"));
    int quitCalls = 0;
    WizardState m;
    countQuits(m, &quitCalls);
    m.windowWatcher()->setBackstopDelay(20);

    // Each description is taken just before its own close, since the log describes the window
    // while it is still visible.
    const QString dMain = WindowWatcher::describe(main.get());
    main->close();
    const QString dSettings = WindowWatcher::describe(settings.get());
    settings->close();
    // The first close was ignored because Settings was still open; the second one asked for the
    // quit.
    QCOMPARE(quitCalls, 1);

    // The application did not go away; a later last close must not ask again.
    auto again = makeWindow(QStringLiteral("Quillmere"));
    const QString dAgain = WindowWatcher::describe(again.get());
    again->close();
    QVERIFY(waitPastTimersOf(20));
    QCOMPARE(quitCalls, 1);
    // mid(1) leaves out the launch line, so the three closes must be all that follows, with no
    // backstop line among them.
    QCOMPARE(logLines().mid(1),
             (QStringList{
                 QStringLiteral("willClose ") + dMain + QStringLiteral(" ignored (untitled or 1 other titled window(s) open)"),
                 QStringLiteral("willClose ") + dSettings + QStringLiteral(" is last titled window \u2192 TERMINATING"),
                 QStringLiteral("willClose ") + dAgain + QStringLiteral(" during teardown \u2014 already terminating"),
             }));
}

void TestWindowWatcher::backstopAfterOneSecond()
{
    // Without a title this window can never be the last titled one, so its close does not quit and
    // the decision falls to the backstop.
    auto panel = makeWindow(QString());
    int quitCalls = 0;
    WizardState m;
    countQuits(m, &quitCalls);

    // When the backstop acts, measured from just before the close: never
    // before its real one-second delay, however loaded the machine.
    QElapsedTimer sinceClose;
    // Stays at -1 if the backstop never acts, which would fail the check on the delay.
    qint64 actedAfter = -1;
    // Replaces the action countQuits() has just set, in order to note the time as well. The
    // backstop delay is left at its default here.
    m.windowWatcher()->setQuitAction([&] {
        ++quitCalls;
        actedAfter = sinceClose.elapsed();
    });
    const QString d = WindowWatcher::describe(panel.get());
    sinceClose.start();
    panel->close();
    QCOMPARE(logLines().value(1), QStringLiteral("willClose ") + d
                                      + QStringLiteral(" ignored (untitled or 0 other titled window(s) open)"));
    QCOMPARE(quitCalls, 0);
    QTRY_COMPARE_WITH_TIMEOUT(quitCalls, 1, 30000);
    // Allows 10 ms below the full second.
    QVERIFY2(actedAfter >= 990, qPrintable(QString::number(actedAfter)));
    QCOMPARE(logLines().value(2), QStringLiteral("backstop: no visible windows left \u2192 TERMINATING"));
    QVERIFY(m.windowWatcher()->terminating());
}

void TestWindowWatcher::backstopDoesNothingOnceModelIsGone()
{
    auto panel = makeWindow(QString());
    int quitCalls = 0;
    auto m = std::make_unique<WizardState>();
    countQuits(*m, &quitCalls);
    m->windowWatcher()->setBackstopDelay(20);
    panel->close();
    // The close above has started the backstop and its 20 ms are still running. Nothing may act on
    // the model once it is destroyed here.
    m.reset();
    QVERIFY(waitPastTimersOf(20));
    QCOMPARE(quitCalls, 0);
    // The launch line and the ignored close, with no line from the backstop.
    QCOMPARE(logLines().size(), 2);
}

void TestWindowWatcher::becameActive()
{
    WizardState m;
    auto main = makeWindow(QStringLiteral("Quillmere"));
    main->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(main.get()));
    // Built after the activation, when the window has its native id and is visible. The total is
    // the count of top-level windows and not of titled ones.
    const QString expected = QStringLiteral("didBecomeKey ") + WindowWatcher::describe(main.get())
        + QStringLiteral(" (total windows=%1)").arg(QGuiApplication::topLevelWindows().size());
    // Searches the whole log instead of a fixed line, as the platform may report more than one
    // activation.
    QTRY_VERIFY(logLines(true).contains(expected));
}

void TestWindowWatcher::describe_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("pattern");

    QTest::addRow("titled, visible") << QStringLiteral("Quillmere") << true
                                     << QStringLiteral("^QRasterWindow#[1-9]\\d* \u201CQuillmere\u201D visible=true$");
    QTest::addRow("untitled") << QString() << true
                              << QStringLiteral("^QRasterWindow#[1-9]\\d* \u201C\\(untitled\\)\u201D visible=true$");
    // A window that was never shown has no native id yet, so it is described with #0.
    QTest::addRow("never shown") << QStringLiteral("Settings") << false
                                 << QStringLiteral("^QRasterWindow#0 \u201CSettings\u201D visible=false$");
}

void TestWindowWatcher::describe()
{
    QFETCH(QString, title);
    QFETCH(bool, shown);
    QFETCH(QString, pattern);

    auto w = makeWindow(title, shown);
    const QString d = WindowWatcher::describe(w.get());
    QVERIFY2(QRegularExpression(pattern).match(d).hasMatch(), qPrintable(d));
    // winId() creates the native window if there is none, so it is called after describe() and
    // only for windows that were shown.
    if (shown)
        QVERIFY(d.contains(QLatin1Char('#') + QString::number(w->winId()) + QLatin1Char(' ')));
    QCOMPARE(WindowWatcher::describe(nullptr), QStringLiteral("?"));
}

void TestWindowWatcher::logFolder_data()
{
    QTest::addColumn<QByteArray>("xdg"); // "<unset>" removes the variable
    QTest::addColumn<QString>("expected"); // relative to the fake home

    // The trailing slash is dropped, so the file name can be added with one of its own.
    QTest::addRow("state home named") << QByteArray("/srv/state/") << QStringLiteral("/srv/state");
    QTest::addRow("unset") << QByteArray("<unset>") << QStringLiteral("~/.local/state");
    QTest::addRow("empty") << QByteArray("") << QStringLiteral("~/.local/state");
    // A path that does not start at the root counts as if the variable were not set.
    QTest::addRow("relative is invalid") << QByteArray("state") << QStringLiteral("~/.local/state");
}

void TestWindowWatcher::logFolder()
{
    QFETCH(QByteArray, xdg);
    QFETCH(QString, expected);

    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    if (xdg == "<unset>")
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", xdg);
    const QString folder = DiagLog::folder();
    const QString file = DiagLog::filePath();
    // Put back before the comparisons, since a failing one returns at once and would leave the
    // later tests with the fake home.
    qputenv("HOME", oldHome);

    // "~" stands for the temporary home, whose path is not known until the test runs.
    expected.replace(QStringLiteral("~"), home.path());
    QCOMPARE(folder, expected);
    QCOMPARE(file, expected + QStringLiteral("/Quillmere-diag.log"));
}

void TestWindowWatcher::missingFolderIsCreatedPrivately()
{
    // A fresh account: neither ~/.local nor ~/.local/state exists yet.
    const QString state = m_state->filePath(QStringLiteral("home/.local/state"));
    qputenv("XDG_STATE_HOME", state.toUtf8());
    {
        WizardState m;
        m.diag(QStringLiteral("hello"));
    }
    QCOMPARE(logLines(false, state), (QStringList{QStringLiteral("app launched, watcher armed"), QStringLiteral("hello")}));
    // Each of the three levels is new, so each must be open to its owner alone, not just the last
    // one.
    for (const QString &made : {QStringLiteral("home"), QStringLiteral("home/.local"), QStringLiteral("home/.local/state")}) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_state->filePath(made)).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
    }
}

void TestWindowWatcher::unwritableFolderLosesLinesOnly()
{
    // A file where the folder should be: nothing can be created there.
    const QString blocker = m_state->filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // The path leads through a plain file, so creating the folder fails whatever the user's
    // rights.
    qputenv("XDG_STATE_HOME", (blocker + QStringLiteral("/state")).toUtf8());
    auto main = makeWindow(QStringLiteral("Quillmere"));
    int quitCalls = 0;
    WizardState m;
    countQuits(m, &quitCalls);
    m.diag(QStringLiteral("hello"));
    main->close();

    // The watcher carries on without its log.
    QCOMPARE(quitCalls, 1);
    // The file in the way must be left as it was, still empty.
    QCOMPARE(QFileInfo(blocker).size(), 0);
}

void TestWindowWatcher::appendsToExistingLog()
{
    const QString path = m_state->filePath(QStringLiteral("Quillmere-diag.log"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Stamped like a real line, because logLines() would mark it as bad otherwise.
        f.write("00:00:00.000 from an earlier run\n");
    }
    {
        WizardState m;
        // The arrow is outside ASCII, so it also checks that the log is written as UTF-8.
        m.diag(QStringLiteral("first \u2192 second"));
        m.diag(QStringLiteral("third"));
    }
    // A second model adds its own launch line at the end, where a log opened anew would have lost
    // the four lines before it.
    WizardState again;
    QCOMPARE(logLines(), (QStringList{QStringLiteral("from an earlier run"), QStringLiteral("app launched, watcher armed"),
                                      QStringLiteral("first \u2192 second"), QStringLiteral("third"),
                                      QStringLiteral("app launched, watcher armed")}));
}

void TestWindowWatcher::quitsTheRealApplication()
{
    auto main = makeWindow(QStringLiteral("Quillmere"));
    // Stays open during the test: an untitled window must not keep the application alive.
    auto panel = makeWindow(QString());
    WizardState m; // default quit action
    QSignalSpy aboutToQuit(qApp, &QCoreApplication::aboutToQuit);

    // Runs inside exec(), because a quit asked for before the event loop starts would have no
    // effect.
    QTimer::singleShot(0, main.get(), [&] { main->close(); });
    // Exit code 99 makes the comparison with 0 below fail, so a hang shows up as a failed test
    // after five seconds.
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(99); }); // a hang must not hang the suite
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(aboutToQuit.count(), 1);
    QVERIFY(logLines().value(1).endsWith(QStringLiteral(" is last titled window \u2192 TERMINATING")));
}

QTEST_MAIN(TestWindowWatcher)
#include "tst_windowwatcher.moc"
