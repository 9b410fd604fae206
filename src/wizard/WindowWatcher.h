#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWindow;

// Ends the application when the user closes its last visible titled window,
// with a one-second backstop for a close that leaves no visible window at
// all, and writes every decision to the diagnostic log. Qt's own
// quit-on-last-window rule is switched off so this one is the only rule.
class WindowWatcher : public QObject {
    Q_OBJECT

public:
    using QuitAction = std::function<void()>;

    // Logs the launch line and, when a GUI application exists, starts
    // watching its windows.
    explicit WindowWatcher(QObject *parent = nullptr);

    // "QWindow#0 “Quillmere” visible=true"; "?" for no window.
    [[nodiscard]] static QString describe(const QWindow *window);

    [[nodiscard]] bool terminating() const { return m_terminating; }

    // Defaults to QCoreApplication::quit(); tests count calls instead.
    void setQuitAction(QuitAction action) { m_quit = std::move(action); }
    // One second in production.
    void setBackstopDelay(int ms) { m_backstopMs = ms; }

    // What a window's close event and an activation trigger; reachable so a
    // close without a window can be exercised too.
    void windowWillClose(QWindow *window);
    void windowBecameActive(QWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void backstop();
    void requestQuit();

    bool m_terminating = false;
    int m_backstopMs = 1000;
    QuitAction m_quit;
};
