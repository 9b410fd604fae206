#include "Station.h"

#include "CopyEngine.h"
#include "DriveActivity.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// A stick is taken once it has been listed, with one identity, for this long:
// the system probes and mounts what it holds in its first moments.
constexpr double kSettleSeconds = 2.0;
// Besides the disk tool's lines, a look now and then: nothing missed stays missed.
constexpr double kPollSeconds = 5.0;

QString sizeText(qint64 bytes) { return DiskService::formatFixed(double(bytes) / 1e9, 1) + QStringLiteral(" GB"); }

} // namespace

std::optional<QString> StationRules::refusal(const USBDrive &drive) const
{
    if (!drive.eligible)
        return drive.excludeReason.value_or(QStringLiteral("it is not an external drive"));
    if (drive.sizeBytes <= 0)
        return QStringLiteral("it reports no size");
    if (drive.sizeBytes < minBytes)
        return QStringLiteral("it is smaller than the %1 the station takes").arg(sizeText(minBytes));
    if (drive.sizeBytes > maxBytes)
        return QStringLiteral("it is larger than the %1 the station takes").arg(sizeText(maxBytes));
    if (!portPatterns.isEmpty()) {
        if (drive.port.isEmpty())
            return QStringLiteral("its USB port is unknown, and the station takes only ports %1")
                .arg(portPatterns.join(QStringLiteral(", ")));
        const bool matches = std::any_of(portPatterns.cbegin(), portPatterns.cend(), [&](const QString &pattern) {
            return QRegularExpression::fromWildcard(pattern, Qt::CaseSensitive).match(drive.port).hasMatch();
        });
        if (!matches)
            return QStringLiteral("it sits in port %1, and the station takes only ports %2")
                .arg(drive.port, portPatterns.join(QStringLiteral(", ")));
    }
    return std::nullopt;
}

QStringList StationRules::describe() const
{
    QStringList lines;
    lines << QStringLiteral("  • sizes from %1 to %2 (%3 to %4 bytes)")
                 .arg(sizeText(minBytes), sizeText(maxBytes))
                 .arg(minBytes)
                 .arg(maxBytes);
    lines << (portPatterns.isEmpty() ? QStringLiteral("  • any USB port")
                                     : QStringLiteral("  • USB ports %1 only").arg(portPatterns.join(QStringLiteral(", "))));
    lines << (includePresent ? QStringLiteral("  • sticks attached now are taken too")
                             : QStringLiteral("  • sticks attached now are left alone; only sticks plugged in from now on are taken"));
    return lines;
}

Station::Station(QString source, QString label, TargetFilesystem filesystem, StationRules rules, QObject *parent)
    : QObject(parent)
    , m_source(std::move(source))
    , m_label(std::move(label))
    , m_fs(filesystem)
    , m_rules(std::move(rules))
{
    m_clock.start();
    m_scanTimer.setSingleShot(true);
    connect(&m_scanTimer, &QTimer::timeout, this, &Station::runScan);
    connect(&m_poll, &QTimer::timeout, this, [this] { scanSoon(); });
    // Scans block on the disk tool; one at a time, off the event loop.
    m_scanPool.setMaxThreadCount(1);
}

Station::~Station()
{
    for (CopyEngine *engine : std::as_const(m_lanes))
        engine->shutdown();
    m_scanPool.waitForDone();
}

QString Station::key(const USBDrive &drive)
{
    // A tool that gives no identity leaves name and size.
    return drive.identity.isEmpty() ? drive.node + QLatin1Char('/') + QString::number(drive.sizeBytes) : drive.identity;
}

QString Station::name(const USBDrive &drive)
{
    QString text = drive.node;
    text += QStringLiteral(" · port ") + (drive.port.isEmpty() ? QStringLiteral("?") : drive.port);
    text += QStringLiteral(" · serial ") + (drive.serial.isEmpty() ? QStringLiteral("?") : drive.serial);
    const QString media = drive.media.isEmpty() ? drive.display : drive.media;
    return text + QStringLiteral(" (") + media + QStringLiteral(", ") + sizeText(drive.sizeBytes) + QLatin1Char(')');
}

