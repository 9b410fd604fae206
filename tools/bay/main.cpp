// quillmere-bay: creates and inspects simulated drive bays and plugs their
// drives in and out. The drives themselves are served by our diskutil.

#include "Bay.h"
#include "DiskRules.h"
#include "DiskService.h"
#include "Formats.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

// Results go to standard output as UTF-8 and messages to standard error, so a script can capture
// an identifier from `add` without picking up warnings.
void out(const QString &line)
{
    const QByteArray b = line.toUtf8() + '\n';
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
}

// Prints the message and returns 1, so a command can end with `return fail(...)`. addDrive() uses
// it for a mere warning and drops the status.
int fail(const QString &message)
{
    const QByteArray b = QStringLiteral("quillmere-bay: %1\n").arg(message).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
    return 1;
}

QString usage()
{
    // GNU style, so that help2man makes the manual page from it.
    return QStringLiteral(
        "Usage: quillmere-bay create DIR [--empty] [--erase-seconds S]\n"
        "  or:  quillmere-bay add DIR --size SIZE [OPTION]...\n"
        "  or:  quillmere-bay replace DIR ID --size SIZE [OPTION]...\n"
        "  or:  quillmere-bay list DIR [--ids [--max-bytes N]]\n"
        "  or:  quillmere-bay plug DIR ID\n"
        "  or:  quillmere-bay unplug DIR ID\n"
        "  or:  quillmere-bay where DIR ID\n"
        "Makes and changes simulated drive bays, whose drives Quillmere's disk utility\n"
        "serves instead of the computer's.\n"
        "\n"
        "Commands:\n"
        "  create DIR             a bay of five sticks (8 to 256 GB), some holding a volume\n"
        "  add DIR                plug in a new drive; prints its identifier (disk4, ...)\n"
        "  replace DIR ID         another drive, blank unless --volume is given, plugged\n"
        "                         in under ID\n"
        "  list DIR               the drives, volumes, mount state and faults\n"
        "  plug DIR ID, unplug DIR ID\n"
        "                         plug a drive back in, or pull it out\n"
        "  where DIR ID           the folder holding each volume's files, mounted or not\n"
        "\n"
        "Options of create and list:\n"
        "  --empty                no drives\n"
        "  --erase-seconds S      how long an erase takes (default 0.3)\n"
        "  --ids                  only the identifiers of the plugged external drives\n"
        "  --max-bytes N          with --ids, only drives up to N bytes\n"
        "\n"
        "Options of add and replace:\n"
        "  --media NAME           the drive's media name (default \"USB Flash Drive\")\n"
        "  --size SIZE            the size it reports\n"
        "  --volume LABEL         it holds a mounted volume named LABEL\n"
        "  --fs TYPE              that volume's filesystem: exfat (default), msdos, apfs\n"
        "                         or hfs\n"
        "  --bus PROTOCOL         the bus it reports (default USB)\n"
        "  --port HUB-PORTS       its USB port, e.g. 2-1.4\n"
        "  --serial S             its serial number\n"
        "  --internal             an internal disk, which nothing erases\n"
        "  --unplugged            added unplugged\n"
        "  --mount-delay S        a new volume mounts S seconds after an erase (default 1)\n"
        "\n"
        "Faults, for add and replace:\n"
        "  --erase-fails MESSAGE  an erase prints MESSAGE and fails\n"
        "  --no-automount         a new volume mounts only when asked to\n"
        "  --mount-fails          mounting fails\n"
        "  --eject-busy N|always  the first N ejects or unmounts (or all) fail as busy\n"
        "  --fs-after-erase TYPE  a new volume reports this filesystem type instead\n"
        "  --no-size              the disk reports no size\n"
        "  --open-refused         opening it asks for an administrator's password, as\n"
        "                         udisks' stock policy does\n"
        "  --vanish-after-erase   the drive drops off the bay right after an erase\n"
        "  --flip-byte FILE       once FILE (inside the volume) is written, its middle\n"
        "                         byte changes\n"
        "  --stall-read FILE      once FILE (inside the volume) is written, reading it\n"
        "                         back waits for good\n"
        "  --fake-capacity SIZE   a counterfeit holding only SIZE: writes past it wrap\n"
        "                         around onto earlier blocks (--wrap, the default) or\n"
        "                         vanish (--drop)\n"
        "  --io-error-at SIZE     reads and writes from byte SIZE on fail with an I/O\n"
        "                         error\n"
        "  --slow-from SIZE       reads and writes from byte SIZE on take 20 ms each\n"
        "\n"
        "  -h, --help             print this help, then exit\n"
        "  --version              print the version, then exit\n"
        "\n"
        "Sizes are bytes, or a number with K, M, G, T (powers of 1000) or KiB, MiB, GiB,\n"
        "TiB. QUILLMERE_BAY=DIR makes Quillmere's programs use the bay in DIR.");
}

