#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

// A scripted `diskutil` put first on PATH for the lifetime of the object. It
// answers command lines from property lists given by the test and records
// every call's arguments. Command lines without an answer fail the way the
// real tool does for an unknown disk ("Could not find disk: X", exit 1).
class FakeDiskutil {
public:
    FakeDiskutil();
    ~FakeDiskutil();
    FakeDiskutil(const FakeDiskutil &) = delete;
    FakeDiskutil &operator=(const FakeDiskutil &) = delete;

    // `args` is the argument list as the tool receives it, e.g. {"info", "-plist", "disk4"}.
    // With nth > 0 the answer applies only to the nth call of that command line.
    void answer(const QStringList &args, const QByteArray &out, int code = 0, const QByteArray &err = {},
                int nth = 0);
    void answerPlist(const QStringList &args, const QVariant &plist, int nth = 0);
    // A checked-in property list from tests/core/fixtures.
    void answerFixture(const QStringList &args, const QString &fixture);

    // "info -plist <id>" answered with this dictionary.
    void info(const QString &id, const QVariantMap &dict, int nth = 0);

    // Every call so far, in order, each as the tool's argument list.
    [[nodiscard]] QList<QStringList> calls() const;
    // The same joined with single spaces, as a person reads a command line.
    [[nodiscard]] QStringList callLines() const;

    [[nodiscard]] QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

QString fixturePath(const QString &name);

// The whole-disk listing entry the tool prints for a disk with these partitions.
QVariantMap diskEntry(const QString &id, const QStringList &partitions = {});

// Argument lists of the commands the services send.
QStringList infoArgs(const QString &id);
QStringList listArgs(const QString &id);

// A listing answer holding these whole-disk entries.
QVariantMap listing(const QVariantList &entries);
