/*
 * Tests whether a disk really holds the capacity it reports, by writing stamped blocks across it
 * and reading them back. runProbe() makes a plan and hands it to runPass(), which does the device
 * work and returns a verdict or an I/O error. A counterfeit verdict counts only when a second pass
 * with a fresh plan repeats it. FdProbeDevice carries the reads and writes out on a descriptor,
 * and probePlist() and probeLine() turn the finished report into output.
 */
#include "Probe.h"

#include "CapacityProbe.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace CounterfeitCheck;

namespace {

QString systemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Owns memory aligned to kBlockBytes. Copying is deleted because two owners would free the same
// data. aligned_alloc wants a size that is a multiple of the alignment, so pass whole blocks.
struct AlignedBuffer {
    explicit AlignedBuffer(qint64 bytes) : data(static_cast<char *>(std::aligned_alloc(kBlockBytes, size_t(bytes)))) {}
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    char *data;
};

// The verdict means something only while ioError is empty; a pass cut short leaves it at its
// defaults.
struct Pass {
    Verdict verdict;
    QString ioError;
};

// The order matters: all stamps are written, then the scratch stretch, which pushes them out of
// the drive's cache, then the flush, and only then is anything read. Reading earlier could show
// cached stamps that the medium never kept.
Pass runPass(ProbeDevice &device, const Plan &plan, quint64 orderSeed)
{
    Pass pass;
    AlignedBuffer block(kBlockBytes);
    auto at = [](qint64 b) { return b * kBlockBytes; };
    // Written in random order too: a wrap-around then shows whichever of two
    // blocks sharing a place came second, never always the same one.
    for (const qint64 b : readOrder(plan, orderSeed ^ 0xA5A5A5A5ULL)) {
        const QByteArray bytes = stamp(plan, b);
        std::memcpy(block.data, bytes.constData(), size_t(kBlockBytes));
        const QString err = device.write(at(b), block.data, kBlockBytes);
        if (!err.isEmpty()) {
            pass.ioError = QStringLiteral("writing the test block at byte %1: %2").arg(at(b)).arg(err);
            return pass;
        }
    }
    constexpr qint64 kChunk = 1024 * 1024;
    AlignedBuffer chunk(kChunk);
    if (plan.scratchBytes > 0) {
        for (qint64 done = 0; done < plan.scratchBytes; done += kChunk) {
            // The last piece may be short: 2.5 MiB of scratch goes out as 1 MiB, 1 MiB and 512
            // KiB.
            const qint64 n = std::min(kChunk, plan.scratchBytes - done);
            fillScratch(plan, plan.scratchOffset + done, chunk.data, n);
            const QString err = device.write(plan.scratchOffset + done, chunk.data, n);
            if (!err.isEmpty()) {
                pass.ioError = QStringLiteral("writing the scratch stretch at byte %1: %2").arg(plan.scratchOffset + done).arg(err);
                return pass;
            }
        }
    }
    if (const QString err = device.flush(); !err.isEmpty()) {
        pass.ioError = QStringLiteral("flushing the test blocks: %1").arg(err);
        return pass;
    }
    QList<Reading> readings;
    for (const qint64 b : readOrder(plan, orderSeed)) {
        const QString err = device.read(at(b), block.data, kBlockBytes);
        if (!err.isEmpty()) {
            pass.ioError = QStringLiteral("reading the test block at byte %1: %2").arg(at(b)).arg(err);
            return pass;
        }
        // QByteArray copies the bytes here, so the next read may reuse block.
        readings.append(judge(plan, b, QByteArray(block.data, int(kBlockBytes))));
    }
    // Where wrapped test blocks land: read whole, a header cut by a chunk's
    // end found in the next.
    constexpr qint64 kCarry = 64;
    QByteArray seen(kCarry + kChunk, Qt::Uninitialized);
    for (const Stretch &s : readWhole(plan)) {
        // Starts at zero for each stretch, so the tail of one is never joined to the start of
        // another.
        qint64 carried = 0;
        for (qint64 done = 0; done < s.bytes; done += kChunk) {
            const qint64 n = std::min(kChunk, s.bytes - done);
            if (const QString err = device.read(s.offset + done, chunk.data, n); !err.isEmpty()) {
                pass.ioError = QStringLiteral("reading back the stretch at byte %1: %2").arg(s.offset + done).arg(err);
                return pass;
            }
            std::memcpy(seen.data() + carried, chunk.data, size_t(n));
            const qint64 total = carried + n;
            // The offset passed is that of the first byte in seen: in a second chunk with 63 bytes
            // carried, s.offset + 1048576 - 63.
            readings += scan(plan, s.offset + done - carried, seen.constData(), total);
            // A 64-byte header cut by the chunk's end has at most 63 bytes before the cut. Keeping
            // one byte fewer than kCarry means a whole one can't be carried over and counted
            // twice.
            const qint64 keep = std::min(kCarry - 1, total);
            // The ranges can overlap after a short read: with total 100, 63 bytes move from
            // position 37 to 0.
            std::memmove(seen.data(), seen.constData() + total - keep, size_t(keep));
            carried = keep;
        }
    }
    pass.verdict = decide(plan, readings);
    return pass;
}

} // namespace