// Gives 2, apart from the 1 of fail(), so a caller can tell a wrong command line from a bay that
// refused. The problem comes first and the whole usage after it.
int usageError(const QString &problem)
{
    fail(problem);
    const QByteArray b = (usage() + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
    return 2;
}

// Decimal gigabytes with one digit: 8004829184 bytes read "8.0 GB".
QString gb(qint64 bytes) { return QString::asprintf("%.1f GB", double(bytes) / 1e9); }

// ---- adding drives -----------------------------------------------------------------

struct DriveSpec {
    QString media = QStringLiteral("USB Flash Drive");
    // -1 stands for "not given"; parseSpec() refuses a spec still holding it.
    qint64 size = -1;
    QString bus = QStringLiteral("USB");
    QString port;   // "" gives the first free made-up port
    QString serial; // "" gives a made-up one
    QString volume;
    // Kept apart from the label, because an empty label given with --volume is still a request for
    // a volume.
    bool hasVolume = false;
    // In lower case, as the comparisons in addArrivingVolume() expect; parseSpec() lowers what was
    // typed.
    QString fs = QStringLiteral("exfat");
    bool internal = false;
    bool unplugged = false;
    double mountDelay = 1.0;
    Bay::Faults faults;
};

// Gives the drive a volume as it comes from a shop: FAT and exFAT sticks on a
// master boot record map, Apple formats on a GUID map.
void addArrivingVolume(const Bay::Store &store, Bay::State &s, Bay::Drive &d, const DriveSpec &spec)
{
    // d has to be the drive inside s, not a loose copy: the container's identifier below is chosen
    // from s, and the partitions must land in the state that is saved.
    const Formats::Format format = Formats::fromType(spec.fs);
    Bay::Volume v;
    v.uuid = Bay::newUuid();
    v.name = spec.volume;
    v.fs = spec.fs;
    if (spec.fs == u"exfat" || spec.fs == u"msdos") {
        d.scheme = QStringLiteral("FDisk_partition_scheme");
        v.id = d.id + QStringLiteral("s1");
        // 1 MiB is kept back for the partition map, so a drive of 8004829184 bytes gets a volume
        // of 8003780608. The clamp keeps a tiny drive from a negative size.
        v.size = std::max<qint64>(0, d.size - 1048576);
        // append() stores a copy of v, so its id and size have to be set before this line.
        d.partitions.append({v.id, format.mbrContent, v.size, v});
    } else {
        d.scheme = QStringLiteral("GUID_partition_scheme");
        // What is left for data after the EFI partition and 1 MiB for the map.
        const qint64 rest = std::max<qint64>(0, d.size - Bay::kEfiBytes - 1048576);
        // The EFI partition takes s1 and carries no volume, which is why the data partition is s2
        // in both branches below.
        d.partitions.append({d.id + QStringLiteral("s1"), QStringLiteral("EFI"), Bay::kEfiBytes, std::nullopt});
        if (spec.fs == u"apfs") {
            // APFS takes two steps. The partition on the drive has no volume of its own; it backs
            // a container, which appears as a disk with its own identifier and holds the volume.
            // With the drive as disk4 and the container as disk5, the partition is disk4s2 and the
            // volume disk5s1.
            d.partitions.append({d.id + QStringLiteral("s2"), format.gptContent, rest, std::nullopt});
            Bay::Container c{store.nextDiskId(s), Bay::newUuid(), d.id + QStringLiteral("s2"), rest, {}};
            v.id = c.id + QStringLiteral("s1");
            v.size = rest;
            // Copied into the container here, and the container into the drive on the next line,
            // so both must be complete by now.
            c.volumes.append(v);
            d.container = c;
        } else {
            v.id = d.id + QStringLiteral("s2");
            v.size = rest;
            d.partitions.append({v.id, format.gptContent, rest, v});
        }
    }
    // The folder for the volume's files is made right away, before a mount needs it. It comes last
    // because v must have its final identifier when the path is worked out.
    QDir().mkpath(store.mediaPath(v));
}

// A made-up USB port for a stick plugged in now: the first of 1-1, 1-2, …
// no other drive sits in.
QString freePort(const Bay::State &s)
{
    // Unplugged drives count as well, so a stick that is plugged back in does not find its port
    // given away. With 1-1 and 1-3 in use the answer is 1-2. The loop ends because the list of
    // drives is finite.
    for (int n = 1;; ++n) {
        const QString port = QStringLiteral("1-%1").arg(n);
        if (std::none_of(s.drives.cbegin(), s.drives.cend(), [&](const Bay::Drive &d) { return d.port == port; }))
            return port;
    }
}

// Serials of sticks from one shop: twelve hex digits.
QString madeUpSerial() { return Bay::newUuid().remove(QLatin1Char('-')).left(12).toUpper(); }

// Adds one drive in a single transaction and hands its identifier back through id. False means
// that the transaction failed and error says why; a volume that would not mount is just warned
// about.
bool addDrive(const QString &dir, const DriveSpec &spec, QString *id, QString *error)
{
    Bay::Store store(dir);
    QString mountError;
    // The function passed to transact() says with its result whether the state is to be kept, as
    // it is here. Commands that merely look return false, and transact() itself still succeeds.
    const bool ok = store.transact(
        [&](Bay::State &s) {
            Bay::Drive d;
            d.id = store.nextDiskId(s);
            d.media = spec.media;
            d.size = spec.size;
            d.bus = spec.bus;
            // A port is made up just for an external USB drive without --port. An internal drive,
            // or one on another bus, keeps what was given, which may be nothing.
            d.port = spec.port.isEmpty() && spec.bus == u"USB" && !spec.internal ? freePort(s) : spec.port;
            d.serial = spec.serial.isEmpty() ? madeUpSerial() : spec.serial;
            d.internal = spec.internal;
            d.mountDelay = spec.mountDelay;
            d.faults = spec.faults;
            d.plugged = !spec.unplugged;
            // Taken from the state's own counter, so the number is saved together with the drive.
            d.attachment = s.attach();
            s.drives.append(d);
            // The list holds a copy, so from here on changes go to `added`; changes to d would be
            // lost. The reference holds as long as nothing is added to the list.
            Bay::Drive &added = s.drives.last();
            if (spec.hasVolume) {
                addArrivingVolume(store, s, added, spec);
                // A drive that arrives unplugged or with --no-automount keeps its volume
                // unmounted.
                if (added.plugged && !added.faults.noAutomount)
                    store.mountAll(s, added, &mountError);
            }
            *id = added.id;
            return true;
        },
        error);
    // The drive is in the bay even so, so this is a warning and the command still ends with 0.
    if (ok && !mountError.isEmpty())
        fail(mountError);
    return ok;
}

// Reads the options of `add` into spec; 0, or the exit status of a usage error.
int parseSpec(const QStringList &args, DriveSpec &spec)
{
    // --wrap and --drop set one field, and --wrap leaves it at its default; this remembers that
    // either was typed, for the check after the loop.
    bool wrapOrDrop = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option. Gives false at the end of the list. Any text is accepted, even one
        // that starts with dashes.
        auto value = [&](QString *into) {
            if (i + 1 >= args.size())
                return false;
            *into = args[++i];
            return true;
        };
        QString v;
        if (a == u"--internal") {
            spec.internal = true;
        } else if (a == u"--unplugged") {
            spec.unplugged = true;
        } else if (a == u"--no-automount") {
            spec.faults.noAutomount = true;
        } else if (a == u"--mount-fails") {
            spec.faults.mountFails = true;
        } else if (a == u"--no-size") {
            spec.faults.noSize = true;
        } else if (a == u"--open-refused") {
            spec.faults.openRefused = true;
        } else if (a == u"--vanish-after-erase") {
            spec.faults.vanishAfterErase = true;
        } else if (a == u"--wrap" || a == u"--drop") {
            // The last of the two wins when both are given.
            spec.faults.dropWrites = a == u"--drop";
            wrapOrDrop = true;
        } else if (!value(&v)) {
            // The flags without a value are all dealt with above, so any other name takes its
            // value here before it is looked up. An option at the end of the line stops here; an
            // unknown one with something after it reaches the last branch.
            return usageError(QStringLiteral("unknown option or missing value: %1").arg(a));
        } else if (a == u"--media") {
            spec.media = v;
        } else if (a == u"--size") {
            // Takes plain bytes as well as forms such as 8G or 64GiB.
            const auto n = DiskService::parseSize(v);
            if (!n)
                return usageError(QStringLiteral("not a size: %1").arg(v));
            spec.size = *n;
        } else if (a == u"--bus") {
            spec.bus = v;
        } else if (a == u"--port") {
            // One exact port, not a pattern: this is where the drive sits.
            if (!DiskRules::isUsbPortPath(v))
                return usageError(QStringLiteral("--port takes a hub port chain such as 1-3 or 2-1.4, not %1").arg(v));
            spec.port = v;
        } else if (a == u"--serial") {
            spec.serial = v;
        } else if (a == u"--volume") {
            spec.volume = v;
            spec.hasVolume = true;
        } else if (a == u"--fs") {
            // Lowered before the check, so "ExFAT" passes and later comparisons can be exact.
            spec.fs = v.toLower();
            if (!Formats::isKnownType(spec.fs))
                return usageError(QStringLiteral("--fs takes exfat, msdos, apfs or hfs, not %1").arg(v));
        } else if (a == u"--mount-delay") {
            bool ok = false;
            spec.mountDelay = v.toDouble(&ok);
            // Zero is accepted and puts no delay before the mount.
            if (!ok || spec.mountDelay < 0)
                return usageError(QStringLiteral("--mount-delay takes seconds, not %1").arg(v));
        } else if (a == u"--erase-fails") {
            // An empty message is how the faults say "the erase works", so it cannot be asked for
            // as a failure.
            if (v.isEmpty())
                return usageError(QStringLiteral("--erase-fails needs the message the erase prints"));
            spec.faults.eraseFails = v;
        } else if (a == u"--eject-busy") {
            bool ok = false;
            const int n = v.toInt(&ok);
            // "always" becomes a marker value, while a count stands for itself; 0 leaves the drive
            // without this fault. Negative counts are refused, so they cannot be mistaken for
            // anything else.
            if (v == u"always")
                spec.faults.ejectBusy = Bay::kAlwaysBusy;
            else if (ok && n >= 0)
                spec.faults.ejectBusy = n;
            else
                return usageError(QStringLiteral("--eject-busy takes a count or \"always\", not %1").arg(v));
        } else if (a == u"--flip-byte") {
            // An empty name would name no file in the volume, so it is refused here and for
            // --stall-read.
            if (v.isEmpty())
                return usageError(QStringLiteral("--flip-byte needs a file inside the volume"));
            spec.faults.flipByte = v;
        } else if (a == u"--stall-read") {
            if (v.isEmpty())
                return usageError(QStringLiteral("--stall-read needs a file inside the volume"));
            spec.faults.stallRead = v;
        } else if (a == u"--fake-capacity" || a == u"--io-error-at" || a == u"--slow-from") {
            // Three options share one check and differ in the field that receives the number. Zero
            // is refused: the checks after the loop read a fake capacity of 0 as "none given".
            const auto n = DiskService::parseSize(v);
            if (!n || *n <= 0)
                return usageError(QStringLiteral("%1 takes a size, not %2").arg(a, v));
            (a == u"--fake-capacity" ? spec.faults.fakeCapacity : a == u"--io-error-at" ? spec.faults.ioErrorAt : spec.faults.slowFrom) = *n;
        } else if (a == u"--fs-after-erase") {
            if (v.isEmpty())
                return usageError(QStringLiteral("--fs-after-erase needs a filesystem type"));
            spec.faults.fsAfterErase = v;
        } else {
            return usageError(QStringLiteral("unknown option: %1").arg(a));
        }
    }
    // The checks that compare options wait until the whole line is read, so the order of the
    // options does not matter.
    if (spec.size < 0)
        return usageError(QStringLiteral("add needs --size"));
    if (wrapOrDrop && spec.faults.fakeCapacity == 0)
        return usageError(QStringLiteral("--wrap and --drop describe a drive given --fake-capacity"));
    // A counterfeit must hold less than it claims: 8G behind a reported 64G passes, 64G behind 64G
    // does not. A capacity of 0 means no counterfeit and skips the check.
    if (spec.faults.fakeCapacity >= spec.size && spec.faults.fakeCapacity > 0)
        return usageError(QStringLiteral("--fake-capacity must be below the size the drive reports"));
    // Looks at the arguments themselves, because spec.fs holds "exfat" whether or not it was
    // typed.
    if (!spec.hasVolume && args.contains(QStringLiteral("--fs")))
        return usageError(QStringLiteral("--fs describes the volume given with --volume"));
    if (spec.hasVolume) {
        // Which labels are allowed depends on the filesystem, so this waits until both are known.
        if (const auto problem = Formats::labelProblem(Formats::fromType(spec.fs), spec.volume))
            return usageError(*problem);
        // Guarantees room for addArrivingVolume(): after the EFI partition and the 1 MiB for the
        // map, the data partition still gets kEfiBytes less 1 MiB, so its clamp to zero does not
        // come into play.
        if (spec.size < 2 * Bay::kEfiBytes)
            return usageError(QStringLiteral("a drive holding a volume needs at least %1 bytes").arg(2 * Bay::kEfiBytes));
    }

    return 0;
}

