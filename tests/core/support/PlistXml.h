#pragma once

#include <QByteArray>
#include <QVariant>

// Writes a property list in the XML encoding the disk utility prints, from
// QVariantMap / QVariantList / QString / bool / integers / double. Kept apart
// from the code under test so a fault in its writer cannot hide one in its reader.
QByteArray plistXml(const QVariant &value);
