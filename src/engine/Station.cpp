/*
 * Runs an unattended loop that prepares each suitable stick plugged in, several at once. Disk
 * events and a poll timer ask for a listing, which runs on a one-thread pool and comes back to the
 * event loop as onScan(); there a stick goes from settling to queued, or is left alone.
 * startQueued() gives a queued stick its own engine when a slot is free and no other job holds the
 * same stick, name or port. jobDone() and judge() then record the result, tell the operator and
 * start the next. begin() must succeed before open(), and stopping goes through Stopping, perhaps
 * Cancelling, to Done once no job is left.
 */
#include "Station.h"

#include "CopyEngine.h"
#include "DriveActivity.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

// A stick is taken once it has been listed, with one identity, for this long:
// the system probes and mounts what it holds in its first moments.
constexpr double kSettleSeconds = 2.0;
// Besides the disk tool's lines, a look now and then: nothing missed stays missed.
constexpr double kPollSeconds = 5.0;


// A reason goes inside a sentence of ours: one line, no closing full stop.
QString reason(const QString &text)
{
    // "Timed out..." becomes "Timed out"; a text of nothing but full stops ends up empty and gets
    // the stock phrase.
    QString why = BatchReport::oneLine(text);
    while (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    return why.isEmpty() ? QStringLiteral("no reason given") : why;
}

} // namespace

// The first rule that fails gives the reason, so the order decides what the operator reads. Both
// size limits are inclusive: a stick of exactly minBytes or maxBytes is taken.
std::optional<QString> StationRules::refusal(const USBDrive &drive) const
{
    if (!drive.eligible)
        return drive.excludeReason.value_or(QStringLiteral("it is not an external drive"));
    // Tested before the limits, so a stick of unknown size is refused for that and not called too
    // small, and a minimum of zero does not let it in.
    if (drive.sizeBytes <= 0)
        return QStringLiteral("it reports no size");
    if (drive.sizeBytes < minBytes)
        return QStringLiteral("it is smaller than the %1 the station takes").arg(DiskService::driveSize(minBytes));
    if (drive.sizeBytes > maxBytes)
        return QStringLiteral("it is larger than the %1 the station takes").arg(DiskService::driveSize(maxBytes));
    // With no patterns the port is not looked at, so a stick whose port is unknown passes; with
    // patterns it is refused, because it cannot be shown to match.
    if (!portPatterns.isEmpty()) {
        if (drive.port.isEmpty())
            return QStringLiteral("its USB port is unknown, and the station takes only ports %1")
                .arg(portPatterns.join(QStringLiteral(", ")));
        const bool matches = std::any_of(portPatterns.cbegin(), portPatterns.cend(), [&](const QString &pattern) {
            // The wildcard has to cover the whole port name: the pattern 1-2 matches port 1-2 but
            // not 1-2.3, while 1-2* matches both.
            return QRegularExpression::fromWildcard(pattern, Qt::CaseSensitive).match(drive.port).hasMatch();
        });
        if (!matches)
            return QStringLiteral("it sits in port %1, and the station takes only ports %2")
                .arg(drive.port, portPatterns.join(QStringLiteral(", ")));
    }
    return std::nullopt;
}

QStringList StationRules::describe(bool atEnter) const
{
    QStringList lines;
    lines << QStringLiteral("  • sizes from %1 to %2 (%3 to %4 bytes)")
                 .arg(DiskService::driveSize(minBytes), DiskService::driveSize(maxBytes))
                 .arg(minBytes)
                 .arg(maxBytes);
    lines << (portPatterns.isEmpty() ? QStringLiteral("  • any USB port")
                                     : QStringLiteral("  • USB ports %1 only").arg(portPatterns.join(QStringLiteral(", "))));
    const QString moment = atEnter ? QStringLiteral("when you press Enter") : QStringLiteral("now");
    lines << (includePresent ? QStringLiteral("  • sticks attached %1 are taken too").arg(moment)
                             : QStringLiteral("  • sticks attached %1 are left alone; only sticks plugged in after that are taken")
                                   .arg(moment));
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
    m_report.mode = QStringLiteral("station");
    // Single shot, so that scanSoon() can pull the next look forward; the regular rhythm comes
    // from m_poll, which goes through scanSoon() too.
    m_scanTimer.setSingleShot(true);
    connect(&m_scanTimer, &QTimer::timeout, this, &Station::runScan);
    connect(&m_poll, &QTimer::timeout, this, [this] { scanSoon(); });
    // Scans block on the disk tool; one at a time, off the event loop.
    m_scanPool.setMaxThreadCount(1);
}