std::optional<QString> Station::begin()
{
    if (const auto problem = DiskService::labelProblem(m_label, m_fs))
        return *problem;
    const DiskService::FileIndex index = DiskService::indexFiles(m_source);
    if (index.files.isEmpty())
        return QStringLiteral("no visible files in %1").arg(m_source);
    if (const auto problem = DiskService::payloadProblem(index, m_fs))
        return *problem;
    if (index.bytes > m_rules.maxBytes)
        return QStringLiteral("the payload (%1) is larger than the largest stick the station takes")
            .arg(DiskService::formatBytes(index.bytes));
    m_report.source = m_source;
    m_report.payloadBytes = index.bytes;
    m_report.payloadFiles = index.files.size();
    m_report.started = QDateTime::currentDateTime();
    Q_EMIT line(QStringLiteral("Payload: %1 across %2 files (measured again before every stick).")
                    .arg(DiskService::formatBytes(index.bytes))
                    .arg(index.files.size()));

    const DiskService::DriveScan scan = DiskService::listDrives(true);
    if (!scan.problem.isEmpty())
        return scan.problem;
    const qint64 now = m_clock.elapsed();
    for (const USBDrive &drive : scan.drives) {
        const bool leaveIt = !m_rules.includePresent;
        m_seen.insert(key(drive), Seen{drive, now - qint64(kSettleSeconds * 1000 * m_timeScale), leaveIt});
        if (leaveIt)
            Q_EMIT line(QStringLiteral("· %1: attached before the station started — left alone.").arg(name(drive)));
    }
    saveReport();

    m_activity = new DriveActivity(this);
    connect(m_activity, &DriveActivity::disksChanged, this, [this] { scanSoon(); });
    connect(m_activity, &DriveActivity::listening, this, [this] { scanSoon(); });
    m_activity->start();
    m_poll.start(std::max(200, int(kPollSeconds * 1000 * m_timeScale)));
    return std::nullopt;
}

void Station::open()
{
    if (m_state != State::Watching)
        return;
    m_open = true;
    Q_EMIT line(QStringLiteral("Waiting for sticks… (Ctrl-C stops taking new ones)"));
    scanSoon();
}

void Station::stop()
{
    if (m_state != State::Watching)
        return;
    m_state = State::Stopping;
    m_poll.stop();
    m_scanTimer.stop();
    if (m_activity)
        m_activity->stop();
    if (!m_lanes.isEmpty())
        Q_EMIT line(QStringLiteral("🛑 Taking no more sticks; %1 stick(s) being prepared finish first (stop again to cancel them).")
                        .arg(m_lanes.size()));
    finishIfIdle();
}

void Station::cancel()
{
    if (m_state == State::Watching)
        stop();
    if (m_state != State::Stopping)
        return;
    m_state = State::Cancelling;
    if (!m_lanes.isEmpty())
        Q_EMIT line(QStringLiteral("🛑 Cancelling the %1 stick(s) being prepared…").arg(m_lanes.size()));
    for (CopyEngine *engine : std::as_const(m_lanes))
        engine->cancel();
    finishIfIdle();
}

void Station::shutdown()
{
    cancel();
    for (CopyEngine *engine : std::as_const(m_lanes))
        engine->shutdown();
}

void Station::scanSoon(int delayMs)
{
    if (m_state != State::Watching)
        return;
    if (!m_scanTimer.isActive() || m_scanTimer.remainingTime() > delayMs)
        m_scanTimer.start(delayMs);
}

void Station::runScan()
{
    if (m_state != State::Watching)
        return;
    if (m_scanning) {
        m_scanAgain = true;
        return;
    }
    m_scanning = true;
    QPointer<Station> self(this);
    m_scanPool.start([self] {
        DiskService::DriveScan scan = DiskService::listDrives(true);
        QMetaObject::invokeMethod(
            self.data(),
            [self, scan = std::move(scan)] {
                if (self)
                    self->onScan(scan);
            },
            Qt::QueuedConnection);
    });
}

void Station::onScan(const DiskService::DriveScan &scan)
{
    m_scanning = false;
    if (m_state != State::Watching)
        return;
    if (!scan.problem.isEmpty())
        Q_EMIT line(QStringLiteral("⚠️ The drives could not be listed: %1").arg(scan.problem));

    const qint64 now = m_clock.elapsed();
    const qint64 settleMs = qint64(kSettleSeconds * 1000 * m_timeScale);
    QSet<QString> listed;
    int nextDue = -1;
    for (const USBDrive &drive : scan.drives) {
        const QString id = key(drive);
        listed.insert(id);
        auto it = m_seen.find(id);
        if (it == m_seen.end()) {
            it = m_seen.insert(id, Seen{drive, now, false});
            Q_EMIT line(QStringLiteral("＋ %1 arrived.").arg(name(drive)));
        }
        Seen &seen = *it;
        if (seen.handled)
            continue;
        seen.drive = drive;
        const qint64 waited = now - seen.firstSeenMs;
        if (waited < settleMs || !m_open) {
            if (m_open) {
                const int due = int(settleMs - waited);
                nextDue = nextDue < 0 ? due : std::min(nextDue, due);
            }
            continue;
        }
        seen.handled = true;
        if (const auto why = m_rules.refusal(drive))
            leaveAlone(drive, *why);
        else
            take(drive);
    }
    // A stick gone before it settled is forgotten; one back again has a new identity.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (!it->handled && !listed.contains(it.key()))
            it = m_seen.erase(it);
        else
            ++it;
    }
    if (m_scanAgain) {
        m_scanAgain = false;
        scanSoon();
    } else if (nextDue >= 0) {
        scanSoon(nextDue + 50);
    }
}

void Station::leaveAlone(const USBDrive &drive, const QString &why)
{
    Q_EMIT line(QStringLiteral("⏭ %1: left alone — %2.").arg(name(drive), why));
    DriveReport row = DriveReport::of(drive, m_label, m_fs);
    row.outcome = QStringLiteral("untouched");
    row.detail = why;
    m_report.drives.append(row);
    saveReport();
}

