/*
 * Turns a QVariant tree into the text of an XML property list. plistXml lays down the fixed header
 * and the closing tag, and between them write walks the value, calling itself for each map value
 * and list item. Both append to one shared QByteArray, and depth does nothing but set the tabs.
 */
#include "PlistXml.h"

#include <QVariantList>
#include <QVariantMap>

namespace {

QByteArray escaped(const QString &s)
{
    return s.toHtmlEscaped().toUtf8();
}

void write(QByteArray &out, const QVariant &v, int depth)
{
    const QByteArray indent(depth, '\t');
    switch (v.typeId()) {
    case QMetaType::QVariantMap: {
        out += indent + "<dict>\n";
        // The copy is named because toMap returns by value, and both iterators must come from the
        // same map.
        const QVariantMap map = v.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            out += indent + "\t<key>" + escaped(it.key()) + "</key>\n";
            write(out, it.value(), depth + 1);
        }
        out += indent + "</dict>\n";
        break;
    }
    case QMetaType::QVariantList:
        out += indent + "<array>\n";
        for (const QVariant &item : v.toList())
            write(out, item, depth + 1);
        out += indent + "</array>\n";
        break;
    case QMetaType::Bool:
        out += indent + (v.toBool() ? "<true/>\n" : "<false/>\n");
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
        out += indent + "<integer>" + QByteArray::number(v.toLongLong()) + "</integer>\n";
        break;
    case QMetaType::Double:
        // Seventeen significant digits are enough for a double to be read back exactly.
        out += indent + "<real>" + QByteArray::number(v.toDouble(), 'g', 17) + "</real>\n";
        break;
    default:
        // Any other type lands here, so an unsigned integer is written as a string.
        out += indent + "<string>" + escaped(v.toString()) + "</string>\n";
        break;
    }
}

} // namespace

QByteArray plistXml(const QVariant &value)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\">\n";
    write(out, value, 0);
    out += "</plist>\n";
    return out;
}
