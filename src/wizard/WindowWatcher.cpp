/*
 * Watches close events through an application-wide filter and decides for each whether the
 * application should end. A close leads to windowWillClose(), which either asks to quit at once or
 * leaves the decision to the delayed backstop(). Both paths share m_terminating, so the quit
 * action runs at most once. The filter observes and lets events continue; it does not block a
 * close.
 */
#include "WindowWatcher.h"

#include "DiagLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

WindowWatcher::WindowWatcher(QObject *parent)
    : QObject(parent)
    , m_quit([] { QCoreApplication::quit(); })
{
    DiagLog::write(QStringLiteral("app launched, watcher armed"));

    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // A filter on the application sees every window's close event before the
    // window acts on it, which is the "about to close" moment we need.
    app->installEventFilter(this);
    connect(app, &QGuiApplication::focusWindowChanged, this, &WindowWatcher::windowBecameActive);
}

QString WindowWatcher::describe(const QWindow *window)
{
    if (!window)
        return QStringLiteral("?");
    // Asking winId() of a window that has no platform window yet would create one.
    const WId id = window->handle() ? window->winId() : 0;
    const QString title = window->title().isEmpty() ? QStringLiteral("(untitled)") : window->title();
    return QString::fromLatin1(window->metaObject()->className()) + QLatin1Char('#') + QString::number(quint64(id))
        + QStringLiteral(" \u201C") + title + QStringLiteral("\u201D visible=")
        + (window->isVisible() ? QStringLiteral("true") : QStringLiteral("false"));
}

bool WindowWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && watched->isWindowType()) {
        auto *window = static_cast<QWindow *>(watched);
        if (window->isTopLevel())
            windowWillClose(window);
    }
    return QObject::eventFilter(watched, event);
}

void WindowWatcher::windowWillClose(QWindow *window)
{
    const QString d = describe(window);

    // The closing window is still visible while its close event is handled, so it has to be left
    // out of the count by hand.
    qsizetype othersTitled = 0;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (w != window && w->isVisible() && !w->title().isEmpty())
            ++othersTitled;
    }

    if (window && !window->title().isEmpty() && othersTitled == 0) {
        if (m_terminating) {
            DiagLog::write(QStringLiteral("willClose ") + d + QStringLiteral(" during teardown \u2014 already terminating"));
        } else {
            // Set before requestQuit(), because quitting may close further windows, and those
            // closes must only be logged.
            m_terminating = true;
            DiagLog::write(QStringLiteral("willClose ") + d + QStringLiteral(" is last titled window \u2192 TERMINATING"));
            requestQuit();
        }
    } else {
        DiagLog::write(QStringLiteral("willClose ") + d + QStringLiteral(" ignored (untitled or ")
                       + QString::number(othersTitled) + QStringLiteral(" other titled window(s) open)"));
    }

    // Armed for ignored closes too, and for a null window. The delay gives the window time to
    // disappear, so that backstop() sees what is really left on screen.
    QTimer::singleShot(m_backstopMs, this, &WindowWatcher::backstop);
}

void WindowWatcher::windowBecameActive(QWindow *window)
{
    // Qt also reports focus leaving every window (no window); nothing became active then.
    if (!window)
        return;
    DiagLog::write(QStringLiteral("didBecomeKey ") + describe(window) + QStringLiteral(" (total windows=")
                   + QString::number(QGuiApplication::topLevelWindows().size()) + QLatin1Char(')'));
}

void WindowWatcher::backstop()
{
    // Several timers may be pending after several closes; once one path has asked to quit, the
    // rest end here.
    if (m_terminating)
        return;
    // Untitled windows count here as well, unlike in windowWillClose(): any visible window keeps
    // the application alive.
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (w->isVisible())
            return;
    }
    m_terminating = true;
    DiagLog::write(QStringLiteral("backstop: no visible windows left \u2192 TERMINATING"));
    requestQuit();
}

void WindowWatcher::requestQuit()
{
    if (m_quit)
        m_quit();
}
