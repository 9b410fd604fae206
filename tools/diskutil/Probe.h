#pragma once

#include "CounterfeitCheck.h"

#include <QString>
#include <QVariantMap>

#include <memory>

// A whole disk opened for the capacity probe: reads and writes that bypass
// the machine's cache. Buffers are aligned to CounterfeitCheck::kBlockBytes.
class ProbeDevice {
public:
    virtual ~ProbeDevice() = default;
    // Each returns "" when it worked, otherwise the system's reason.
    virtual QString write(qint64 offset, const char *data, qint64 bytes) = 0;
    virtual QString read(qint64 offset, char *data, qint64 bytes) = 0;
    virtual QString flush() = 0;
};

// ProbeDevice on an open file descriptor (a disk opened with O_DIRECT, or an
// image file); closes it when done.
class FdProbeDevice : public ProbeDevice {
public:
    explicit FdProbeDevice(int fd) : m_fd(fd) {}
    ~FdProbeDevice() override;
    FdProbeDevice(const FdProbeDevice &) = delete;
    FdProbeDevice &operator=(const FdProbeDevice &) = delete;
    QString write(qint64 offset, const char *data, qint64 bytes) override;
    QString read(qint64 offset, char *data, qint64 bytes) override;
    QString flush() override;

protected:
    int m_fd;
};

struct ProbeReport {
    enum class Kind { Genuine, Counterfeit, IoError };
    Kind kind = Kind::Genuine;
    CounterfeitCheck::Verdict verdict; // of the last pass
    int passes = 0;
    double seconds = 0;
    QString ioError; // IoError: what failed where
};

// Stamps the plan's blocks, pushes the stick's cache out with a sequential
// scratch write (stamped too), reads every block back in random order, reads
// the first MiB and the window whole and decides; a stick that fails is
// tested once more (a fresh nonce, and more blocks where writes were dropped)
// before it is called a counterfeit.
[[nodiscard]] ProbeReport runProbe(ProbeDevice &device, qint64 deviceBytes, const QString &serial,
                                   qint64 scratchBytes = CounterfeitCheck::kScratchBytes);

// The answer of "probeCapacity -plist".
[[nodiscard]] QVariantMap probePlist(const QString &disk, const ProbeReport &report);
// One line for people.
[[nodiscard]] QString probeLine(const QString &disk, const ProbeReport &report);
