#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Property lists as Qt values. Dictionaries become QVariantMap, arrays
// QVariantList, integers qint64, reals double, strings QString, booleans bool,
// dates QDateTime and data QByteArray.
namespace Plist {

// Parses XML or binary property lists; nothing for anything unparsable.
[[nodiscard]] std::optional<QVariant> parse(const QByteArray &bytes);

// XML encoding of a value built from the types above (qint64/int/uint become
// integers, double a real). Used by our disk utility to answer like the real one.
[[nodiscard]] QByteArray toXml(const QVariant &value);

// Typed reads with defaults. A missing key and a value of another kind are
// alike: both give the default.
[[nodiscard]] QString string(const QVariantMap &dict, const QString &key, const QString &fallback = {});
[[nodiscard]] std::optional<QString> optString(const QVariantMap &dict, const QString &key);
[[nodiscard]] std::optional<bool> boolean(const QVariantMap &dict, const QString &key);
[[nodiscard]] std::optional<qint64> integer(const QVariantMap &dict, const QString &key);
// The dictionaries of an array; nothing when the key is missing or not an
// array of dictionaries.
[[nodiscard]] std::optional<QList<QVariantMap>> dicts(const QVariantMap &dict, const QString &key);

} // namespace Plist