FdProbeDevice::~FdProbeDevice()
{
    // The device owns its descriptor; a negative one means there is nothing to close.
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {

// Calls io (pread or pwrite) until all the bytes are through.
template <typename Buffer, typename Io>
QString whole(int fd, Buffer data, qint64 offset, qint64 bytes, Io io, const char *short_)
{
    while (bytes > 0) {
        const ssize_t n = io(fd, data, size_t(bytes), off_t(offset));
        // A signal arrived before any byte moved, so the same call is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so the caller's own text is used for it.
        if (n <= 0)
            return n < 0 ? systemError(errno) : QString::fromLatin1(short_);
        // A short transfer goes on where it stopped: 1024 of 4096 bytes done leaves 3072 at offset
        // + 1024.
        data += n;
        offset += n;
        bytes -= n;
    }
    return {};
}

} // namespace

QString FdProbeDevice::write(qint64 offset, const char *data, qint64 bytes)
{
    return whole(m_fd, data, offset, bytes, ::pwrite, "the device took no more bytes");
}

QString FdProbeDevice::read(qint64 offset, char *data, qint64 bytes)
{
    return whole(m_fd, data, offset, bytes, ::pread, "the device ended early");
}

QString FdProbeDevice::flush()
{
    return ::fsync(m_fd) == 0 ? QString() : systemError(errno);
}

// Ends after one pass when that pass is genuine or fails, and after two at most. A genuine second
// pass overrides a counterfeit first one, and the report keeps the verdict of the last pass run.
ProbeReport runProbe(ProbeDevice &device, qint64 deviceBytes, const QString &serial, qint64 scratchBytes)
{
    QElapsedTimer clock;
    clock.start();
    QRandomGenerator64 *random = QRandomGenerator64::system();
    ProbeReport report;
    Plan plan = makePlan(deviceBytes, serial, random->generate(), random->generate(), scratchBytes);
    for (;;) {
        const Pass pass = runPass(device, plan, random->generate());
        ++report.passes;
        report.verdict = pass.verdict;
        if (!pass.ioError.isEmpty()) {
            report.kind = ProbeReport::Kind::IoError;
            report.ioError = pass.ioError;
            break;
        }
        if (!pass.verdict.counterfeit) {
            report.kind = ProbeReport::Kind::Genuine;
            break;
        }
        if (report.passes == 2) {
            report.kind = ProbeReport::Kind::Counterfeit;
            break;
        }
        // The second pass gets new random values along with the first verdict, so it doesn't
        // simply repeat the same plan.
        plan = again(plan, pass.verdict, random->generate(), random->generate());
    }
    // Set after the loop because a pass that failed returns a default verdict, yet the report must
    // still name the claimed size.
    report.verdict.claimed = deviceBytes;
    report.seconds = double(clock.nsecsElapsed()) / 1e9;
    return report;
}

// The estimated size is present only for a counterfeit. The detail key holds the verdict's detail
// or, after an I/O error, the error text, so read the result key first.
QVariantMap probePlist(const QString &disk, const ProbeReport &report)
{
    using namespace DiskService;
    const Verdict &v = report.verdict;
    QVariantMap m{{QStringLiteral("DeviceIdentifier"), disk},
                  {kProbeClaimedKey, v.claimed},
                  {kProbeTestedKey, v.tested},
                  {kProbeWrappedKey, v.foreign + v.found},
                  {kProbeLostKey, v.lost},
                  {kProbePassesKey, report.passes},
                  {kProbeSecondsKey, report.seconds}};
    switch (report.kind) {
    case ProbeReport::Kind::Genuine:
        m[kProbeResultKey] = kProbeGenuine;
        m[kProbeDetailKey] = v.detail;
        break;
    case ProbeReport::Kind::Counterfeit:
        m[kProbeResultKey] = kProbeCounterfeit;
        m[kProbeEstimatedKey] = v.estimatedReal;
        m[kProbeDetailKey] = v.detail;
        break;
    case ProbeReport::Kind::IoError:
        m[kProbeResultKey] = kProbeIoError;
        m[kProbeDetailKey] = report.ioError;
        break;
    }
    return m;
}

QString probeLine(const QString &disk, const ProbeReport &report)
{
    const Verdict &v = report.verdict;
    const QString took = QString::asprintf("%.1f s", report.seconds);
    switch (report.kind) {
    case ProbeReport::Kind::Genuine:
        return QStringLiteral("%1 holds the %2 it reports: %3 (%4)").arg(disk, gigabytes(v.claimed), v.detail, took);
    case ProbeReport::Kind::Counterfeit:
        // "twice" holds because runProbe() reports Counterfeit only when passes is 2.
        return QStringLiteral("%1 reports %2 but holds about %3: a counterfeit; %4, twice (%5)")
            .arg(disk, gigabytes(v.claimed), gigabytes(v.estimatedReal), v.detail, took);
    case ProbeReport::Kind::IoError:
        break;
    }
    return QStringLiteral("%1: I/O error while probing its capacity: %2 (%3)").arg(disk, report.ioError, took);
}