// Waits for a listing still running, so that no pool task is using this object while its members
// are destroyed.
Station::~Station()
{
    for (const Job &job : std::as_const(m_jobs))
        job.engine->shutdown();
    m_scanPool.waitForDone();
}

// Names one attachment of a stick, as the key into m_seen and the entries of m_queue. The fallback
// looks like sdb/16000000000.
QString Station::key(const USBDrive &drive)
{
    // A tool that gives no identity leaves name and size.
    return drive.identity.isEmpty() ? drive.node + QLatin1Char('/') + QString::number(drive.sizeBytes) : drive.identity;
}

// Names the stick across attachments, for m_keptAway and sameStick(). The leading word keeps a
// serial from being mistaken for a port with the same text, and the control character between the
// parts keeps them from running together.
QString Station::lastingKey(const USBDrive &drive)
{
    // The kernel's identity changes on every attach; a loose plug or a hub
    // reset must not turn an owner's stick into a new one. Without a serial,
    // the port it sits in; without either, anything of its kind and size.
    const QString size = QString::number(drive.sizeBytes);
    if (!drive.serial.isEmpty())
        return QStringList{QStringLiteral("serial"), drive.serial, drive.media, size}.join(QChar(0x1f));
    if (!drive.port.isEmpty())
        return QStringList{QStringLiteral("port"), drive.port, size}.join(QChar(0x1f));
    return QStringList{QStringLiteral("media"), drive.media, size}.join(QChar(0x1f));
}

// The first reason stands: a stick left alone for one cause is not given another when it comes
// back.
void Station::keepAway(const USBDrive &drive, const QString &why)
{
    if (!m_keptAway.contains(lastingKey(drive)))
        m_keptAway.insert(lastingKey(drive), why);
}

QString Station::portOf(const USBDrive &drive)
{
    return QStringLiteral("PORT ") + (drive.port.isEmpty() ? QStringLiteral("?") : drive.port);
}

QString Station::name(const USBDrive &drive)
{
    const QString media = drive.media.isEmpty() ? drive.display : drive.media;
    // All four values go in with one arg() call, so a percent sign in a drive's own text is not
    // taken for a placeholder.
    return QStringLiteral("%1 · serial %2 · %3, %4")
        .arg(drive.node, drive.serial.isEmpty() ? QStringLiteral("?") : drive.serial, media, DiskService::driveSize(drive.sizeBytes));
}

// Checks what would spoil every stick, returning the reason before any watching starts: the label,
// the files, their fit with the filesystem, their size and whether drives can be listed at all. On
// success the event source and the poll run, but scanSoon() ignores them until open() is called.
std::optional<QString> Station::begin()
{
    if (const auto problem = DiskService::labelProblem(m_label, m_fs))
        return *problem;
    const DiskService::FileIndex index = DiskService::indexFiles(m_source);
    if (index.files.isEmpty())
        return QStringLiteral("no visible files in %1").arg(m_source);
    if (const auto problem = DiskService::payloadProblem(index, m_fs))
        return *problem;
    // Compares with the largest stick allowed, so a payload may pass here and still be too big for
    // a smaller stick the rules accept.
    if (index.bytes > m_rules.maxBytes)
        return QStringLiteral("the payload (%1) is larger than the largest stick the station takes")
            .arg(DiskService::formatBytes(index.bytes));
    const DiskService::DriveScan scan = DiskService::listDrives(true);
    if (!scan.problem.isEmpty())
        return scan.problem;
    m_report.source = m_source;
    m_report.payloadBytes = index.bytes;
    m_report.payloadFiles = index.files.size();
    m_report.started = QDateTime::currentDateTime();
    if (!m_reportPath.isEmpty()) {
        // The first save proves the path can be written before any stick is touched. It also
        // leaves a report that says running, should the process die before the next save.
        m_report.outcome = Outcome::running;
        m_report.ended = m_report.started;
        if (const auto why = m_report.save(m_reportPath))
            return QStringLiteral("the report cannot be written to %1: %2").arg(m_reportPath, *why);
    }
    Q_EMIT line(QStringLiteral("Payload: %1 across %2 files (measured again before every stick).")
                    .arg(DiskService::formatBytes(index.bytes))
                    .arg(index.files.size()));

    m_activity = new DriveActivity(this);
    connect(m_activity, &DriveActivity::disksChanged, this, [this] { scanSoon(); });
    connect(m_activity, &DriveActivity::listening, this, [this] { scanSoon(); });
    m_activity->start();
    // Five seconds at a time scale of 1. The floor holds when the scale is small: 0.01 would give
    // 50 ms and is raised to 200.
    m_poll.start(std::max(200, int(kPollSeconds * 1000 * m_timeScale)));
    return std::nullopt;
}

