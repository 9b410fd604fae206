#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// What the end-to-end tests share: a simulated bay of their own, the
// headless runner, and source trees to copy.
namespace E2e {

[[nodiscard]] QString libexecDir();
[[nodiscard]] QString batchProgram();

// A bay in a temporary folder, driven through quillmere-bay.
class Bay {
public:
    Bay();
    [[nodiscard]] bool isValid() const { return m_ok; }
    [[nodiscard]] QString dir() const { return m_dir; }

    // Adds a drive; the options are those of `quillmere-bay add`. Returns its identifier.
    QString add(const QString &media, const QString &size, const QStringList &options = {});
    // quillmere-bay <command> <this bay> <args>: what it printed, trimmed; ok tells whether it succeeded.
    QString tool(const QString &command, const QStringList &args = {}, bool *ok = nullptr) const;
    // The drive's record in the bay's description.
    [[nodiscard]] QJsonObject drive(const QString &id) const;
    // The folder holding the files of the drive's (first) volume: its mount
    // point while mounted, its kept contents while not; empty without a volume.
    [[nodiscard]] QString volumeFiles(const QString &id) const;
    [[nodiscard]] QString volumeName(const QString &id) const;
    [[nodiscard]] QString mountPoint(const QString &id) const;
    // How long every erase of this bay takes.
    void setEraseSeconds(double seconds);

private:
    QTemporaryDir m_tmp;
    QString m_dir;
    bool m_ok = false;
};

// A stand-in for our diskutil, first on this process's PATH (and the bay in
// QUILLMERE_BAY) while it lives. It notes every command line it is given and
// hands it to the real tool, except one whose words match the shell pattern
// `hangOn`: that one waits, until release() lets it (and every later one) go
// on to the real tool, or for good. The first `passFirst` matching commands
// go through unheld.
class ToolShim {
public:
    explicit ToolShim(const Bay &bay, const QString &hangOn = QString(), int passFirst = 0);
    ~ToolShim();
    ToolShim(const ToolShim &) = delete;
    ToolShim &operator=(const ToolShim &) = delete;

    // The command lines given so far, in order (only the words after "diskutil").
    [[nodiscard]] QStringList calls() const;
    // The process id of the command that does not answer; 0 until one runs.
    [[nodiscard]] qint64 heldPid() const;
    // Held commands go on to the real tool from now on.
    void release();
    // The first command whose words match `pattern` (past the first `skip`
    // that match) first runs `shellCommand`, as someone swapping a stick at
    // that very moment would, then goes on.
    void onceOn(const QString &pattern, const QString &shellCommand, int skip = 0);
    // Whether onceOn's command has run.
    [[nodiscard]] bool fired() const;
    // What a command was told through its environment by the job.
    struct Told {
        QString words;
        QString source;   // QUILLMERE_SOURCE
        QString identity; // QUILLMERE_EXPECT_IDENTITY
    };
    [[nodiscard]] QList<Told> told() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_savedPath;
};

// Whether a process has ended (a zombie waiting for its parent counts as ended).
[[nodiscard]] bool processGone(qint64 pid);

// The processes still running on this bay (the bay's folder in their
// environment), this test itself aside: a disk tool a job left behind.
[[nodiscard]] QList<qint64> processesOnBay(const Bay &bay);

// Environment for a child that works on this bay.
[[nodiscard]] QProcessEnvironment environmentFor(const Bay &bay);

struct BatchResult {
    int exitCode = -1;
    QString out; // everything printed on standard output
    QString err;
    // The log lines printed, without the progress lines between them.
    [[nodiscard]] QStringList lines() const;
    [[nodiscard]] QStringList progress() const;
};

// Runs quillmere-batch to its end (at most two minutes).
BatchResult runBatch(const Bay &bay, const QStringList &args);

// Creates a file of `size` bytes: pseudo-random content, or a hole when sparse.
void writeFile(const QString &path, qint64 size, bool sparse = false);
void writeText(const QString &path, const QByteArray &text);

// Relative paths of every file below dir (hidden ones included), sorted.
[[nodiscard]] QStringList filesBelow(const QString &dir);
[[nodiscard]] bool sameContent(const QString &a, const QString &b);

// The lines without the "Drive /dev/…: …" line per drive the runner ends with.
[[nodiscard]] QStringList withoutDriveLines(QStringList lines);
// The runner's closing line for `disk`; empty when there is none.
[[nodiscard]] QString driveLine(const QStringList &lines, const QString &disk);

// Position of the first line equal to `line` at or after `from`, or -1.
[[nodiscard]] qsizetype indexOfLine(const QStringList &lines, const QString &line, qsizetype from = 0);

} // namespace E2e
