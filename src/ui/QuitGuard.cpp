#include "QuitGuard.h"

#include "CopyEngine.h"
#include "DiagLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

QuitGuard::QuitGuard(QObject *parent)
    : QObject(parent)
    , m_quit([] { QCoreApplication::quit(); })
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

void QuitGuard::setEngine(CopyEngine *engine)
{
    if (m_engine == engine)
        return;
    m_engine = engine;
    Q_EMIT engineChanged();
}

void QuitGuard::setQuitTimeoutMs(int ms)
{
    if (m_quitTimeoutMs == ms)
        return;
    m_quitTimeoutMs = ms;
    Q_EMIT quitTimeoutMsChanged();
}

bool QuitGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Close || !watched->isWindowType() || m_quitting)
        return QObject::eventFilter(watched, event);
    auto *window = static_cast<QWindow *>(watched);
    if (!window->isTopLevel() || window->title().isEmpty() || !m_engine || !m_engine->isRunning())
        return QObject::eventFilter(watched, event);

    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows) {
        if (w != window && w->isVisible() && !w->title().isEmpty())
            return QObject::eventFilter(watched, event); // not the last one: nothing ends
    }
    event->ignore();
    // Asked after the close has been refused, not from inside it.
    QMetaObject::invokeMethod(
        this, [this, w = QPointer<QWindow>(window)] { Q_EMIT confirmationNeeded(w); }, Qt::QueuedConnection);
    return true;
}

void QuitGuard::confirmQuit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    Q_EMIT quittingChanged();

    if (!m_engine || !m_engine->isRunning()) {
        finishQuit();
        return;
    }
    connect(m_engine, &CopyEngine::isRunningChanged, this, [this] {
        if (m_engine && !m_engine->isRunning())
            finishQuit();
    });
    QTimer::singleShot(m_quitTimeoutMs, this, &QuitGuard::finishQuit);
    m_wasFinishing = m_engine->finishing();
    m_engine->shutdown();
}

void QuitGuard::finishQuit()
{
    if (m_finished)
        return;
    m_finished = true;
    // Sticks pulled after a quit during the flush or the eject: the log must
    // say which of them were safe.
    if (m_engine && m_wasFinishing) {
        const QStringList safe = m_engine->safeNodes();
        QStringList unsafe;
        for (const QString &node : m_engine->jobNodes()) {
            if (!safe.contains(node))
                unsafe << QStringLiteral("/dev/") + node;
        }
        QStringList safeNames;
        for (const QString &node : safe)
            safeNames << QStringLiteral("/dev/") + node;
        DiagLog::write(QStringLiteral("quit during the flush and eject; safe to remove: %1; not safe: %2")
                           .arg(safeNames.isEmpty() ? QStringLiteral("none") : safeNames.join(QStringLiteral(", ")),
                                unsafe.isEmpty() ? QStringLiteral("none") : unsafe.join(QStringLiteral(", "))));
    }
    // Closing each window lets the watcher see the last titled one go; quit()
    // alone would leave the others on screen until the process ends.
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows) {
        if (w->isVisible())
            w->close();
    }
    if (m_quit)
        m_quit();
}
