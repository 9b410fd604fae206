#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// Saving the activity log and the batch report: the desktop's save dialog
// proposes a name; the file is written completely or not at all.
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
    // Asks where (proposing "Quillmere-report.csv"), then writes the last
    // batch's report as CSV or JSON by the name; a failure is said in the log.
    Q_INVOKABLE static void saveReport();

    // Tests answer the dialog themselves; an empty chooser restores it.
    static void setChooser(SaveChooser chooser);
};
