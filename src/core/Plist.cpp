/*
 * Converts property lists to and from QVariant trees through libplist, and reads typed values out
 * of the resulting maps. parse builds the node tree, copies it into Qt values with toVariant and
 * frees it; toXml goes the other way through fromVariant. The lookup functions work on the copied
 * maps alone, so they need no libplist node to stay alive. They check the stored type, which makes
 * the types toVariant chooses part of their contract.
 */
#include "Plist.h"

#include <QDateTime>
#include <QTimeZone>

#include <plist/plist.h>

#include <memory>

namespace {

// Freeing a root frees all nodes below it, so only roots are put in a PlistPtr; a child held by
// one would be freed twice.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Seconds between the Unix epoch and the property-list epoch (2001-01-01).
constexpr qint64 kPlistEpochOffset = 978307200;

// Copies a node and, by recursion, its children, without taking ownership. A kind not handled here
// becomes an invalid QVariant: inside a container it stays as an entry, at the root it makes parse
// fail.
QVariant toVariant(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        // All bits set, for example, comes out as -1.
        plist_get_uint_val(node, &v);
        // libplist keeps every integer as 64 raw bits; negatives come back as
        // their two's complement.
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char *s = nullptr;
        plist_get_string_val(node, &s);
        // The library hands out its own copy of the text, which must be freed once Qt has taken
        // the characters.
        QString str = QString::fromUtf8(s ? s : "");
        free(s);
        return QVariant(str);
    }
    case PLIST_DATA: {
        char *d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        // Built with an explicit length, so zero bytes inside the data survive.
        QByteArray bytes(d, static_cast<qsizetype>(len));
        free(d);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Widening `sec` before the arithmetic keeps it from overflowing 32 bits. With `sec` and
        // `usec` at 0 the result is 978307200000 ms, the start of 2001 in UTC; fractions below a
        // millisecond are dropped.
        return QVariant(QDateTime::fromMSecsSinceEpoch((qint64(sec) + kPlistEpochOffset) * 1000 + usec / 1000,
                                                       QTimeZone::utc()));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            list.append(toVariant(plist_array_get_item(node, i)));
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end of the dictionary.
            if (!key)
                break;
            map.insert(QString::fromUtf8(key), toVariant(value));
            // The key is a copy made for this round, while `value` still belongs to the tree and
            // must not be freed.
            free(key);
        }
        free(it);
        return QVariant(map);
    }
    default:
        return QVariant();
    }
}

// Returns a new node the caller owns. Adding it to an array or dictionary passes it to that
// container, so only the outermost node is left to free.
plist_t fromVariant(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        // Negative numbers keep their 64 bits through the cast, and the cast in toVariant restores
        // them.
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        // Moves to the 2001 epoch before splitting: 978307201500 ms leaves 1500, which gives 1
        // second and 500000 microseconds.
        const qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
        return plist_new_date(static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t arr = plist_new_array();
        // toList also turns a QStringList into variants, so both list types share this loop.
        for (const QVariant &item : v.toList())
            plist_array_append_item(arr, fromVariant(item));
        return arr;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    default:
        // Strings arrive here along with every type not named above; an invalid QVariant is
        // written as an empty string.
        return plist_new_string(v.toString().toUtf8().constData());
    }
}

} // namespace

namespace Plist {

std::optional<QVariant> parse(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    // The returned status is not used; a root that is still null is the sign of unreadable input.
    if (!root)
        return std::nullopt;
    // Takes ownership before the conversion, so the tree is released on each way out.
    PlistPtr owner(root);
    QVariant v = toVariant(root);
    if (!v.isValid())
        return std::nullopt;
    return v;
}

QByteArray toXml(const QVariant &value)
{
    PlistPtr root(fromVariant(value));
    char *xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root.get(), &xml, &len);
    // Copies the text, since the buffer has to be freed here.
    QByteArray out(xml, static_cast<qsizetype>(len));
    free(xml);
    return out;
}

// The fallback also applies when the key exists but holds something other than a string.
QString string(const QVariantMap &dict, const QString &key, const QString &fallback)
{
    return optString(dict, key).value_or(fallback);
}

std::optional<QString> optString(const QVariantMap &dict, const QString &key)
{
    const auto it = dict.constFind(key);
    if (it == dict.cend() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

// Nothing is converted: an integer 1 under the key gives no value, not true.
std::optional<bool> boolean(const QVariantMap &dict, const QString &key)
{
    const auto it = dict.constFind(key);
    if (it == dict.cend() || it->typeId() != QMetaType::Bool)
        return std::nullopt;
    return it->toBool();
}

// Parsed integers arrive as LongLong; the other integer types occur in maps built in code. A real
// is cut toward zero, so 3.9 gives 3.
std::optional<qint64> integer(const QVariantMap &dict, const QString &key)
{
    const auto it = dict.constFind(key);
    if (it == dict.cend())
        return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
        return it->toLongLong();
    case QMetaType::Double:
        return static_cast<qint64>(it->toDouble());
    default:
        return std::nullopt;
    }
}

// All or nothing: one item that is not a dictionary voids the whole result. An empty array gives
// an empty list, which callers can tell from a missing key.
std::optional<QList<QVariantMap>> dicts(const QVariantMap &dict, const QString &key)
{
    const auto it = dict.constFind(key);
    if (it == dict.cend() || it->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<QVariantMap> out;
    for (const QVariant &item : it->toList()) {
        if (item.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        out.append(item.toMap());
    }
    return out;
}

} // namespace Plist
