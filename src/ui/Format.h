#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// Number and place texts the screens share with the rest of the system.
class Format : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString onThisComputer READ onThisComputer CONSTANT)
    Q_PROPERTY(QString chooseFromThisComputer READ chooseFromThisComputer CONSTANT)
    Q_PROPERTY(QString nameInFileManager READ nameInFileManager CONSTANT)
    // The four filesystems in order: maps of "id" (the raw value),
    // "displayName" and "summary".
    Q_PROPERTY(QVariantList filesystems READ filesystems CONSTANT)

public:
    using QObject::QObject;

    // The one byte text of the system (1.5 GB, 512 KB, …).
    Q_INVOKABLE static QString bytes(qint64 n);
    // A drive's capacity as the drive rows show it: bytes / 2^30, "%.1f GB".
    Q_INVOKABLE static QString capacity(qint64 sizeBytes);

    // "ExFAT", "MS-DOS (FAT32)", …; empty for anything but a raw value.
    Q_INVOKABLE static QString filesystemName(const QString &raw);
    [[nodiscard]] static QVariantList filesystems();

    // This desktop's wording of the texts that name places of the computer.
    [[nodiscard]] static QString onThisComputer();
    [[nodiscard]] static QString chooseFromThisComputer();
    [[nodiscard]] static QString nameInFileManager();
};