void Station::open()
{
    if (m_state != State::Watching || m_open || m_openPending)
        return;
    // The next listing decides what counts as present.
    m_openPending = true;
    // A listing already under way was not marked as the opening one when it started, so it cannot
    // decide what counts as present; onScan() asks for another when it returns.
    if (m_scanning)
        m_scanAgain = true;
    else
        scanSoon();
}

// The gentle stop: running jobs go on, and jobDone() and judge() still handle them. Works once,
// from Watching; with nothing running the station is Done before this returns.
void Station::stop()
{
    if (m_state != State::Watching)
        return;
    m_state = State::Stopping;
    m_poll.stop();
    m_scanTimer.stop();
    if (m_activity)
        m_activity->stop();
    // Sticks still waiting for their turn are not started now.
    for (const QString &id : std::as_const(m_queue)) {
        Seen &seen = m_seen[id];
        seen.stage = Stage::LeftAlone;
        Q_EMIT line(QStringLiteral("%1 · NOT STARTED — the station stopped before its turn; nothing was erased (%2)")
                        .arg(portOf(seen.drive), name(seen.drive)));
        // Gives the stick a row of its own, outside the numbered jobs, so the report accounts for
        // it although no job ever had it.
        DriveReport row = DriveReport::of(seen.drive, m_label, m_fs);
        row.detail = QStringLiteral("the station stopped before its turn");
        row.settle();
        m_report.drives.append(row);
    }
    m_queue.clear();
    if (!m_jobs.isEmpty())
        Q_EMIT line(QStringLiteral("🛑 Taking no more sticks; %1 stick(s) being prepared finish first (stop again to cancel them).")
                        .arg(m_jobs.size()));
    saveReport();
    publishTally();
    finishIfIdle();
}

// Includes stop() when that has not happened yet. If no job was running, stop() has already
// brought the station to Done, and the second check ends the call there.
void Station::cancel()
{
    if (m_state == State::Watching)
        stop();
    if (m_state != State::Stopping)
        return;
    m_state = State::Cancelling;
    if (!m_jobs.isEmpty()) {
        // Set when there was something to cancel; the run's outcome then reads as stopped.
        // Cancelling an idle station leaves the outcome to the finished jobs.
        m_cancelledJobs = true;
        Q_EMIT line(QStringLiteral("🛑 Cancelling the %1 stick(s) being prepared…").arg(m_jobs.size()));
    }
    // An engine that finishes inside cancel() does not disturb this loop, since its finish handler
    // queues jobDone() instead of calling it.
    for (const Job &job : std::as_const(m_jobs))
        job.engine->cancel();
    finishIfIdle();
}

void Station::shutdown()
{
    cancel();
    for (const Job &job : std::as_const(m_jobs))
        job.engine->shutdown();
}

// For leaving without waiting: the rows of running jobs are closed as abandoned and saved at once.
// runOutcome() puts m_abandoned above everything else, so later saves say the same.
void Station::abandon()
{
    m_abandoned = true;
    for (const Job &job : std::as_const(m_jobs)) {
        DriveReport &row = m_report.drives[job.row];
        row.outcome = DriveReport::Verdict::Abandoned;
        row.detail = QStringLiteral("the station left before this stick's job ended; it may hold anything");
        row.ended = QDateTime::currentDateTime();
    }
    saveReport();
}

// Many requests melt into one listing, and the earliest deadline wins. With 1500 ms left on the
// timer, a request for 300 ms restarts it at 300, and one for 2000 ms changes nothing.
void Station::scanSoon(int delayMs)
{
    if (m_state != State::Watching || !(m_open || m_openPending))
        return;
    if (!m_scanTimer.isActive() || m_scanTimer.remainingTime() > delayMs)
        m_scanTimer.start(delayMs);
}

void Station::runScan()
{
    if (m_state != State::Watching || !(m_open || m_openPending))
        return;
    // One listing at a time: a request during one is remembered, and onScan() makes up for it, so
    // a change that came too late for the running listing is still seen.
    if (m_scanning) {
        m_scanAgain = true;
        return;
    }
    m_scanning = true;
    const bool atOpen = m_openPending;
    // The number and the opening mark are fixed now, when the listing starts. onScan() needs to
    // know how old the answer is, not when it arrived.
    const int number = ++m_scans;
    QPointer<Station> self(this);
    m_scanPool.start([self, atOpen, number] {
        DiskService::DriveScan scan = DiskService::listDrives(true);
        // The worker thread touches none of the station's state; it posts the result to the
        // station's own thread, which is why the members need no lock.
        QMetaObject::invokeMethod(
            self.data(),
            [self, atOpen, number, scan = std::move(scan)] {
                if (self)
                    self->onScan(scan, atOpen, number);
            },
            Qt::QueuedConnection);
    });
}

