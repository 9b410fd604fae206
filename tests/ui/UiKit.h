#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>

namespace E2e {
class Bay;
}

// What the QML tests cannot do from QML: put the application's model into a
// given state, run real jobs on a simulated bay of their own, and read the
// module's sources. Exposed to the tests as the singleton `Kit`.
class UiKit : public QObject {
    Q_OBJECT

public:
    explicit UiKit(QObject *parent = nullptr);
    ~UiKit() override;

    // The model's fields back to those of a fresh model.
    Q_INVOKABLE void resetModel();
    // Maps with "node", "display", "sizeBytes" (and optionally "eligible", "port").
    Q_INVOKABLE void setDrives(const QVariantList &drives);
    // Step 6 as a finished job leaves it: one record per map with "node",
    // "display", "sizeBytes" and "outcome" ("safe", "ejectIncomplete" or
    // "failed"), and the job's result title.
    Q_INVOKABLE void setResults(const QVariantList &rows, const QString &title);
    // A new empty folder that lives as long as the kit.
    Q_INVOKABLE QString makeFolder();
    Q_INVOKABLE QString readFile(const QString &path) const;

    // Starts a whole batch from the model on a fresh bay with one drive per
    // entry of `faults` (each a list of `quillmere-bay add` options) and a
    // small source folder. `quick` shortens the job's waits.
    Q_INVOKABLE bool startBatch(const QVariantList &faults, bool quick);
    // While held, measurements of the source wait before they start.
    Q_INVOKABLE void holdMeasurements(bool hold);
    // Answers the log's save dialog with `path` ("" = cancel) from now on.
    Q_INVOKABLE void answerSaveDialog(const QString &path);
    Q_INVOKABLE int saveDialogsShown() const { return m_saveDialogs; }

    // What a screen reader finds in item's window, depth first: one map per
    // visible accessible object with role (its name, e.g. "Button"), name,
    // description, objectName and the states checkable, checked, disabled,
    // focusable.
    Q_INVOKABLE QVariantList accessibleTree(QObject *item) const;

    // Every quoted name on a line of the module's QML that names a symbol.
    Q_INVOKABLE QStringList symbolNamesInSources() const;

private:
    QTemporaryDir m_tmp;
    int m_folders = 0;
    int m_saveDialogs = 0;
    std::unique_ptr<E2e::Bay> m_bay;
    std::shared_ptr<struct Gate> m_gate;
};
