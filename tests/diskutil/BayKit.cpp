/*
 * Runs the command-line tools as child processes and turns their exit codes and output into values
 * a test can compare. Process runs go through runTool: diskutil learns its bay from an environment
 * variable, while quillmere-bay gets the folder as its second argument. Nothing is cached, so a
 * query starts a new process or rereads the description and sees changes other processes have
 * made.
 */
#include "BayKit.h"

#include "Plist.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

QString libexecDir() { return QStringLiteral(QM_LIBEXEC_DIR); }
QString diskutilPath() { return libexecDir() + QStringLiteral("/diskutil"); }
QString bayToolPath() { return libexecDir() + QStringLiteral("/quillmere-bay"); }

ToolRun runTool(const QString &program, const QStringList &args, const QString &bay)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (bay.isEmpty()) {
        // Without a bay the tool would reach the machine's own drives: point
        // it at a bus that is not there, so no test can ever touch them.
        env.remove(QStringLiteral("QUILLMERE_BAY"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/quillmere-test-bus"));
    } else
        env.insert(QStringLiteral("QUILLMERE_BAY"), bay);
    p.setProcessEnvironment(env);
    p.start(program, args);
    ToolRun r;
    // A failed start or a timeout keeps code at -1 and leaves out empty. The QProcess destructor
    // then kills a child that is still running.
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) {
        r.err = p.errorString();
        return r;
    }
    // A crash becomes -2, which keeps it apart from the -1 of a run that never finished.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TestBay::TestBay(double eraseSeconds)
{
    if (!m_dir.isValid())
        return;
    const ToolRun r = runTool(bayToolPath(), {"create", dir(), "--empty", "--erase-seconds", QString::number(eraseSeconds)});
    m_valid = r.code == 0;
    if (!m_valid)
        qWarning("cannot create a bay: %s", qPrintable(r.err));
}

ToolRun TestBay::diskutil(const QStringList &args) const { return runTool(diskutilPath(), args, dir()); }

ToolRun TestBay::bay(const QString &command, const QStringList &args) const
{
    return runTool(bayToolPath(), QStringList{command, dir()} + args);
}

QString TestBay::add(const QStringList &args) const
{
    const ToolRun r = bay(QStringLiteral("add"), args);
    if (r.code != 0) {
        qWarning("add failed: %s", qPrintable(r.err));
        return {};
    }
    // The tool ends its line with a newline, so "disk4\n" must become "disk4" to serve as an
    // argument later.
    return r.out.trimmed();
}

QVariantMap diskutilPlist(const QString &bayDir, const QStringList &args)
{
    const auto v = Plist::parse(runTool(diskutilPath(), args, bayDir).out.toUtf8());
    return v ? v->toMap() : QVariantMap();
}

QVariantMap TestBay::plist(const QStringList &args) const { return diskutilPlist(dir(), args); }

QString TestBay::mountPoint(const QString &id) const { return info(id).value(QStringLiteral("MountPoint")).toString(); }

QString TestBay::waitForMount(const QString &id, double timeoutSeconds) const
{
    QDeadlineTimer deadline(qint64(timeoutSeconds * 1000));
    for (;;) {
        const QString m = mountPoint(id);
        // The mount point is read before the clock is checked, so even a timeout of 0 looks once.
        // Each look runs diskutil, so the wait can overshoot the timeout.
        if (!m.isEmpty() || deadline.hasExpired())
            return m;
        QThread::msleep(50);
    }
}

QStringList TestBay::wholeDisks(const QStringList &filter) const
{
    QStringList out;
    const QVariantMap root = plist(QStringList{"list", "-plist"} + filter);
    for (const QVariant &e : root.value(QStringLiteral("AllDisksAndPartitions")).toList())
        out.append(e.toMap().value(QStringLiteral("DeviceIdentifier")).toString());
    return out;
}

QByteArray TestBay::descriptionBytes() const
{
    return readText(descriptionPath()).value_or(QByteArray());
}

QJsonObject TestBay::description() const { return QJsonDocument::fromJson(descriptionBytes()).object(); }

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    // A short write counts as failure too.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

std::optional<QByteArray> readText(const QString &path)
{
    QFile f(path);
    // nullopt means the file could not be opened; an empty file gives an empty array instead.
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}