// Takes in one listing: settles what was present at opening, moves each listed stick along,
// forgets those that left, then starts what can start. The order matters, since a stick that is
// gone must be out of the queue before startQueued() runs.
void Station::onScan(const DiskService::DriveScan &scan, bool atOpen, int number)
{
    // Cleared ahead of every early return; left set, it would make runScan() put off each later
    // listing for good.
    m_scanning = false;
    if (m_state != State::Watching)
        return;
    if (!scan.problem.isEmpty()) {
        Q_EMIT line(QStringLiteral("⚠️ The drives could not be listed: %1").arg(reason(scan.problem)));
        if (atOpen) { // nothing is known to be present: look again before taking anything
            scanSoon(int(1000 * m_timeScale));
            return;
        }
    }

    const qint64 now = m_clock.elapsed();
    const qint64 settleMs = qint64(kSettleSeconds * 1000 * m_timeScale);
    if (atOpen) {
        m_openPending = false;
        m_open = true;
        for (const USBDrive &drive : scan.drives) {
            if (m_rules.includePresent) {
                // Dated back by the settling time, so the loop below finds it already settled and
                // can queue it in this same pass.
                m_seen.insert(key(drive), Seen{drive, now - settleMs, Stage::Settling, {}});
                continue;
            }
            // The entry makes the loop below pass over it, and leaveAlone() also remembers the
            // stick itself, so pulling it and plugging it back in does not get it taken.
            m_seen.insert(key(drive), Seen{drive, now, Stage::LeftAlone, {}});
            leaveAlone(drive, QStringLiteral("it was attached when the station started taking sticks"));
        }
        Q_EMIT line(QStringLiteral("Waiting for sticks… (Ctrl-C stops taking new ones)"));
    }

    QSet<QString> listed;
    int nextDue = -1;
    for (const USBDrive &drive : scan.drives) {
        const QString id = key(drive);
        listed.insert(id);
        auto it = m_seen.find(id);
        if (it == m_seen.end()) {
            // Looked up by the lasting key, as a new attachment has a new id. Just the line is
            // repeated; the report has its row from the first time.
            const auto away = m_keptAway.constFind(lastingKey(drive));
            if (away != m_keptAway.cend()) {
                // Back again under a new identity: still someone's own, said again.
                m_seen.insert(id, Seen{drive, now, Stage::LeftAlone, {}});
                Q_EMIT line(QStringLiteral("%1 · LEFT ALONE — %2 (%3)").arg(portOf(drive), reason(*away), name(drive)));
                continue;
            }
            it = m_seen.insert(id, Seen{drive, now, Stage::Settling, {}});
        }
        Seen &seen = *it;
        if (seen.stage != Stage::Settling) {
            // Lifts the hold jobDone() put on a queued stick, but only for a listing started after
            // that job ended. With the hold at 7, listing 7 may have looked before the eject, so
            // number 8 is the first that counts.
            if (number > seen.recheckAfter)
                seen.recheckAfter = -1;
            continue;
        }
        // Refreshed while it settles, so the rules and the job see the latest record and not the
        // first glimpse.
        seen.drive = drive;
        const qint64 waited = now - seen.firstSeenMs;
        if (waited < settleMs) {
            // Keeps the soonest deadline of all settling sticks: one first seen 500 ms ago has
            // 1500 ms to go, and one just seen has 2000, so the next look is planned for 1500.
            const int due = int(settleMs - waited);
            nextDue = nextDue < 0 ? due : std::min(nextDue, due);
            continue;
        }
        if (const auto why = m_rules.refusal(drive)) {
            seen.stage = Stage::LeftAlone;
            leaveAlone(drive, *why);
            continue;
        }
        seen.stage = Stage::Queued;
        m_queue.append(id);
    }
    // A stick gone before it was started is forgotten; one back again has a new identity.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        // Taken and left-alone entries outlive the stick's absence, so the same id is not queued a
        // second time. A stick that leaves while settling is dropped without a word and starts
        // afresh if it returns.
        if (listed.contains(it.key()) || it->stage == Stage::Taken || it->stage == Stage::LeftAlone) {
            ++it;
            continue;
        }
        if (it->stage == Stage::Queued) {
            m_queue.removeOne(it.key());
            // One whose stick's job just ended left with that job's eject: nothing to say.
            if (it->recheckAfter < 0)
                Q_EMIT line(QStringLiteral("%1 · GONE — it left before its turn; nothing was erased (%2)")
                            .arg(portOf(it->drive), name(it->drive)));
        }
        it = m_seen.erase(it);
    }
    startQueued();
    publishTally();
    // A remembered request goes first; the listing it brings works out the settling deadlines
    // anew, so nextDue can be dropped here.
    if (m_scanAgain) {
        m_scanAgain = false;
        scanSoon();
    } else if (nextDue >= 0) {
        // The extra 50 ms lands the look just past the deadline instead of a moment before it,
        // which would cost one more listing.
        scanSoon(nextDue + 50);
    }
}

