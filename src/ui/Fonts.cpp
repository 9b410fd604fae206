/*
 * Registers font files with Qt and keeps the resulting family names in one process-wide record
 * that the getters read. load() fills that record, then substitutes system families for a missing
 * sans or mono, and last sets the application font. The getters do not load anything themselves:
 * before load() they return empty texts.
 */
#include "Fonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>

#include <initializer_list>

namespace {

struct Loaded {
    QString sans;
    QString mono;
    QString emoji;
    QString icons;
    bool done = false;
};

Loaded &loaded()
{
    static Loaded l;
    return l;
}

// Registers the named files of `dir`; returns the family of the first one
// that loads, or nothing.
QString addFamily(const QString &dir, std::initializer_list<const char *> files)
{
    QString family;
    // The loop goes on after a family is found, because the remaining files carry the other
    // weights. If the first file is missing and the second loads, the second one's family is
    // returned.
    for (const char *file : files) {
        const int id = QFontDatabase::addApplicationFont(QDir(dir).filePath(QString::fromLatin1(file)));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (family.isEmpty() && !families.isEmpty())
            family = families.first();
    }
    return family;
}

} // namespace

void Fonts::load()
{
    Loaded &l = loaded();
    if (l.done)
        return;
    // Set before the work, so a run that found no files is not repeated either.
    l.done = true;

    // Only the weights the screens use.
    l.sans = addFamily(QStringLiteral("/usr/share/fonts/opentype/inter"),
                       {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf", "Inter-Bold.otf",
                        "Inter-Light.otf"});
    l.mono = addFamily(QStringLiteral("/usr/share/fonts/truetype/jetbrains-mono"),
                       {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf", "JetBrainsMono-SemiBold.ttf",
                        "JetBrainsMono-Bold.ttf"});
    l.emoji = addFamily(QStringLiteral("/usr/share/fonts/truetype/noto"), {"NotoColorEmoji.ttf"});
    l.icons = addFamily(QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont"),
                        {"MaterialIcons-Regular.ttf"});

    // Only sans and mono get a substitute. The emoji and icon families stay empty when their files
    // are missing, which is what iconsLoaded() reports.
    if (l.sans.isEmpty())
        l.sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (l.mono.isEmpty())
        l.mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();

    // The screens name these two, so a missing font falls back per family.
    QFont::insertSubstitution(QStringLiteral("Quillmere Sans"), l.sans);
    QFont::insertSubstitution(QStringLiteral("Quillmere Mono"), l.mono);

    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QFont font(l.sans);
        // A font built from a family alone has a default size, so the application's current size
        // is carried over.
        font.setPointSizeF(QGuiApplication::font().pointSizeF());
        QGuiApplication::setFont(font);
    }
}

QString Fonts::sans() { return loaded().sans; }
QString Fonts::mono() { return loaded().mono; }
QString Fonts::emoji() { return loaded().emoji; }
QString Fonts::icons() { return loaded().icons; }
bool Fonts::iconsLoaded() { return !loaded().icons.isEmpty(); }
