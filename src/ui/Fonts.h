#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The typefaces the screens draw with. load() registers Debian's Inter,
// JetBrains Mono, Noto Color Emoji and Material Icons from their installed
// files; whatever is missing falls back to the desktop's own sans and mono.
class Fonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString sans READ sans CONSTANT)
    Q_PROPERTY(QString mono READ mono CONSTANT)
    Q_PROPERTY(QString emoji READ emoji CONSTANT)
    Q_PROPERTY(QString icons READ icons CONSTANT)
    Q_PROPERTY(bool iconsLoaded READ iconsLoaded CONSTANT)

public:
    using QObject::QObject;

    // Once, before the first window; later calls do nothing.
    static void load();

    [[nodiscard]] static QString sans();
    [[nodiscard]] static QString mono();
    [[nodiscard]] static QString emoji();
    [[nodiscard]] static QString icons();
    [[nodiscard]] static bool iconsLoaded();
};