int cmdAdd(const QString &dir, const QStringList &args)
{
    DriveSpec spec;
    // A nonzero code means that parseSpec() has already printed the problem and the usage; it is
    // simply passed on.
    if (const int code = parseSpec(args, spec))
        return code;
    QString id, error;
    if (!addDrive(dir, spec, &id, &error))
        return fail(error);
    // The identifier alone on its line, for scripts that go on to use the drive.
    out(id);
    return 0;
}

// Someone pulls the stick and plugs another into the same place: the new one
// takes the identifier (as a kernel hands a freed name to the next disk) and
// a new attachment number; the old one leaves with its contents.
int cmdReplace(const QString &dir, const QStringList &args)
{
    // Catches a forgotten identifier: in `replace DIR --size 8G` the option would otherwise be
    // looked up as a drive.
    if (args.isEmpty() || args.first().startsWith(u"--"))
        return usageError(QStringLiteral("replace takes a drive identifier, then the new drive's options"));
    // Brought to the form the bay stores, so it can be compared with a drive's id directly.
    const QString id = Bay::normaliseIdentifier(args.first());
    DriveSpec spec;
    if (const int code = parseSpec(args.mid(1), spec))
        return code;
    if (spec.unplugged)
        return usageError(QStringLiteral("a replacement is plugged in; leave out --unplugged"));
    Bay::Store store(dir);
    // error is filled by the store, problem by the function below; a drive that is missing or
    // internal shows up in the second.
    QString error, problem;
    const bool ok = store.transact(
        [&](Bay::State &s) {
            const auto old = std::find_if(s.drives.begin(), s.drives.end(), [&](const Bay::Drive &d) { return d.id == id; });
            if (old == s.drives.end()) {
                problem = QStringLiteral("no drive %1 in the bay %2").arg(id, store.dir());
                // Returning false before anything was touched leaves the bay as it was.
                return false;
            }
            if (old->internal) {
                problem = QStringLiteral("%1 is an internal drive; nobody pulls it").arg(id);
                return false;
            }
            // The old volumes' files are removed while the old record still says where they are;
            // the assignment below wipes that record.
            for (Bay::Volume *v : old->volumes())
                store.destroyVolume(*v);
            QFile::remove(Bay::probeImagePath(store, *old)); // the new stick's blocks are its own
            // Built from scratch and not edited in place, so no partition, container or fault of
            // the old stick lives on in the new one.
            Bay::Drive d;
            d.id = id;
            d.media = spec.media;
            d.size = spec.size;
            d.bus = spec.bus;
            // The new stick sits where the old one sat.
            d.port = spec.port.isEmpty() ? old->port : spec.port;
            // Without --serial the new stick gets a fresh serial, so it can be told from the old
            // one although identifier and port are the same.
            d.serial = spec.serial.isEmpty() ? madeUpSerial() : spec.serial;
            d.mountDelay = spec.mountDelay;
            d.faults = spec.faults;
            // Together with the kept identifier this is what shows that another stick has taken
            // the place.
            d.attachment = s.attach();
            *old = d;
            if (spec.hasVolume) {
                // Works on *old, which is the new drive by now, still at its place in the state.
                addArrivingVolume(store, s, *old, spec);
                if (!old->faults.noAutomount)
                    store.mountAll(s, *old, &problem);
            }
            return true;
        },
        &error);
    if (!ok)
        return fail(error.isEmpty() ? problem : error);
    // A mount that failed lands here too. The replacement has been saved by then, yet the command
    // ends with 1, where `add` gives a warning and 0.
    if (!problem.isEmpty())
        return fail(problem);
    return 0;
}

