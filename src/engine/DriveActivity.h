#pragma once

#include <QObject>
#include <QProcess>
#include <QTimer>

// Keeps one `diskutil activity` running and says when a disk came or went.
// A tool that dies is started again, a little later each time it dies at
// once; the process ends with this object.
class DriveActivity : public QObject {
    Q_OBJECT

public:
    explicit DriveActivity(QObject *parent = nullptr);
    ~DriveActivity() override;

    void start();
    void stop();
    [[nodiscard]] bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    [[nodiscard]] qint64 processId() const { return m_process.processId(); }

Q_SIGNALS:
    // A disk appeared or disappeared after the tool listed what was there.
    void disksChanged();
    // The tool is listening (again); what happened before may have been missed.
    void listening();

private:
    void readLines();
    void ended();

    QProcess m_process;
    QTimer m_restart;
    QByteArray m_pending;
    bool m_idle = false;
    bool m_stopping = false;
    int m_quickDeaths = 0;
};
