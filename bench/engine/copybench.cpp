// Runs one whole job with the real engine and prints how long its copy phase
// took (from the "Copying" line to "Copy done") and the process's peak
// resident memory. Arguments: SRC LABEL TIME_SCALE DISK...

#include "CopyEngine.h"
#include "ToolPath.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <sys/resource.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ToolPath::prependToPath(QCoreApplication::applicationDirPath());
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: quillmere-copybench SRC LABEL TIME_SCALE DISK...\n");
        return 2;
    }

    CopyEngine engine;
    engine.setTimeScale(args[3].toDouble());
    QElapsedTimer clock;
    qint64 copyStartNs = -1;
    qint64 copyEndNs = -1;
    QObject::connect(&engine, &CopyEngine::logLineAppended, &app, [&](const QString &line) {
        // The line is stamped when it reaches the main thread, which is idle
        // during the copy, so the delay is a few microseconds at most.
        if (line.startsWith(QStringLiteral("Copying ")))
            copyStartNs = clock.nsecsElapsed();
        else if (line.startsWith(QStringLiteral("🏁")))
            copyEndNs = clock.nsecsElapsed();
        if (line.startsWith(QStringLiteral("❌")))
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    });
    int rc = 1;
    engine.setOnFinished([&](const JobOutcome &outcome) {
        rc = outcome.kind() == JobOutcome::Success ? 0 : 1;
        QCoreApplication::quit();
    });
    clock.start();
    engine.start(args[1], args[2], args.mid(4), TargetFilesystem::exFAT);
    QCoreApplication::exec();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("copy_seconds=%.3f peak_rss_mib=%.1f outcome=%s\n",
                copyStartNs >= 0 && copyEndNs >= 0 ? double(copyEndNs - copyStartNs) / 1e9 : -1.0,
                double(usage.ru_maxrss) / 1024.0, rc == 0 ? "success" : "failure");
    return rc;
}
