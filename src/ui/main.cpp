// quillmere: the wizard window. Owns the one copy engine and the one wizard
// model for the life of the process and hands both to QML.

#include "AppModels.h"
#include "CommandLine.h"
#include "CopyEngine.h"
#include "Fonts.h"
#include "Shell.h"
#include "ToolPath.h"
#include "WizardState.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

namespace {
// With the quit guard's wait for a job, quitting stays within five seconds.
constexpr int kBackgroundStopMs = 1500;
} // namespace

int main(int argc, char *argv[])
{
    // Before the application object, which needs a display.
    if (const auto status = CommandLine::answerWithoutWindow(argc, argv))
        return *status;

    // A widget application: the folder chooser and the save dialog are Qt's
    // file dialogs, which become the desktop's own where its theme offers them.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    QApplication::setOrganizationName(QStringLiteral("Quillmere"));
    QApplication::setDesktopFileName(QStringLiteral("quillmere"));

    // Every "diskutil" command line must reach ours, before anything runs one.
    ToolPath::prependToPath(QCoreApplication::applicationDirPath());

    Fonts::load();
    // Our own drawing everywhere; no desktop style to turn anything light.
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    const auto engine = std::make_unique<CopyEngine>();
    const auto model = std::make_unique<WizardState>();
    AppModels::install(engine.get(), model.get());
    model->followDrives(engine.get());

    int status = 0;
    {
        QQmlApplicationEngine qml;
        QObject::connect(
            &qml, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
            Qt::QueuedConnection);
        // The module lives in the resources at :/Quillmere; Qt 6.4 does not
        // look there for imports by itself.
        qml.addImportPath(QStringLiteral("qrc:/"));
        qml.load(QUrl(QStringLiteral("qrc:/Quillmere/Main.qml")));
        if (qml.rootObjects().isEmpty())
            return 1;
        status = QApplication::exec();
    } // every window is gone here

    // Measurements, scans and retried ejects are told to stop (their disk-tool
    // commands end at once); a job still running gets the same.
    const QDeadlineTimer deadline(kBackgroundStopMs);
    const bool backgroundDone = model->shutdown(int(deadline.remainingTime()));
    const bool jobDone = engine->cancelAndWait(int(deadline.remainingTime()));
    if (!backgroundDone || !jobDone) {
        // The destructors would wait for them: leave without running any,
        // and without a tool of ours going on after us.
        DiskService::endAllCommands();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