// ---- the other commands -----------------------------------------------------------------

struct DemoStick {
    const char *media;
    qint64 size;
    const char *volume; // nullptr: arrives blank
    // Read just for a stick that has a volume name, so it may be null for a blank one.
    const char *fs;
};

int cmdCreate(const QString &dir, const QStringList &args)
{
    bool empty = false;
    // Empty when the option was not given, so the store's own default then stands.
    std::optional<double> eraseSeconds;
    for (int i = 0; i < args.size(); ++i) {
        // All options are read before the bay is made, so a wrong one leaves no half-made folder.
        // --erase-seconds as the last argument has no value and is reported as unknown.
        if (args[i] == u"--empty") {
            empty = true;
        } else if (args[i] == u"--erase-seconds" && i + 1 < args.size()) {
            bool ok = false;
            eraseSeconds = args[++i].toDouble(&ok);
            if (!ok || *eraseSeconds < 0)
                return usageError(QStringLiteral("--erase-seconds takes seconds"));
        } else {
            return usageError(QStringLiteral("unknown option: %1").arg(args[i]));
        }
    }
    Bay::Store store(dir);
    QString error;
    if (!store.create(&error))
        return fail(error);
    if (eraseSeconds) {
        // A change to a bay that already exists, so it goes through a transaction like any other.
        store.transact([&](Bay::State &s) { s.eraseSeconds = *eraseSeconds; return true; }, &error);
    }
    if (empty)
        return 0;

    // Sticks as they come out of the packet: most carry a volume already.
    const DemoStick sticks[] = {
        {"SanDisk Cruzer Blade", 8004829184LL, "NO NAME", "msdos"},
        {"Kingston DataTraveler Exodia", 15500574720LL, "KINGSTON", "exfat"},
        {"SanDisk Ultra Flair", 30752636928LL, nullptr, nullptr},
        {"Samsung BAR Plus", 64087916544LL, "Samsung USB", "exfat"},
        {"SanDisk Extreme Go", 256641603584LL, nullptr, nullptr},
    };
    // The sticks take the same path as `add`, one transaction each, and so get identifiers, ports
    // and serials in the same way. If one fails, those before it stay in the bay.
    for (const DemoStick &stick : sticks) {
        DriveSpec spec;
        spec.media = QString::fromUtf8(stick.media);
        spec.size = stick.size;
        // A blank stick leaves hasVolume false and gets no partitions.
        if (stick.volume) {
            spec.hasVolume = true;
            spec.volume = QString::fromUtf8(stick.volume);
            spec.fs = QString::fromUtf8(stick.fs);
        }
        QString id;
        if (!addDrive(dir, spec, &id, &error))
            return fail(error);
    }
    return 0;
}