// Says what two records have in common, or nothing when they can be worked on side by side. Empty
// serials and ports are skipped, or two sticks that report neither would block each other.
std::optional<QString> Station::shared(const USBDrive &a, const USBDrive &b)
{
    if (a.node == b.node)
        return QStringLiteral("kernel name %1").arg(a.node);
    if (!a.serial.isEmpty() && a.serial == b.serial)
        return QStringLiteral("serial %1").arg(a.serial);
    if (!a.port.isEmpty() && a.port == b.port)
        return QStringLiteral("port");
    return std::nullopt;
}

bool Station::sameStick(const USBDrive &a, const USBDrive &b) { return lastingKey(a) == lastingKey(b); }

// Running jobs are asked before those being judged, and the first clash found is the one reported.
std::optional<Station::Holder> Station::heldBy(const USBDrive &drive) const
{
    // A job that ended holds its stick until the station knows whether the stick left.
    for (const QList<Job> *jobs : {&m_jobs, &m_judging}) {
        for (const Job &job : *jobs) {
            if (const auto what = shared(drive, job.drive))
                return Holder{job.number, *what, sameStick(drive, job.drive)};
        }
    }
    return std::nullopt;
}

// Goes through the queue in order and starts all it can; a stick that has to wait does not hold up
// those behind it. The index moves on just for entries that stay, because a start removes its
// entry and the next one slides into place.
void Station::startQueued()
{
    if (m_state != State::Watching)
        return;
    for (qsizetype i = 0; i < m_queue.size();) {
        Seen &seen = m_seen[m_queue[i]];
        QString wait;
        if (seen.recheckAfter >= 0) {
            // Its stick's last job just ended (and may have ejected it): a fresh look first.
            ++i;
            continue;
        }
        if (const auto holder = heldBy(seen.drive)) {
            // One stick, one job: a stick back under a new identity waits for its
            // first job and is its redo; another stick in its place only waits.
            seen.waitedFor = holder->sameStick ? holder->job : 0;
            wait = QStringLiteral("%1 · WAITING — job #%2 is still on this %3; it starts when that job ends (%4)")
                       .arg(portOf(seen.drive))
                       .arg(holder->job)
                       .arg(holder->what, name(seen.drive));
        } else if (m_jobs.size() >= m_parallel) {
            wait = QStringLiteral("%1 · WAITING — %2 stick(s) being prepared; it starts when one is done (%3)")
                       .arg(portOf(seen.drive))
                       .arg(m_jobs.size())
                       .arg(name(seen.drive));
        } else {
            const USBDrive drive = seen.drive;
            seen.stage = Stage::Taken;
            const int waitedFor = seen.waitedFor;
            m_queue.removeAt(i);
            // Adds the job to m_jobs at once, so the rest of this pass already sees the slot used
            // and the stick held; two queued sticks with the same serial do not both start.
            take(drive);
            if (waitedFor > 0)
                m_redoOf.insert(m_nextJob - 1, waitedFor);
            continue;
        }
        // Said once; again only when the reason changes.
        const QString reasonPart = wait.section(QStringLiteral(" — "), 1);
        // Compares the text after the first dash, which holds the job number or the count of
        // running jobs, so the operator hears again when either changes.
        if (seen.waitShown != reasonPart) {
            seen.waitShown = reasonPart;
            Q_EMIT line(wait);
        }
        ++i;
    }
}

// Does three things together: remembers the stick for later attachments, tells the operator, and
// adds a row without a job number, which keeps it out of lastOutcomes().
void Station::leaveAlone(const USBDrive &drive, const QString &why)
{
    keepAway(drive, why);
    Q_EMIT line(QStringLiteral("%1 · LEFT ALONE — %2 (%3)").arg(portOf(drive), reason(why), name(drive)));
    DriveReport row = DriveReport::of(drive, m_label, m_fs);
    row.detail = why;
    row.outcome = DriveReport::Verdict::LeftAlone;
    row.settle();
    m_report.drives.append(row);
    saveReport();
}