void Station::take(const USBDrive &drive)
{
    Q_EMIT line(QStringLiteral("▶ %1: preparing it as %2 '%3'.").arg(name(drive), m_fs.displayName(), m_label));
    auto *engine = new CopyEngine(this);
    engine->setReadBack(m_readBack);
    engine->setTimeScale(m_timeScale);
    const QString prefix = QStringLiteral("  [") + drive.node
                           + (drive.port.isEmpty() ? QString() : QStringLiteral(" @ ") + drive.port) + QStringLiteral("] ");
    connect(engine, &CopyEngine::logLineAppended, this, [this, prefix](const QString &text) {
        QString indented = text;
        indented.replace(QLatin1Char('\n'), QLatin1Char('\n') + prefix);
        Q_EMIT line(prefix + indented);
    });
    // The handler runs inside the engine's own call: leave it before deleting it.
    engine->setOnFinished([this, engine, drive](const JobOutcome &) {
        QMetaObject::invokeMethod(this, [this, engine, drive] { laneDone(engine, drive); }, Qt::QueuedConnection);
    });
    m_lanes.append(engine);
    engine->startPicked(m_source, m_label, {drive}, m_fs);
}

void Station::laneDone(CopyEngine *engine, const USBDrive &drive)
{
    m_lanes.removeOne(engine);
    DriveReport row;
    if (!engine->lastReport().drives.isEmpty())
        row = engine->lastReport().drives.constFirst();
    row.node = drive.node; // as listed when taken, whatever the job saw later
    if (row.port.isEmpty())
        row.port = drive.port;
    if (row.serial.isEmpty())
        row.serial = drive.serial;
    engine->deleteLater();
    m_report.drives.append(row);
    // What was copied is what was measured for this stick: the report's payload follows the source.
    m_report.payloadBytes = engine->lastReport().payloadBytes ? engine->lastReport().payloadBytes : m_report.payloadBytes;
    m_report.payloadFiles = engine->lastReport().payloadFiles ? engine->lastReport().payloadFiles : m_report.payloadFiles;
    saveReport();

    const QString who = name(drive);
    // The reason goes inside a sentence of ours.
    QString why = row.detail;
    while (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    if (row.outcome == u"safe") {
        Q_EMIT line(QStringLiteral("✅ %1: %2, ejected — safe to remove.")
                        .arg(who, row.readBack == u"verified" ? QStringLiteral("read back and verified")
                                                             : QStringLiteral("copied, not read back")));
    } else if (row.outcome == u"untouched") {
        Q_EMIT line(QStringLiteral("⛔ %1: refused — %2. Nothing was erased.").arg(who, why));
    } else if (row.outcome == u"readBackFailed") {
        Q_EMIT line(QStringLiteral("❌ %1: FAILED read-back (%2) — ejected, but do not hand it out.").arg(who, why));
    } else if (row.outcome == u"attached") {
        Q_EMIT line(QStringLiteral("⚠️ %1: copied and read back, but it would not eject — not safe to remove yet.").arg(who));
    } else {
        Q_EMIT line(QStringLiteral("❌ %1: failed — %2. Not safe to hand out.").arg(who, why));
    }
    finishIfIdle();
}

void Station::saveReport()
{
    if (m_reportPath.isEmpty())
        return;
    m_report.ended = QDateTime::currentDateTime();
    const int code = exitCode();
    m_report.outcome = code == 0   ? QStringLiteral("success")
                       : code == 4 ? QStringLiteral("readBackFailed")
                       : code == 3 ? QStringLiteral("ejectIncomplete")
                                   : QStringLiteral("failure");
    if (const auto why = m_report.save(m_reportPath))
        Q_EMIT line(QStringLiteral("⚠️ The report could not be written to %1: %2").arg(m_reportPath, *why));
}

void Station::finishIfIdle()
{
    if (m_state == State::Watching || m_state == State::Done || !m_lanes.isEmpty())
        return;
    m_state = State::Done;
    m_scanPool.waitForDone();
    int safe = 0, failed = 0, refused = 0;
    for (const DriveReport &row : std::as_const(m_report.drives)) {
        if (row.outcome == u"safe")
            ++safe;
        else if (row.outcome == u"untouched")
            ++refused;
        else
            ++failed;
    }
    saveReport();
    Q_EMIT line(QStringLiteral("Station stopped: %1 stick(s) prepared and safe to remove, %2 not safe, %3 left alone or refused.")
                    .arg(safe)
                    .arg(failed)
                    .arg(refused));
    Q_EMIT finished();
}

int Station::exitCode() const
{
    int code = 0;
    for (const DriveReport &row : m_report.drives) {
        if (row.outcome == u"readBackFailed")
            code = 4;
        else if (row.outcome == u"attached" && code != 4)
            code = 3;
        else if (row.outcome == u"failed" && code == 0)
            code = 1;
    }
    return code;
}
