#pragma once

#include <QString>

#include <optional>

// The last look before a write through a descriptor someone else opened for
// us (udisks' OpenDevice): the device it leads to must be the disk picked,
// whatever a path or an object path led to meanwhile.
namespace Descriptor {

// What the descriptor must lead to: a block device of this number (0: not
// known), on the disk attachment the identity names ("diskseq N, …"; none:
// not checked).
struct Expected {
    quint64 device = 0;
    QString identity;
};

// Why `fd` is not the expected device, in words that follow "/dev/X ";
// nothing when it is.
[[nodiscard]] std::optional<QString> problem(int fd, const Expected &expected);

// The kernel's sequence number an identity names; "" when it names none.
[[nodiscard]] QString sequenceOf(const QString &identity);

} // namespace Descriptor