// Checks from the most settled state to the least: mounted, about to mount, not mounted. now is
// passed in, so all the lines of one listing count from the same moment.
QString volumeState(const Bay::Store &store, const Bay::Volume &v, qint64 now)
{
    if (!v.mountPoint.isEmpty())
        return QStringLiteral("mounted at %1").arg(v.mountPoint);
    // Relative to the bay's folder, to keep the lines short.
    const QString files = QDir(store.dir()).relativeFilePath(store.mediaPath(v));
    // A mount due 1500 ms from now reads "mounts in 1.5 s"; one whose time has passed but which
    // has not happened yet reads 0.0 and not a negative number.
    if (v.mountAtMs)
        return QString::asprintf("mounts in %.1f s", std::max<qint64>(0, *v.mountAtMs - now) / 1000.0)
               + QStringLiteral(", files in %1").arg(files);
    return QStringLiteral("not mounted, files in %1").arg(files);
}

int cmdList(const QString &dir, const QStringList &args)
{
    bool idsOnly = false;
    // Empty means no limit. It is applied to the --ids listing alone.
    std::optional<qint64> maxBytes;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == u"--ids") {
            idsOnly = true;
        } else if (args[i] == u"--max-bytes" && i + 1 < args.size()) {
            maxBytes = DiskService::parseSize(args[++i]);
            if (!maxBytes)
                return usageError(QStringLiteral("--max-bytes takes a size"));
        } else {
            return usageError(QStringLiteral("unknown option: %1").arg(args[i]));
        }
    }
    Bay::Store store(dir);
    QString error;
    Bay::State state;
    // Copies the state out and returns false, so nothing is saved; sorting and printing then work
    // on the copy, after the transaction has ended.
    if (!store.transact([&](Bay::State &s) { state = s; return false; }, &error))
        return fail(error);
    // Ordered by number, because as text "disk10" would come before "disk4".
    std::stable_sort(state.drives.begin(), state.drives.end(), [](const Bay::Drive &a, const Bay::Drive &b) {
        return Bay::diskNumber(a.id) < Bay::diskNumber(b.id);
    });

    if (idsOnly) {
        for (const Bay::Drive &d : state.drives) {
            // Internal and unplugged drives are left out, and a drive of exactly the limit is
            // kept.
            if (d.plugged && !d.internal && (!maxBytes || d.size <= *maxBytes))
                out(d.id);
        }
        return 0;
    }

    out(QStringLiteral("Bay %1 — %2 drive(s), an erase takes %3 s")
            .arg(store.dir())
            .arg(state.drives.size())
            .arg(state.eraseSeconds));
    const qint64 now = Bay::nowMs();
    for (const Bay::Drive &d : state.drives) {
        QString status = d.plugged ? QStringLiteral("plugged") : QStringLiteral("unplugged");
        if (d.internal)
            status += QStringLiteral(", internal");
        if (d.erasingPid)
            status += QStringLiteral(", erasing");
        out(QString());
        // The identifier is padded to six characters so the columns line up; -6 aligns it to the
        // left. A drive without a partition scheme is shown as blank.
        out(QStringLiteral("%1  %2  %3 (%4 bytes)  %5  [%6]  %7")
                .arg(d.id, -6)
                .arg(d.media)
                .arg(gb(d.size))
                .arg(d.size)
                .arg(d.bus, status, d.scheme.isEmpty() ? QStringLiteral("blank") : d.scheme));
        // The line is left out when both are unknown; if one is, a dash takes its place.
        if (!d.port.isEmpty() || !d.serial.isEmpty())
            out(QStringLiteral("    port %1, serial %2")
                    .arg(d.port.isEmpty() ? QStringLiteral("—") : d.port, d.serial.isEmpty() ? QStringLiteral("—") : d.serial));
        for (const Bay::Volume *v : d.volumes())
            out(QStringLiteral("    %1  \"%2\"  %3  %4").arg(v->id, v->name, v->fs, volumeState(store, *v, now)));
        // Gathers what makes the drive behave unusually. The mount delay is not one of the faults
        // but is listed with them when it differs from the default of 1 second.
        QStringList details = d.faults.describe();
        if (d.mountDelay != 1.0)
            details.prepend(QStringLiteral("mounts %1 s after an erase").arg(d.mountDelay));
        if (!d.faults.eraseFails.isEmpty())
            details.append(QStringLiteral("erase message \"%1\"").arg(d.faults.eraseFails));
        if (!details.isEmpty())
            out(QStringLiteral("    faults: %1").arg(details.join(u", ")));
    }
    return 0;
}

