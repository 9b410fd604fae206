#include "LogFile.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSaveFile>

namespace {

LogFile::SaveChooser &chooser()
{
    static LogFile::SaveChooser c;
    return c;
}

std::optional<QString> askWhere()
{
    // The file dialog is a widget; without a widget application there is none.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return std::nullopt;
    const QString path = QFileDialog::getSaveFileName(
        nullptr, QObject::tr("Save activity log"), QDir::home().filePath(QStringLiteral("Quillmere-log.txt")),
        QObject::tr("Plain text (*.txt)"));
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace

void LogFile::save(const QString &text)
{
    const std::optional<QString> path = chooser() ? chooser()() : askWhere();
    if (path)
        write(*path, text);
}

bool LogFile::write(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void LogFile::setChooser(SaveChooser c) { chooser() = std::move(c); }
