/*
 * Cuts and compares text by the characters a reader sees, and converts numbers and sizes to text
 * and back. Both size formatters take their decimals and rounding from formatFixed. They divide by
 * powers of 1024 yet write GB, which parseSize reads as a power of 1000, so formatted text does
 * not parse back to the same count.
 */
#include "Texts.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <charconv>
#include <cmath>

namespace DiskService {

QString firstCharacters(const QString &text, int n)
{
    if (n <= 0)
        return {};
    // Grapheme boundaries are counted, not QChars, so an accent or surrogate pair is never split;
    // a text with fewer than n clusters falls through and comes back whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count == n)
            return text.left(finder.position());
    }
    return text;
}

QString lastCharacters(const QString &text, int n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int count = 0;
    while (finder.toPreviousBoundary() != -1) {
        if (++count == n)
            return text.mid(finder.position());
    }
    return text;
}

// printf's "%.Nf" in the C locale, whatever locale the application runs in:
// halves round to even, as printf does, where QString::asprintf rounds them up.
QString formatFixed(double value, int decimals)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return QString::fromLatin1(buf, res.ptr - buf);
}

std::optional<qint64> parseSize(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*([KMGT]i?B?|B)?\\s*$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    double n = m.captured(1).toDouble();
    const QString unit = m.captured(2).toUpper();
    if (!unit.isEmpty() && unit != u"B") {
        // The upper-cased unit decides the base: "2 KiB" gives 2048, "2kb" gives 2000.
        const double base = unit.contains(QLatin1Char('I')) ? 1024.0 : 1000.0;
        const int power = int(QStringLiteral("KMGT").indexOf(unit.at(0))) + 1;
        for (int i = 0; i < power; ++i)
            n *= base;
    }
    // Must precede the cast, which is undefined for a double beyond qint64. The cast drops
    // fractions: "1.5 B" gives 1.
    if (n < 0 || n > 9.0e18)
        return std::nullopt;
    return qint64(n);
}

QString driveSize(qint64 sizeBytes) { return formatFixed(double(sizeBytes) / 1073741824.0, 1) + QStringLiteral(" GB"); }

QString formatBytes(qint64 n)
{
    const double d = static_cast<double>(n);
    // The unit is chosen before rounding, so 1048575 bytes read "1024 KB", not "1 MB".
    if (n >= 1073741824LL)
        return formatFixed(d / 1073741824.0, 1) + QStringLiteral(" GB");
    if (n >= 1048576LL)
        return formatFixed(d / 1048576.0, 0) + QStringLiteral(" MB");
    if (n >= 1024LL)
        return formatFixed(d / 1024.0, 0) + QStringLiteral(" KB");
    return QString::number(n) + QStringLiteral(" B");
}

bool sameText(const QString &a, const QString &b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace DiskService