// Serves both commands, told apart by plug, since finding the drive and reporting problems is the
// same for them.
int cmdPlug(const QString &dir, const QStringList &args, bool plug)
{
    if (args.size() != 1)
        return usageError(QStringLiteral("%1 takes one drive identifier").arg(plug ? u"plug" : u"unplug"));
    const QString id = Bay::normaliseIdentifier(args.first());
    Bay::Store store(dir);
    QString error, problem;
    const bool ok = store.transact(
        [&](Bay::State &s) {
            // Stays null when no drive has the identifier, which is reported as a problem and not
            // as a failed transaction.
            Bay::Drive *d = nullptr;
            for (Bay::Drive &candidate : s.drives) {
                if (candidate.id == id)
                    d = &candidate;
            }
            if (!d) {
                problem = QStringLiteral("no drive %1 in the bay %2").arg(id, store.dir());
                return false;
            }
            if (plug) {
                // Plugging in a drive that is already in, or pulling one that is out, changes
                // nothing and succeeds, so a script may repeat either.
                if (!d->plugged)
                    store.plug(s, *d, Bay::nowMs());
            } else if (d->plugged && !store.unplug(*d, &problem)) {
                // A failed unplug has put its reason into problem. The state is kept all the same,
                // and the command reports the reason after the transaction.
                return true;
            }
            return true;
        },
        &error);
    if (!ok)
        return fail(error);
    if (!problem.isEmpty())
        return fail(problem);
    return 0;
}

