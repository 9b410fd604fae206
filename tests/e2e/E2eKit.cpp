/*
 * Drives end-to-end tests of quillmere-batch against simulated drives. A Bay is a directory made
 * by the quillmere-bay tool, and its queries read bay.json anew, so they see what child processes
 * changed. A ToolShim puts a shell script named diskutil first on PATH; it logs calls, can hold or
 * disturb chosen ones, and hands over to the real tool. Test and script talk through marker files
 * in one directory. Create the shim before runBatch(), which copies the current environment for
 * the child. The remaining functions make files and compare files and output lines.
 */
#include "E2eKit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

namespace E2e {

namespace {

QString bayTool() { return libexecDir() + QStringLiteral("/quillmere-bay"); }

// Blocks until the tool ends, and sets *ok only for a normal exit with code 0 within 30 seconds. A
// failure is logged but output is still returned, so callers must test ok and not the text.
// Trimming removes the final newline, which lets add() use the output directly as a drive id.
QString runBayTool(const QStringList &args, bool *ok)
{
    QProcess p;
    p.start(bayTool(), args);
    *ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!*ok)
        qWarning("quillmere-bay %s failed: %s", qPrintable(args.join(QLatin1Char(' '))),
                 p.readAllStandardError().constData());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Takes the first non-empty volume of a partition, and looks in the drive's container only when no
// partition has one. An empty object means there is no volume, also when the drive itself is empty
// because its id was unknown.
QJsonObject firstVolume(const QJsonObject &drive)
{
    for (const QJsonValue &part : drive.value(QStringLiteral("partitions")).toArray()) {
        const QJsonObject volume = part.toObject().value(QStringLiteral("volume")).toObject();
        if (!volume.isEmpty())
            return volume;
    }
    const QJsonObject container = drive.value(QStringLiteral("container")).toObject();
    const QJsonArray volumes = container.value(QStringLiteral("volumes")).toArray();
    return volumes.isEmpty() ? QJsonObject() : volumes.first().toObject();
}

} // namespace

QString libexecDir() { return QStringLiteral(QM_LIBEXEC_DIR); }
QString batchProgram() { return QStringLiteral(QM_BIN_DIR) + QStringLiteral("/quillmere-batch"); }

// m_dir is built from m_tmp, so m_tmp has to be declared first in the class. The outcome of the
// create command is kept in m_ok, since a constructor has no result to return.
Bay::Bay() : m_dir(m_tmp.filePath(QStringLiteral("bay")))
{
    runBayTool({QStringLiteral("create"), m_dir, QStringLiteral("--empty")}, &m_ok);
}

// Returns the id printed by the tool, or a null string if the command failed.
QString Bay::add(const QString &media, const QString &size, const QStringList &options)
{
    bool ok = false;
    const QString id = runBayTool(
        QStringList{QStringLiteral("add"), m_dir, QStringLiteral("--media"), media, QStringLiteral("--size"), size} + options,
        &ok);
    return ok ? id : QString();
}

// The bay directory is inserted between the command and its arguments. ok may be null when the
// caller has no interest in failure.
QString Bay::tool(const QString &command, const QStringList &args, bool *ok) const
{
    bool done = false;
    const QString out = runBayTool(QStringList{command, m_dir} + args, &done);
    if (ok)
        *ok = done;
    return out;
}

// A missing file, unparsable JSON and an unknown id all give an empty object.
QJsonObject Bay::drive(const QString &id) const
{
    QFile f(m_dir + QStringLiteral("/bay.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QJsonValue &d : QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("drives")).toArray()) {
        if (d.toObject().value(QStringLiteral("id")).toString() == id)
            return d.toObject();
    }
    return {};
}

// A mounted volume's files are at its mount point; those of an unmounted one are under Media in
// the bay, in a directory named by uuid. Without a volume the result is empty, so check it before
// building a path from it.
QString Bay::volumeFiles(const QString &id) const
{
    const QJsonObject volume = firstVolume(drive(id));
    if (volume.isEmpty())
        return {};
    const QString mount = volume.value(QStringLiteral("mountPoint")).toString();
    return mount.isEmpty() ? m_dir + QStringLiteral("/Media/") + volume.value(QStringLiteral("uuid")).toString() : mount;
}

QString Bay::volumeName(const QString &id) const
{
    return firstVolume(drive(id)).value(QStringLiteral("name")).toString();
}

QString Bay::mountPoint(const QString &id) const
{
    return firstVolume(drive(id)).value(QStringLiteral("mountPoint")).toString();
}

// Rewrites the whole document with one key changed, so the other keys survive. QVERIFY marks the
// test failed and returns from this function, but the calling test goes on.
void Bay::setEraseSeconds(double seconds)
{
    QFile f(m_dir + QStringLiteral("/bay.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    root[QStringLiteral("eraseSeconds")] = seconds;
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
}

ToolShim::ToolShim(const Bay &bay, const QString &hangOn, int passFirst) : m_savedPath(qgetenv("PATH"))
{
    const QString shim = m_dir.filePath(QStringLiteral("diskutil"));
    // Logging comes first, so a call is on record before it is disturbed or held. Octal 037 is the
    // 0x1F separator on which told() splits; arguments may contain spaces, so a space would not
    // do.
    QByteArray script = "#!/bin/sh\n"
                        "printf '%s\\n' \"$*\" >> \"$QM_SHIM_DIR/calls.log\"\n"
                        "printf '%s\\037%s\\037%s\\n' \"$*\" \"$QUILLMERE_SOURCE\" \"$QUILLMERE_EXPECT_IDENTITY\" >> \"$QM_SHIM_DIR/told.log\"\n"
                        "if [ -e \"$QM_SHIM_DIR/once.sh\" ]; then . \"$QM_SHIM_DIR/once.sh\"; fi\n";
    // mkdir succeeds for just one of several competing processes, so each passed.N directory lets
    // one match through. With passFirst 1, the first match creates passed.1 and runs the real
    // tool; the second fails to create it, leaves the loop and waits. The pid is written to
    // held.tmp and then renamed, so heldPid() cannot read a half-written number.
    if (!hangOn.isEmpty()) {
        // Spaces in a case pattern must be escaped; the glob characters stay live.
        script += "case \"$*\" in\n  " + QString(hangOn).replace(QLatin1Char(' '), QStringLiteral("\\ ")).toUtf8()
                  + ")\n    n=0\n    while [ $n -lt " + QByteArray::number(passFirst)
                  + " ]; do\n      n=$((n + 1))\n"
                    "      mkdir \"$QM_SHIM_DIR/passed.$n\" 2>/dev/null && exec \"$QM_REAL_DISKUTIL\" \"$@\"\n    done\n"
                    "    echo $$ > \"$QM_SHIM_DIR/held.tmp\"; mv \"$QM_SHIM_DIR/held.tmp\" \"$QM_SHIM_DIR/held.pid\"\n"
                    "    while [ ! -e \"$QM_SHIM_DIR/open\" ]; do sleep 0.01; done ;;\nesac\n";
    }
    // exec keeps the process id, so a pid from heldPid() still names the same process once it has
    // become the real tool.
    script += "exec \"$QM_REAL_DISKUTIL\" \"$@\"\n";
    writeText(shim, script);
    QVERIFY(QFile::setPermissions(shim, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The shim's directory must precede libexecDir(), which holds the real diskutil, or the script
    // would be bypassed.
    qputenv("PATH", QFile::encodeName(m_dir.path() + QLatin1Char(':') + libexecDir()) + ':' + m_savedPath);
    qputenv("QM_SHIM_DIR", QFile::encodeName(m_dir.path()));
    // The script needs the full path, because a lookup through PATH would find the script itself
    // again.
    qputenv("QM_REAL_DISKUTIL", QFile::encodeName(libexecDir() + QStringLiteral("/diskutil")));
    qputenv("QUILLMERE_BAY", QFile::encodeName(bay.dir()));
}

// The marker stays in place, so later matches of the hold pattern no longer wait either.
void ToolShim::release()
{
    writeText(m_dir.filePath(QStringLiteral("open")), "");
}

void ToolShim::onceOn(const QString &pattern, const QString &shellCommand, int skip)
{
    // Only the command that renames the armed marker runs it, however many
    // match at once; the first `skip` matches each take a numbered marker first.
    QByteArray script = "case \"$*\" in\n  " + QString(pattern).replace(QLatin1Char(' '), QStringLiteral("\\ ")).toUtf8() + ")\n";
    // Each skip nests the rest one level deeper in an else branch. With skip 2, the first match
    // creates skipped.1, the second skipped.2, and the third reaches the rename and runs the
    // command.
    for (int n = 1; n <= skip; ++n)
        script += "    if mkdir \"$QM_SHIM_DIR/skipped." + QByteArray::number(n) + "\" 2>/dev/null; then :; else\n";
    script += "    if mv \"$QM_SHIM_DIR/armed\" \"$QM_SHIM_DIR/fired\" 2>/dev/null; then " + shellCommand.toUtf8() + "; fi\n";
    for (int n = 1; n <= skip; ++n)
        script += "    fi\n";
    script += "    ;;\nesac\n";
    // The armed marker must exist before once.sh does, or a call arriving in between would match
    // and find nothing to rename.
    writeText(m_dir.filePath(QStringLiteral("armed")), "");
    writeText(m_dir.filePath(QStringLiteral("once.sh")), script);
}

// Becomes true at the rename, which comes before the command runs, so it does not show that the
// command has ended.
bool ToolShim::fired() const { return QFileInfo::exists(m_dir.filePath(QStringLiteral("fired"))); }

QList<ToolShim::Told> ToolShim::told() const
{
    QList<Told> out;
    QFile f(m_dir.filePath(QStringLiteral("told.log")));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The separators are written even for empty values, so an unset variable yields an empty field
    // and the others keep their positions.
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QChar(0x1F));
        out.append({parts.value(0), parts.value(1), parts.value(2)});
    }
    return out;
}

// Restores the PATH saved at construction, so shims that overlap must be destroyed in reverse
// order.
ToolShim::~ToolShim()
{
    qputenv("PATH", m_savedPath);
}

// A call without arguments logs an empty line, which is dropped here; told() keeps it, as its line
// still has separators.
QStringList ToolShim::calls() const
{
    QFile f(m_dir.filePath(QStringLiteral("calls.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Returns 0 while no call has been held, so a test can poll it.
qint64 ToolShim::heldPid() const
{
    QFile f(m_dir.filePath(QStringLiteral("held.pid")));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().trimmed().toLongLong();
}

// A zombie counts as gone: it has ended and merely waits for its parent to collect it.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // The state follows the command name, which is in parentheses.
    const QByteArray line = stat.readAll();
    // The name may itself contain a parenthesis, hence the search from the end. In "42 (a) b) Z 1"
    // the last one is at index 8 and the state at 10.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

QList<qint64> processesOnBay(const Bay &bay)
{
    // Whole entries are compared, so a bay whose path merely begins with this one does not match.
    // Processes whose environment cannot be read are left out.
    const QByteArray mark = "QUILLMERE_BAY=" + QFile::encodeName(bay.dir());
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid() || processGone(pid))
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(mark))
            found << pid;
    }
    return found;
}

QProcessEnvironment environmentFor(const Bay &bay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLMERE_BAY"), bay.dir());
    return env;
}

QStringList BatchResult::lines() const
{
    QStringList all = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    all.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("Progress: ")); });
    return all;
}

QStringList BatchResult::progress() const
{
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QRegularExpression(QStringLiteral("^Progress: ")));
}

BatchResult runBatch(const Bay &bay, const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(environmentFor(bay));
    p.start(batchProgram(), args);
    BatchResult r;
    // Also false if the program could not be started. The second wait collects the killed process
    // before p is destroyed.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("quillmere-batch did not finish");
        return r;
    }
    // A crash is reported as -1, since exitCode() is meaningful only after a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

void writeFile(const QString &path, qint64 size, bool sparse)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    // Resizing sets the length without writing data, so large files are quick to make and read
    // back as zeros.
    if (sparse) {
        QVERIFY(f.resize(size));
        return;
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The block is refilled each round, so no megabyte is a copy of the one before. For 1.5 MiB
    // the writes are 1048576 and then 524288 bytes; size 0 writes nothing.
    for (qint64 left = size; left > 0;) {
        auto *words = reinterpret_cast<quint32 *>(block.data());
        QRandomGenerator::global()->fillRange(words, block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        QCOMPARE(f.write(block.constData(), n), n);
        left -= n;
    }
}

void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(text);
}

// Sorted because the iterator promises no order, which makes two trees comparable with ==. Hidden
// and special files are included, but empty directories leave no trace.
QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

// The size check lets the loop test the end of fa alone. A file that cannot be opened counts as
// different, and two empty files as equal.
bool sameContent(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

QStringList withoutDriveLines(QStringList lines)
{
    lines.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("Drive /dev/")); });
    return lines;
}

QString driveLine(const QStringList &lines, const QString &disk)
{
    // The colon ends the name, so asking for disk4 does not match a line about disk40.
    const QString head = QStringLiteral("Drive /dev/%1: ").arg(disk);
    for (const QString &line : lines) {
        if (line.startsWith(head))
            return line;
    }
    return {};
}

// The search includes from itself, so pass the previous result plus one to find the next
// occurrence; a negative from starts at the beginning.
qsizetype indexOfLine(const QStringList &lines, const QString &line, qsizetype from)
{
    for (qsizetype i = std::max<qsizetype>(0, from); i < lines.size(); ++i) {
        if (lines[i] == line)
            return i;
    }
    return -1;
}

} // namespace E2e
