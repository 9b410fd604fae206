#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <optional>

// A fresh simulated bay in a temporary folder, and the real diskutil and
// quillmere-bay run against it as child processes.
struct ToolRun {
    int code = -1;
    QString out;
    QString err;
};

class TestBay {
public:
    // An empty bay whose erases take eraseSeconds.
    explicit TestBay(double eraseSeconds = 0.04);

    [[nodiscard]] bool isValid() const { return m_valid; }
    [[nodiscard]] QString dir() const { return m_dir.path() + QStringLiteral("/bay"); }
    [[nodiscard]] QString volumesDir() const { return dir() + QStringLiteral("/Volumes"); }
    [[nodiscard]] QString descriptionPath() const { return dir() + QStringLiteral("/bay.json"); }

    ToolRun diskutil(const QStringList &args) const;
    // quillmere-bay <command> <this bay> <args>
    ToolRun bay(const QString &command, const QStringList &args = {}) const;
    // Adds a drive and returns its identifier ("" on failure).
    QString add(const QStringList &args) const;

    // diskutil's property list for these arguments; empty when it printed none.
    QVariantMap plist(const QStringList &args) const;
    QVariantMap info(const QString &idOrPath) const { return plist({"info", "-plist", idOrPath}); }
    // MountPoint of a volume, or "" (also when it is unknown).
    QString mountPoint(const QString &id) const;
    // Polls until the volume is mounted; its mount point or "".
    QString waitForMount(const QString &id, double timeoutSeconds = 5) const;
    // Whole-disk identifiers of "list -plist" (optionally with filter words).
    QStringList wholeDisks(const QStringList &filter = {}) const;

    QJsonObject description() const;
    QByteArray descriptionBytes() const;

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

ToolRun runTool(const QString &program, const QStringList &args, const QString &bay = {});
// diskutil's property list for these arguments on the bay in bayDir.
QVariantMap diskutilPlist(const QString &bayDir, const QStringList &args);

QString diskutilPath();
QString bayToolPath();
QString libexecDir();

// Writes a small file and reads one back.
bool writeText(const QString &path, const QByteArray &text);
std::optional<QByteArray> readText(const QString &path);