// Where a drive's files are, also while it is unmounted or unplugged.
int cmdWhere(const QString &dir, const QStringList &args)
{
    if (args.size() != 1)
        return usageError(QStringLiteral("where takes one drive identifier"));
    const QString id = Bay::normaliseIdentifier(args.first());
    Bay::Store store(dir);
    QString error;
    QStringList folders;
    // Kept apart from the folders, because a blank drive is found but has none: it prints nothing
    // and ends with 0, where an unknown identifier is an error.
    bool found = false;
    if (!store.transact(
            [&](Bay::State &s) {
                for (const Bay::Drive &d : s.drives) {
                    if (d.id != id)
                        continue;
                    found = true;
                    // A mounted volume is given by its mount point, any other by the folder in the
                    // bay that holds its files.
                    for (const Bay::Volume *v : d.volumes())
                        folders.append(v->mountPoint.isEmpty() ? store.mediaPath(*v) : v->mountPoint);
                }
                // Nothing was changed, so nothing is to be saved.
                return false;
            },
            &error))
        return fail(error);
    if (!found)
        return fail(QStringLiteral("no drive %1 in the bay %2").arg(id, store.dir()));
    for (const QString &f : folders)
        out(f);
    return 0;
}

int run(const QStringList &args)
{
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString cmd = args.first();
    // Help and version come before the checks below, since they need no folder.
    if (cmd == u"-h" || cmd == u"--help" || cmd == u"help") {
        out(usage());
        return 0;
    }
    if (cmd == u"--version") {
        out(QStringLiteral("quillmere-bay " QM_VERSION));
        return 0;
    }
    // Checked before the folder, so a mistyped command is named as such. The list and the choices
    // below must be kept in step.
    if (!QStringList{"create", "add", "replace", "list", "plug", "unplug", "where"}.contains(cmd))
        return usageError(QStringLiteral("unknown command: %1").arg(cmd));
    if (args.size() < 2 || args[1].isEmpty())
        return usageError(QStringLiteral("%1 needs the bay's folder").arg(cmd));
    const QString dir = args[1];
    const QStringList rest = args.mid(2);
    // Ahead of the check for an existing bay, because this command makes one.
    if (cmd == u"create")
        return cmdCreate(dir, rest);
    if (!Bay::Store(dir).exists())
        return fail(QStringLiteral("no simulated bay at %1 (make one with: quillmere-bay create %1)").arg(dir));
    if (cmd == u"add")
        return cmdAdd(dir, rest);
    if (cmd == u"list")
        return cmdList(dir, rest);
    if (cmd == u"replace")
        return cmdReplace(dir, rest);
    if (cmd == u"plug")
        return cmdPlug(dir, rest, true);
    if (cmd == u"where")
        return cmdWhere(dir, rest);
    // Unplug is the one name of the list not handled above. A command added to the list without
    // its own branch would end up here and pull a drive.
    return cmdPlug(dir, rest, false);
}

} // namespace

int main(int argc, char *argv[])
{
    try {
        QStringList args;
        // Starts at 1 to skip the program's name. The arguments arrive in the system's encoding,
        // whereas output is written as UTF-8.
        for (int i = 1; i < argc; ++i)
            args.append(QString::fromLocal8Bit(argv[i]));
        return run(args);
    } catch (const std::exception &e) {
        // Any exception ends as a message and status 1, like other failures, instead of aborting
        // the program.
        return fail(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return fail(QStringLiteral("unexpected failure"));
    }
}
