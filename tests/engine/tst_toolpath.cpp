/*
 * Checks that the tool directory is worked out from the program's own directory, and that putting
 * it first in PATH moves an existing entry instead of repeating it.
 */
#include "ToolPath.h"

#include <QtTest>

class TestToolPath : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void toolDirIsBesideTheProgram_data()
    {
        QTest::addColumn<QString>("appDir");
        QTest::addColumn<QString>("expected");
        QTest::addRow("installed") << "/usr/bin" << "/usr/libexec/quillmere";
        QTest::addRow("build tree") << "/work/build/bin" << "/work/build/libexec/quillmere";
        // Cutting at the last slash alone would leave "/opt/q/bin" and give
        // "/opt/q/bin/libexec/quillmere".
        QTest::addRow("trailing slash") << "/opt/q/bin/" << "/opt/q/libexec/quillmere";
    }
    void toolDirIsBesideTheProgram()
    {
        QFETCH(QString, appDir);
        QFETCH(QString, expected);
        QCOMPARE(ToolPath::toolDir(appDir), expected);
    }

    void prependsOnceAndKeepsTheRest()
    {
        const QByteArray saved = qgetenv("PATH");
        // The directory starts in the middle, so three entries must stay three, with /usr/bin
        // still ahead of /bin.
        qputenv("PATH", "/usr/bin:/opt/q/libexec/quillmere:/bin");
        QCOMPARE(ToolPath::prependToPath(QStringLiteral("/opt/q/bin")), QStringLiteral("/opt/q/libexec/quillmere"));
        QCOMPARE(qgetenv("PATH"), QByteArray("/opt/q/libexec/quillmere:/usr/bin:/bin"));
        // Already in front now: a second call must change nothing.
        ToolPath::prependToPath(QStringLiteral("/opt/q/bin"));
        QCOMPARE(qgetenv("PATH"), QByteArray("/opt/q/libexec/quillmere:/usr/bin:/bin"));
        qputenv("PATH", saved);
    }
};

QTEST_GUILESS_MAIN(TestToolPath)
#include "tst_toolpath.moc"
