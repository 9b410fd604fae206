#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A drive of 128 GiB or more gets a warning wherever drives are shown or used.
inline constexpr qint64 kLargeDriveBytes = 137438953472LL; // 128 * 2^30

struct USBDrive {
    QString node;    // whole-disk identifier, e.g. disk4 (no /dev/)
    QString display; // volume name, or "[" + media name + "]"
    qint64 sizeBytes = 0;
    QString proto;
    bool eligible = true;
    std::optional<QString> excludeReason;
    // Differs for another disk, and for the same one attached again; "" when
    // the disk tool gives none.
    QString identity;
    // Where the stick sits: the chain of hub ports from the host controller
    // ("2-1.3"); "" when unknown.
    QString port;
    QString serial; // the drive's own serial number; "" when it reports none
    QString media;  // what the drive calls itself ("Kingston DataTraveler")

    [[nodiscard]] QString id() const { return node; }
    [[nodiscard]] bool isLarge() const { return sizeBytes >= kLargeDriveBytes; }

    friend bool operator==(const USBDrive &, const USBDrive &) = default;
};

inline size_t qHash(const USBDrive &d, size_t seed = 0)
{
    return qHashMulti(seed, d.node, d.display, d.sizeBytes, d.proto, d.eligible,
                      d.excludeReason.has_value(), d.excludeReason.value_or(QString()), d.identity, d.port, d.serial,
                      d.media);
}

class TargetFilesystem {
public:
    enum Case { exFAT, fat32, apfs, hfsPlus };

    constexpr TargetFilesystem(Case c = exFAT) : m_case(c) {} // NOLINT: implicit by design

    [[nodiscard]] static QList<TargetFilesystem> allCases() { return {exFAT, fat32, apfs, hfsPlus}; }
    // Accepts exactly the four case names, case-sensitively.
    [[nodiscard]] static std::optional<TargetFilesystem> fromRawValue(const QString &raw);

    [[nodiscard]] constexpr Case value() const { return m_case; }
    [[nodiscard]] QString rawValue() const;
    [[nodiscard]] QString id() const { return rawValue(); }
    [[nodiscard]] QString displayName() const;
    [[nodiscard]] QString eraseFormat() const;
    [[nodiscard]] QString volumeType() const;
    [[nodiscard]] QString summary() const;

    friend constexpr bool operator==(TargetFilesystem a, TargetFilesystem b) { return a.m_case == b.m_case; }
    friend constexpr bool operator==(TargetFilesystem a, Case b) { return a.m_case == b; }

private:
    Case m_case;
};

inline size_t qHash(TargetFilesystem fs, size_t seed = 0) { return qHash(int(fs.value()), seed); }

// A drive whose read-back did not match what was written to it.
struct ReadBackFault {
    QString node;
    QString file;   // relative path of the first file that differs or cannot be read
    QString reason; // one short phrase

    friend bool operator==(const ReadBackFault &, const ReadBackFault &) = default;
};

class JobOutcome {
public:
    enum Kind { Success, Failure, EjectIncomplete, ReadBackFailed };

    [[nodiscard]] static JobOutcome success() { return JobOutcome(Success, {}); }
    [[nodiscard]] static JobOutcome failure() { return JobOutcome(Failure, {}); }
    // The batch went on without drives that failed ("keep going"): `dropped`
    // say where each stopped and why, `stuck` are the drives left attached.
    [[nodiscard]] static JobOutcome failure(const QList<ReadBackFault> &dropped, const QStringList &stuck)
    {
        JobOutcome o(Failure, stuck);
        o.m_faults = dropped;
        return o;
    }
    [[nodiscard]] static JobOutcome ejectIncomplete(const QStringList &nodes) { return JobOutcome(EjectIncomplete, nodes); }
    // Everything was copied and the eject tried, but some drives read back
    // wrong; `stuck` are the drives that stayed attached, as for ejectIncomplete.
    [[nodiscard]] static JobOutcome readBackFailed(const QList<ReadBackFault> &faults, const QStringList &stuck)
    {
        JobOutcome o(ReadBackFailed, stuck);
        o.m_faults = faults;
        return o;
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The drives that stayed attached; empty unless kind() is EjectIncomplete
    // or ReadBackFailed, or a failure some drives dropped out of.
    [[nodiscard]] const QStringList &nodes() const { return m_nodes; }
    // The drives that failed the read-back, or dropped out of a batch that
    // went on without them, in drive order.
    [[nodiscard]] const QList<ReadBackFault> &faults() const { return m_faults; }

    friend bool operator==(const JobOutcome &, const JobOutcome &) = default;

private:
    JobOutcome(Kind k, QStringList nodes) : m_kind(k), m_nodes(std::move(nodes)) {}
    Kind m_kind;
    QStringList m_nodes;
    QList<ReadBackFault> m_faults;
};

struct PayloadSummary {
    qint64 bytes = 0;
    qint64 files = 0;
    qint64 hidden = 0;

    friend bool operator==(const PayloadSummary &, const PayloadSummary &) = default;
};
