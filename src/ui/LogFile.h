#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// Saving the activity log: the desktop's save dialog proposes
// "Quillmere-log.txt"; the text is written as UTF-8, completely or not at all.
class LogFile : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // Returns the chosen file, or nothing when the user cancelled.
    using SaveChooser = std::function<std::optional<QString>()>;

    using QObject::QObject;

    // Asks where, then writes; a cancel or a failed write leaves no trace.
    Q_INVOKABLE static void save(const QString &text);
    // Replaces `path` atomically; false when anything failed.
    Q_INVOKABLE static bool write(const QString &path, const QString &text);

    // Tests answer the dialog themselves; an empty chooser restores it.
    static void setChooser(SaveChooser chooser);
};
