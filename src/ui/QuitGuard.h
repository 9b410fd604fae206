#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include <QWindow>

class CopyEngine;

// Stands between the user closing the last titled window and the window
// watcher ending the application: while a job runs, that close is held back
// and confirmationNeeded() asks the user first. Once confirmed, the job takes
// the engine's shutdown path (whatever phase it is in), the application waits
// at most `quitTimeoutMs` for it to stop, then closes every window and quits.
//
// Its event filter is installed after the watcher's, so it runs first and a
// held-back close never reaches the watcher.
class QuitGuard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(CopyEngine *engine READ engine WRITE setEngine NOTIFY engineChanged)
    Q_PROPERTY(bool quitting READ quitting NOTIFY quittingChanged)
    Q_PROPERTY(int quitTimeoutMs READ quitTimeoutMs WRITE setQuitTimeoutMs NOTIFY quitTimeoutMsChanged)

public:
    explicit QuitGuard(QObject *parent = nullptr);

    [[nodiscard]] CopyEngine *engine() const { return m_engine; }
    void setEngine(CopyEngine *engine);
    [[nodiscard]] bool quitting() const { return m_quitting; }
    [[nodiscard]] int quitTimeoutMs() const { return m_quitTimeoutMs; }
    void setQuitTimeoutMs(int ms);

    // The user agreed: cancel the job, wait for it (bounded), then quit.
    Q_INVOKABLE void confirmQuit();

    // Defaults to QCoreApplication::quit(); tests count calls instead.
    void setQuitAction(std::function<void()> action) { m_quit = std::move(action); }

Q_SIGNALS:
    void engineChanged();
    void quittingChanged();
    void quitTimeoutMsChanged();
    // A close was held back; the window it was meant for.
    void confirmationNeeded(QWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void finishQuit();

    QPointer<CopyEngine> m_engine;
    bool m_quitting = false;
    bool m_finished = false;
    bool m_wasFinishing = false;
    // What is left of five seconds goes to ending background work in main().
    int m_quitTimeoutMs = 3500;
    std::function<void()> m_quit;
};
