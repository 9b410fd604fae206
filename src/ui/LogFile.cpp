/*
 * Asks for a file name, then writes the log text or has the engine's last report write itself.
 * Both save paths ask the installed chooser first and open the dialog when there is none; a cancel
 * ends them before anything is written.
 */
#include "LogFile.h"

#include "AppModels.h"
#include "BatchReport.h"
#include "CopyEngine.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSaveFile>

namespace {

LogFile::SaveChooser &chooser()
{
    // Created on first use as an empty function, which tests false and so selects the real dialog.
    static LogFile::SaveChooser c;
    return c;
}

std::optional<QString> askWhere(const QString &title, const QString &name, const QString &filters)
{
    // The file dialog is a widget; without a widget application there is none.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return std::nullopt;
    const QString path = QFileDialog::getSaveFileName(nullptr, title, QDir::home().filePath(name), filters);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace

void LogFile::save(const QString &text)
{
    const std::optional<QString> path =
        chooser() ? chooser()()
                  : askWhere(QObject::tr("Save activity log"), QStringLiteral("Quillmere-log.txt"), QObject::tr("Plain text (*.txt)"));
    if (path)
        write(*path, text);
}

void LogFile::saveReport()
{
    CopyEngine *engine = AppModels::engine();
    if (!engine)
        return;
    std::optional<QString> path =
        chooser() ? chooser()()
                  : askWhere(QObject::tr("Save batch report"), QStringLiteral("Quillmere-report.csv"),
                             QObject::tr("Spreadsheet (*.csv);;JSON (*.json)"));
    if (!path)
        return;
    // A name typed without its ending gets the spreadsheet's.
    if (!BatchReport::knownFormat(*path))
        *path += QStringLiteral(".csv");
    // save() returns a text when it fails and nothing when it succeeds, so the log line appears
    // for failures alone.
    if (const auto why = engine->lastReport().save(*path))
        engine->appendLog(QStringLiteral("⚠️ The report could not be saved to ") + *path + QStringLiteral(": ") + *why);
}

bool LogFile::write(const QString &path, const QString &text)
{
    // QSaveFile writes to a temporary file and puts it in place in commit(); until then an
    // existing file keeps its contents.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    // Compared in UTF-8 bytes, not characters: "é" is one character but two bytes.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void LogFile::setChooser(SaveChooser c) { chooser() = std::move(c); }