// Gives one stick an engine and a report row of its own. The row is found again by its index,
// which works because rows are appended to the report and not removed.
void Station::take(const USBDrive &drive)
{
    Job job;
    job.number = m_nextJob++;
    job.drive = drive;
    Q_EMIT line(QStringLiteral("%1 · TAKEN #%2 — preparing it as %3 '%4' (%5)")
                    .arg(portOf(drive))
                    .arg(job.number)
                    .arg(m_fs.displayName(), m_label, name(drive)));
    auto *engine = new CopyEngine(this);
    engine->setReadBack(m_readBack);
    engine->setProbe(m_probe);
    engine->setStallLimit(m_stallLimit);
    engine->setTimeScale(m_timeScale);
    const QString prefix = QStringLiteral("  [#%1 %2%3] ")
                               .arg(job.number)
                               .arg(drive.node, drive.port.isEmpty() ? QString() : QStringLiteral(" @ ") + drive.port);
    connect(engine, &CopyEngine::logLineAppended, this, [this, prefix](const QString &text) {
        QString indented = text;
        // Each line of a longer message gets the prefix, so output from jobs running side by side
        // can be told apart: "a", newline, "b" comes out as two lines that both start with the
        // job's number.
        indented.replace(QLatin1Char('\n'), QLatin1Char('\n') + prefix);
        Q_EMIT detail(prefix + indented);
    });
    // The handler runs inside the engine's own call: leave it before deleting it.
    const int number = job.number;
    engine->setOnFinished([this, number](const JobOutcome &) {
        QMetaObject::invokeMethod(this, [this, number] { jobDone(number); }, Qt::QueuedConnection);
    });
    job.engine = engine;

    DriveReport row = DriveReport::of(drive, m_label, m_fs);
    row.job = job.number;
    row.outcome = DriveReport::Verdict::Running;
    row.started = QDateTime::currentDateTime();
    job.row = m_report.drives.size();
    m_report.drives.append(row);
    // Job and row are in place and saved before the engine starts, so the report names the stick
    // before its job can change anything on it.
    m_jobs.append(job);
    saveReport();
    engine->startPicked(m_source, m_label, {drive}, m_fs);
}

// Closes a job's books: frees its slot, moves the engine's row into the station's report and
// decides whether a fresh listing is needed to judge it. An unknown number is ignored.
void Station::jobDone(int number)
{
    const auto it = std::find_if(m_jobs.begin(), m_jobs.end(), [number](const Job &j) { return j.number == number; });
    if (it == m_jobs.end())
        return;
    // Copied out first, as erasing the entry would leave the iterator dangling while the engine
    // and row are still needed.
    const Job job = *it;
    m_jobs.erase(it);

    const BatchReport &done = job.engine->lastReport();
    DriveReport &row = m_report.drives[job.row];
    const DriveReport taken = row;
    // An engine handles a single drive, so its first row is this stick's. If it reported none, the
    // row take() made is kept and settled instead.
    if (!done.drives.isEmpty())
        row = done.drives.constFirst();
    row.settle();
    // The engine knows nothing of the station's job numbers, and its row has just replaced the
    // whole record, so the number is put back; without it lastOutcomes() would skip the stick.
    row.job = job.number;
    row.node = job.drive.node; // as listed when taken, whatever the job saw later
    if (row.port.isEmpty())
        row.port = job.drive.port;
    if (row.serial.isEmpty())
        row.serial = job.drive.serial;
    if (!row.started.isValid())
        row.started = taken.started;
    if (!row.ended.isValid())
        row.ended = QDateTime::currentDateTime();
    // What was copied is what was measured for this stick: the report's payload follows the source.
    if (done.payloadBytes)
        m_report.payloadBytes = done.payloadBytes;
    if (done.payloadFiles)
        m_report.payloadFiles = done.payloadFiles;
    job.engine->deleteLater();
    saveReport();
    bool recheck = false;
    for (const QString &id : std::as_const(m_queue)) {
        if (shared(m_seen[id].drive, job.drive)) {
            // Holds back each queued stick that shares a name, serial or port with this one, since
            // its entry may be a leftover of the stick just ejected. onScan() either lifts the
            // hold or finds the stick gone.
            m_seen[id].recheckAfter = m_scans;
            recheck = true;
        }
    }
    if (recheck)
        scanSoon();

    // One its job ejected left because of the eject (a read-back that failed still ejects).
    if (row.outcome == DriveReport::Verdict::Safe || row.outcome == DriveReport::Verdict::Untouched
        || row.eject == DriveReport::Eject::Ejected) {
        judge(job, false);
        return;
    }
    // A stick that is not safe: was it taken out (or did it drop off) before its job ended?
    m_judging.append(job);
    QPointer<Station> self(this);
    const QString id = key(job.drive);
    m_scanPool.start([self, job, id] {
        const DiskService::DriveScan scan = DiskService::listDrives(true);
        // A listing that failed proves nothing, so the stick is then taken to be still there and
        // the job's own failure is reported.
        const bool gone = scan.problem.isEmpty()
                          && std::none_of(scan.drives.cbegin(), scan.drives.cend(),
                                          [&](const USBDrive &d) { return key(d) == id; });
        QMetaObject::invokeMethod(
            self.data(),
            [self, job, gone] {
                if (!self)
                    return;
                // Taken off before judge(), which calls startQueued() and finishIfIdle(); left on,
                // the job would block its own stick's redo and keep the station from ending.
                self->m_judging.removeIf([&](const Job &j) { return j.number == job.number; });
                self->judge(job, gone);
            },
            Qt::QueuedConnection);
    });
}

