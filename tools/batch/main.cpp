// quillmere-batch: runs one batch with the real engine, without a window.
// Unattended stations, the benchmarks and the end-to-end tests drive it.
// Here it only chooses: the options say which runner takes the run.

#include "BatchRun.h"
#include "Console.h"
#include "Options.h"
#include "StationRun.h"
#include "ToolPath.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmere-batch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    ToolPath::prependToPath(QCoreApplication::applicationDirPath());

    const ParsedOptions parsed = parseOptions(QCoreApplication::arguments());
    for (const QString &note : parsed.notes)
        Console::printLine(note);
    if (!parsed.error.isEmpty())
        return Console::badArguments(parsed.error);
    const Options &options = parsed.options;
    switch (options.mode) {
    case Options::Mode::Help:
        Console::printLine(helpText(), false);
        return Console::ExitSuccess;
    case Options::Mode::Version:
        Console::printLine(QStringLiteral("quillmere-batch ") + QCoreApplication::applicationVersion());
        return Console::ExitSuccess;
    case Options::Mode::List:
        return listDrives();
    case Options::Mode::Station:
        return runStation(options);
    case Options::Mode::Batch:
        break;
    }
    return runBatch(options);
}
