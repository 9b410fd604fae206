#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// The one table from the symbol names the screens use ("checkmark.circle.fill",
// "externaldrive.fill", …) to glyphs of the Material Icons font.
class Symbols : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The glyph as text, or an empty text for a name the table lacks.
    Q_INVOKABLE static QString glyph(const QString &name);
    Q_INVOKABLE static bool has(const QString &name);
    [[nodiscard]] static QStringList names();
};