// Tells the operator what to do with the stick, then lets the next one start. The order of the
// cases is part of the answer: a stick that vanished is reported as removed before its failure is
// looked at, because pulling it explains errors that would otherwise condemn it.
void Station::judge(const Job &job, bool gone)
{
    const DriveReport &row = m_report.drives[job.row];
    const QString port = portOf(job.drive);
    const QString who = QStringLiteral("#%1 ").arg(job.number) + name(job.drive);
    const QString why = reason(row.detail);
    using Verdict = DriveReport::Verdict;
    const DriveReport::Words words = row.words();
    // Refused, or named a counterfeit: it stays someone else's problem for the rest of the run.
    if (row.outcome == Verdict::Untouched || row.probe == DriveReport::Probe::Counterfeit)
        keepAway(job.drive, row.detail);
    if (row.outcome == Verdict::Safe) {
        Q_EMIT line(QStringLiteral("%1 · %2 — pull it (%3: %4)").arg(port, words.tag, who, words.status));
        Q_EMIT attention();
    } else if (row.outcome == Verdict::Untouched) {
        Q_EMIT line(QStringLiteral("%1 · REFUSED (%2) — nothing was erased; take it out (%3)").arg(port, why, who));
        Q_EMIT attention();
    } else if (gone) {
        // Allows a later job on the same stick to replace this result in lastOutcomes(); without
        // the mark both would count.
        m_removedEarly.append(job.number);
        // Only the stick itself is back; another one in its port or under its kernel name is a new stick.
        const bool back = std::any_of(m_queue.cbegin(), m_queue.cend(),
                                      [&](const QString &id) { return sameStick(m_seen.value(id).drive, job.drive); });
        Q_EMIT line(QStringLiteral("%1 · REMOVED TOO EARLY — %2 (%3: %4)")
                        .arg(port,
                             back ? QStringLiteral("it is back in; it is prepared again")
                                  : QStringLiteral("plug it back in to redo it"),
                             who, why));
        Q_EMIT attention();
    } else if (row.outcome == Verdict::Probed) {
        Q_EMIT line(QStringLiteral("%1 · %2 — the capacity check overwrote parts of it; nothing else was done (%3)")
                        .arg(port, words.tag, who));
        Q_EMIT attention();
    } else if (row.outcome == Verdict::ReadBackFailed) {
        Q_EMIT line(QStringLiteral("%1 · READ-BACK FAILED (%2) — put it aside, do not hand it out (%3, ejected)")
                        .arg(port, why, who));
        Q_EMIT attention();
    } else if (row.outcome == Verdict::EjectIncomplete) {
        Q_EMIT line(QStringLiteral("%1 · NOT EJECTED — copied and read back, but something still holds it: run "
                                   "'udisksctl power-off -b /dev/%2', or pull it once its light stops blinking (%3)")
                        .arg(port, job.drive.node, who));
        Q_EMIT attention();
    } else {
        Q_EMIT line(QStringLiteral("%1 · FAILED (%2) — put it aside (%3)").arg(port, why, who));
        Q_EMIT attention();
    }
    startQueued();
    publishTally();
    finishIfIdle();
}

// Gives the rows that count, one per stick where a redo can be proved, in the order they were
// taken. The pointers lead into m_report.drives, so they must be used before a row is added.
QList<const DriveReport *> Station::lastOutcomes() const
{
    // A redo is the same stick only after a job it was taken out of, and only by
    // its own serial, media and size, and either the same port or its coming back
    // while that job still held it (a reset, a loose plug: the port path may
    // change). Cheap sticks share serials, and a failure must never vanish
    // behind another stick's success.
    auto sameStick = [this](const DriveReport &earlier, const DriveReport &later) {
        const bool alike = !earlier.serial.isEmpty() && earlier.serial == later.serial && earlier.media == later.media
                           && earlier.sizeBytes == later.sizeBytes;
        // Say job 3 was pulled out of one port and job 5 has the same serial in another: job 5
        // replaces it if m_redoOf maps 5 to 3, and otherwise both stay. A job with no link gives
        // 0, which matches no numbered row.
        return alike && (earlier.port == later.port || m_redoOf.value(later.job) == earlier.job);
    };
    QList<const DriveReport *> out;
    for (const DriveReport &row : m_report.drives) {
        if (row.job == 0)
            continue;
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const DriveReport *earlier) {
                                     return m_removedEarly.contains(earlier->job) && sameStick(*earlier, row);
                                 }),
                  out.end());
        out.append(&row);
    }
    return out;
}

