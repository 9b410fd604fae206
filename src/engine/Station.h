#pragma once

#include "BatchReport.h"
#include "DiskService.h"
#include "Types.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <optional>

class CopyEngine;
class DriveActivity;

// Which arriving sticks a station takes.
struct StationRules {
    qint64 minBytes = 0;
    qint64 maxBytes = 0;
    QStringList portPatterns; // wildcards on the port path ("2-1.*"); none: any port
    bool includePresent = false;

    // Why a stick is left alone by these rules; nothing when it is taken.
    [[nodiscard]] std::optional<QString> refusal(const USBDrive &drive) const;
    // The rules as lines for people, printed before the first stick is taken.
    [[nodiscard]] QStringList describe() const;
};

// Prepares every external USB stick that arrives while it runs and matches
// its rules, each on a job of its own as soon as it has settled, several at
// once. A stick is known by its identity: one present at start, or one
// already seen, is never taken (again) until it is plugged in anew.
class Station : public QObject {
    Q_OBJECT

public:
    enum class State { Watching, Stopping, Cancelling, Done };

    Station(QString source, QString label, TargetFilesystem filesystem, StationRules rules, QObject *parent = nullptr);
    ~Station() override;

    void setReadBack(bool on) { m_readBack = on; }
    void setTimeScale(double scale) { m_timeScale = scale; }
    // The report is written again, whole, after every stick.
    void setReportPath(const QString &path) { m_reportPath = path; }

    // Measures and checks the source and notes the sticks attached now.
    // The reason when the station cannot run.
    std::optional<QString> begin();
    // From now on sticks that have settled are taken.
    void open();
    // First stop: no new sticks; running jobs finish their stick.
    void stop();
    // Second stop: running jobs are cancelled.
    void cancel();
    // Last resort when quitting: every running command ends at once.
    void shutdown();

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] int runningLanes() const { return int(m_lanes.size()); }
    [[nodiscard]] const BatchReport &report() const { return m_report; }
    // 0 every stick taken is safe (or none was taken), 4 one failed its
    // read-back, 3 one stayed attached, 1 one failed.
    [[nodiscard]] int exitCode() const;

Q_SIGNALS:
    void line(const QString &text);
    // Once stopped and no job runs any more.
    void finished();

private:
    struct Seen {
        USBDrive drive;
        qint64 firstSeenMs = 0;
        bool handled = false; // taken, left alone, or present at start
    };

    void scanSoon(int delayMs = 0);
    void runScan();
    void onScan(const DiskService::DriveScan &scan);
    void take(const USBDrive &drive);
    void laneDone(CopyEngine *engine, const USBDrive &drive);
    void leaveAlone(const USBDrive &drive, const QString &why);
    void saveReport();
    void finishIfIdle();
    [[nodiscard]] static QString key(const USBDrive &drive);
    [[nodiscard]] static QString name(const USBDrive &drive);

    QString m_source;
    QString m_label;
    TargetFilesystem m_fs;
    StationRules m_rules;
    bool m_readBack = true;
    double m_timeScale = 1.0;
    QString m_reportPath;

    State m_state = State::Watching;
    bool m_open = false;
    QHash<QString, Seen> m_seen; // by identity
    QList<CopyEngine *> m_lanes;
    BatchReport m_report;

    DriveActivity *m_activity = nullptr;
    QTimer m_scanTimer;
    QTimer m_poll;
    QThreadPool m_scanPool;
    bool m_scanning = false;
    bool m_scanAgain = false;
    QElapsedTimer m_clock;
};