// The order is a ranking: abandoned beats all, a run not yet Done says running, a cancel that hit
// jobs says stopped, and the jobs' own results speak last.
QString Station::runOutcome() const
{
    if (m_abandoned)
        return Outcome::abandoned;
    if (m_state != State::Done)
        return Outcome::running;
    if (m_cancelledJobs)
        return Outcome::stopped;
    return Outcome::runValue(worst());
}

// Starts from success, so a run that took no stick ends well. Sticks left alone carry no weight,
// since lastOutcomes() leaves them out.
Outcome::Severity Station::worst() const
{
    Outcome::Severity worst = Outcome::Severity::Success;
    for (const DriveReport *row : lastOutcomes())
        worst = Outcome::worse(worst, row->severity());
    return worst;
}

// Writes the report anew after each change, with the end time moved to now, so the file on disk
// stays close to the truth. A failed write is told to the operator and does not stop the work.
void Station::saveReport()
{
    if (m_reportPath.isEmpty())
        return;
    m_report.ended = QDateTime::currentDateTime();
    m_report.outcome = runOutcome();
    if (const auto why = m_report.save(m_reportPath))
        Q_EMIT line(QStringLiteral("⚠️ The report could not be written to %1: %2").arg(m_reportPath, reason(*why)));
}

void Station::publishTally()
{
    // Finished jobs by their records: a stick counts once, by its last job.
    const BatchReport::Counts c = BatchReport::count(lastOutcomes());
    // What remains after the known groups: of 10 jobs with 6 safe, 1 untouched and 2 running, 1
    // has failed. Left-alone sticks without a job are not in the count to begin with.
    const int failed = c.total - c.safe - c.untouched - c.leftAlone - c.running;
    const QString text = QStringLiteral("Tally: %1 prepared · %2 working · %3 waiting · %4 failed")
                             .arg(c.safe)
                             .arg(m_jobs.size())
                             .arg(m_queue.size())
                             .arg(failed);
    // Sent on a change alone, as this runs after every listing.
    if (text == m_lastTally)
        return;
    m_lastTally = text;
    Q_EMIT tally(text);
}

// Safe to call after any step: it acts once, when the station is stopping and no job is running or
// being judged.
void Station::finishIfIdle()
{
    if (m_state == State::Watching || m_state == State::Done || !m_jobs.isEmpty() || !m_judging.isEmpty())
        return;
    // Set before the report is saved, because runOutcome() answers running until the state is
    // Done; it also keeps a second call from finishing twice.
    m_state = State::Done;
    m_scanPool.waitForDone();
    QStringList notSafe;
    const QList<const DriveReport *> last = lastOutcomes();
    QList<const DriveReport *> rows = last;
    for (const DriveReport &row : std::as_const(m_report.drives)) {
        if (row.job == 0)
            rows << &row; // left alone by the rules, or never started
    }
    const BatchReport::Counts c = BatchReport::count(rows);
    for (const DriveReport *row : last) {
        // A refused stick was not changed, so it is counted with those left alone instead of being
        // listed as one to put aside.
        if (!row->isSafe() && row->outcome != DriveReport::Verdict::Untouched) {
            notSafe << QStringLiteral("  PORT %1 · serial %2 · #%3 %4: %5 (%6)")
                           .arg(row->port.isEmpty() ? QStringLiteral("?") : row->port,
                                row->serial.isEmpty() ? QStringLiteral("?") : row->serial)
                           .arg(row->job)
                           .arg(row->node, DriveReport::value(row->outcome), reason(row->detail));
        }
    }
    saveReport();
    Q_EMIT line(QStringLiteral("Station stopped: %1 stick(s) prepared and safe to remove, %2 not safe, %3 left alone or refused.")
                    .arg(c.safe)
                    .arg(notSafe.size())
                    .arg(c.untouched + c.leftAlone));
    if (!notSafe.isEmpty()) {
        Q_EMIT line(QStringLiteral("Not safe to hand out — put these aside:"));
        for (const QString &text : std::as_const(notSafe))
            Q_EMIT line(text);
    }
    Q_EMIT finished();
}

// Follows the worst job result alone, so it may say something other than the outcome in the
// report, which also knows about cancelling and abandoning.
int Station::exitCode() const
{
    return Outcome::exitStatus(worst());
}
