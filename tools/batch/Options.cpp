/*
 * Turns the command line of quillmere-batch into a checked ParsedOptions and composes its help
 * text. parseOptions() hands its result to an OptionReader, which parses the arguments, settles
 * help, version and list at once, and otherwise runs job(), label(), numbers() and mode() in that
 * order. The order counts: label() needs the filesystem job() stored, and mode() branches into the
 * station's or the batch's own checks. The first problem ends the reading and becomes the error,
 * with whatever was filled in before it left in place. helpText() is separate: it passes one
 * HelpWriter through the section functions, so that they share one width.
 */
#include "Options.h"

#include "Console.h"
#include "DiskRules.h"
#include "DiskService.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace {

// A filesystem by its name, in any letter case.
std::optional<TargetFilesystem> filesystemNamed(const QString &name)
{
    // A name that matches no raw value gives nullopt, not a default; job() turns that into an
    // error naming the accepted spellings. "FAT32" and "fat32" find the same entry.
    for (TargetFilesystem fs : TargetFilesystem::allCases()) {
        if (fs.rawValue().compare(name, Qt::CaseInsensitive) == 0)
            return fs;
    }
    return std::nullopt;
}

QString shortName(TargetFilesystem fs)
{
    // FAT32 gets a short form of its own, so the label messages stay brief; the other filesystems
    // go by their display name.
    return fs == TargetFilesystem::fat32 ? QStringLiteral("FAT32") : fs.displayName();
}

// How the label a person typed changes on its way to the volume, in a few words; empty when it does not.
QString labelChanges(const QString &typed, const QString &final, TargetFilesystem fs)
{
    // Blanks around the label do not count as a change, so " TALKS " against a final "TALKS" gives
    // no reason at all.
    const QString trimmed = typed.trimmed();
    if (trimmed == final)
        return {};
    QStringList why;
    // squeezed is the typed label after the harmless changes alone, blanks gone and, on FAT32,
    // upper case. Comparing its length with the final one tells a label that was cut from one that
    // merely lost its spaces.
    QString squeezed = trimmed;
    squeezed.remove(QRegularExpression(QStringLiteral("\\s")));
    if (fs == TargetFilesystem::fat32)
        squeezed = squeezed.toUpper();
    // Typed "Conference Talks" squeezes to the 15 characters CONFERENCETALKS; against a final
    // label of 11 that reads as "11 characters". A final label shorter than 11 lost its characters
    // for another reason, so no length is named then.
    if (squeezed.size() > final.size() && final.size() >= 11)
        why << QStringLiteral("%1 characters").arg(final.size());
    // The lengths alone would mislead, because upper-casing can lengthen a text ("ß" becomes
    // "SS"); the label must really contain a blank as well.
    if (squeezed.size() != trimmed.size() && trimmed.contains(QRegularExpression(QStringLiteral("\\s"))))
        why << QStringLiteral("no spaces");
    if (fs == TargetFilesystem::fat32 && trimmed.toUpper() != trimmed)
        why << QStringLiteral("upper case");
    // Whitespace is in the accepted set because it has its own reason above. Combining marks
    // (\p{M}) are in it too, so an accent stored as a separate character is not reported as a
    // forbidden one.
    static const QRegularExpression other(QStringLiteral("[^\\p{L}\\p{M}\\p{N}_\\-\\s]"));
    if (trimmed.contains(other))
        why << QStringLiteral("letters, digits, _ and - only");
    // The reasons add up, as in "no spaces, upper case". The list can also be empty although the
    // labels differ; label() then leaves out the brackets.
    return why.join(QStringLiteral(", "));
}

QCommandLineOption option(const QString &name, const QString &value = QString(), const QString &byDefault = QString())
{
    // An empty value name makes the option a plain flag for QCommandLineParser; with a name it
    // takes a value. The description stays empty because helpText() writes the help, not the
    // parser.
    return QCommandLineOption(name, QString(), value, byDefault);
}

// The command line's options, read one concern at a time; each step gives
// the first problem it finds, or nothing.
class OptionReader {
public:
    // Keeps references into out, which must outlive the reader. m_opt is merely a shortcut to
    // out.options; both write into the same result.
    explicit OptionReader(ParsedOptions &out) : m_out(out), m_opt(out.options)
    {
        // Registered in the body, not in the initialiser list: the option members are declared
        // after m_parser and are built by the time the body runs. A new option has to be added
        // here too, or the parser refuses it as unknown.
        m_parser.addOptions({helpOpt, versionOpt, listOpt, sourceOpt, labelOpt, fsOpt, diskOpt, noVerifyOpt, keepGoingOpt,
                             stallOpt, noProbeOpt, reportOpt, stationOpt, minSizeOpt, maxSizeOpt, portOpt, presentOpt,
                             yesOpt, parallelOpt, verboseOpt, bellOpt, logOpt, scaleOpt});
    }

    // Gives the problem's text, or nullopt when the options can be taken. After a problem m_opt
    // may be half filled, so the error has to be looked at before the options.
    std::optional<QString> read(const QStringList &arguments)
    {
        // parse() reports a bad command line through errorText(), where process() would print the
        // message and end the program itself.
        if (!m_parser.parse(arguments))
            return m_parser.errorText();
        // Help and version are settled before any required option is asked for, so --help works
        // without --source. With both given, help wins.
        if (m_parser.isSet(helpOpt) || m_parser.isSet(versionOpt)) {
            m_opt.mode = m_parser.isSet(helpOpt) ? Options::Mode::Help : Options::Mode::Version;
            return std::nullopt;
        }
        if (!m_parser.positionalArguments().isEmpty())
            return QStringLiteral("unexpected argument '%1'").arg(m_parser.positionalArguments().constFirst());
        if (m_parser.isSet(listOpt)) {
            m_opt.mode = Options::Mode::List;
            // optionNames() holds an entry for each option met on the command line, so more than
            // one entry means that --list did not stand alone.
            if (m_parser.optionNames().size() > 1)
                return QStringLiteral("--list takes no other option");
            return std::nullopt;
        }
        // The steps are member pointers run in sequence. label() relies on m_opt.fs from job(), so
        // a new step belongs after those whose results it reads.
        for (auto step : {&OptionReader::job, &OptionReader::label, &OptionReader::numbers, &OptionReader::mode}) {
            if (auto problem = (this->*step)())
                return problem;
        }
        return std::nullopt;
    }

private:
    // The source, the filesystem and the report.
    std::optional<QString> job()
    {
        // A missing --source and an empty one both arrive as an empty string and get the same
        // message.
        m_opt.source = m_parser.value(sourceOpt);
        if (m_opt.source.isEmpty())
            return QStringLiteral("--source DIR is required");
        // QFileInfo follows symbolic links, so a link to a folder is accepted as the source.
        if (!QFileInfo(m_opt.source).isDir())
            return QStringLiteral("'%1' is not a folder").arg(m_opt.source);
        // Without --filesystem, value() gives the option's default, exFAT, which goes through the
        // same lookup as a typed name.
        const auto fs = filesystemNamed(m_parser.value(fsOpt));
        if (!fs)
            return QStringLiteral("unknown filesystem '%1' (exFAT, fat32, apfs or hfsPlus)").arg(m_parser.value(fsOpt));
        m_opt.fs = *fs;
        return std::nullopt;
    }

    // The label the sticks get, and a word when it is not what was typed.
    std::optional<QString> label()
    {
        // Without --label this is the default USB_DRIVE, which passes through finalLabel() like
        // any typed label, so m_opt.label holds the form for the chosen filesystem either way.
        const QString typed = m_parser.value(labelOpt);
        m_opt.label = DiskService::finalLabel(typed, m_opt.fs);
        // A default that the filesystem changes is not remarked on, since nobody typed it.
        if (!m_parser.isSet(labelOpt) || m_opt.label == typed.trimmed())
            return std::nullopt;
        // What finalLabel() gives for an empty label. Getting the same for a typed one means that
        // nothing of it survived.
        const QString fallback = DiskService::finalLabel(QString(), m_opt.fs);
        QString squeezed = typed;
        squeezed.remove(QRegularExpression(QStringLiteral("\\s")));
        // Someone may have typed the fallback itself, in another case or with blanks in it; that
        // is no loss and goes on to the note below. Anything else that ends as the fallback is
        // refused, so a volume does not silently get a name unrelated to the typed one.
        if (m_opt.label == fallback && squeezed.compare(fallback, Qt::CaseInsensitive) != 0)
            return QStringLiteral("--label '%1' leaves no character a volume name can hold on %2; leave --label out for %3")
                .arg(typed, shortName(m_opt.fs), fallback);
        const QString why = labelChanges(typed, m_opt.label, m_opt.fs);
        // All four values go in with one arg() call, which replaces the markers in a single pass;
        // a "%2" inside the typed label therefore stays as it is.
        m_opt.labelNote = QStringLiteral("Label '%1' becomes '%2' on %3%4.")
                              .arg(typed, m_opt.label, shortName(m_opt.fs),
                                   why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
        return std::nullopt;
    }

    // The report's path and the numbers every job takes.
    std::optional<QString> numbers()
    {
        // Empty without --report, which later code reads as "no report". The two checks below run
        // for a given path only, the ending first.
        m_opt.reportPath = m_parser.value(reportOpt);
        if (m_parser.isSet(reportOpt) && !BatchReport::knownFormat(m_opt.reportPath))
            return QStringLiteral("--report FILE ends in .json or .csv");
        if (m_parser.isSet(reportOpt)) {
            if (const auto why = BatchReport::pathProblem(m_opt.reportPath))
                return QStringLiteral("--report %1: %2").arg(m_opt.reportPath, *why);
        }
        bool scaleOk = false;
        m_opt.scale = m_parser.value(scaleOpt).toDouble(&scaleOk);
        // Written as !(x > 0) and not x <= 0, because a comparison with NaN is false: this form
        // refuses "nan" as well as zero and negative numbers.
        if (!scaleOk || !(m_opt.scale > 0))
            return QStringLiteral("--time-scale takes a positive number");
        bool stallOk = false;
        m_opt.stallLimit = m_parser.value(stallOpt).toDouble(&stallOk);
        if (!stallOk || !(m_opt.stallLimit > 0))
            return QStringLiteral("--stall-limit takes a positive number of seconds");
        // The two --no options are turned round here, so the fields say what is done and not what
        // is left out.
        m_opt.readBack = !m_parser.isSet(noVerifyOpt);
        m_opt.probe = !m_parser.isSet(noProbeOpt);
        m_opt.keepGoing = m_parser.isSet(keepGoingOpt);
        return std::nullopt;
    }

    // A station or a batch, each with its own options only.
    std::optional<QString> mode()
    {
        // isSet() tells a typed option from a default, so the built-in 8 of --parallel does not
        // trip the check below. A batch with --bell ends with "--bell belongs to --station".
        const bool station = m_parser.isSet(stationOpt);
        for (const auto *o : {&minSizeOpt, &maxSizeOpt, &portOpt, &presentOpt, &yesOpt, &parallelOpt, &verboseOpt, &bellOpt, &logOpt}) {
            if (!station && m_parser.isSet(*o))
                return QStringLiteral("--%1 belongs to --station").arg(o->names().constFirst());
        }
        m_opt.mode = station ? Options::Mode::Station : Options::Mode::Batch;
        // The local variable station hides the method of that name, hence this->.
        return station ? this->station() : disks();
    }

    // Fills the station's rules and settings. Both sizes are required, so what a station erases is
    // bounded by a window someone chose.
    std::optional<QString> station()
    {
        if (m_parser.isSet(diskOpt))
            return QStringLiteral("a station takes the sticks that arrive; leave out --disk");
        // Parsed before it is known whether the options were given, but judged after that, so a
        // missing size and an unreadable one get different messages.
        const auto min = DiskService::parseSize(m_parser.value(minSizeOpt));
        const auto max = DiskService::parseSize(m_parser.value(maxSizeOpt));
        if (!m_parser.isSet(minSizeOpt) || !m_parser.isSet(maxSizeOpt))
            return QStringLiteral("a station needs --min-size S and --max-size S");
        if (!min || !max)
            return QStringLiteral("--min-size and --max-size take sizes such as 7G or 64GiB");
        // Equal sizes pass and make a window of exactly one size.
        if (*min > *max)
            return QStringLiteral("--min-size is larger than --max-size");
        // A warning, not a refusal: it goes into the notes, which main() prints even if a later
        // check fails.
        if (*max >= kLargeDriveBytes)
            m_out.notes << QStringLiteral("⚠️ The size window reaches 128 GB and beyond: make sure no backup disk is ever plugged in here.");
        m_opt.rules.minBytes = *min;
        m_opt.rules.maxBytes = *max;
        // Digits, dots, hyphens and wildcard characters pass: "2-1.*" does, "usb1" does not.
        static const QRegularExpression portChars(QStringLiteral("^[0-9.*?\\[\\]-]+$"));
        for (const QString &pattern : m_parser.values(portOpt)) {
            if (!portChars.match(pattern).hasMatch())
                return QStringLiteral("'%1' is not a USB port pattern (e.g. 2-1.3 or 2-1.*)").arg(pattern);
            m_opt.rules.portPatterns << pattern;
        }
        m_opt.rules.includePresent = m_parser.isSet(presentOpt);
        bool parallelOk = false;
        // toInt() fails on "3.5", on text and on a number too large for an int, so those end in
        // the same message as 0.
        m_opt.parallel = m_parser.value(parallelOpt).toInt(&parallelOk);
        if (!parallelOk || m_opt.parallel < 1)
            return QStringLiteral("--parallel takes a whole number of at least 1");
        m_opt.logPath = m_parser.value(logOpt);
        m_opt.confirmed = m_parser.isSet(yesOpt);
        m_opt.verbose = m_parser.isSet(verboseOpt);
        m_opt.bell = m_parser.isSet(bellOpt);
        return std::nullopt;
    }

    // Identifiers go into shell command lines, so only plain names pass.
    std::optional<QString> disks()
    {
        static const QRegularExpression plainId(QStringLiteral("^[A-Za-z0-9_]+$"));
        // A copy of each value, since the prefix is cut from it. "/dev/sdb" is stored as "sdb";
        // "/dev/disk/x" still holds a slash after the cut and fails the pattern.
        for (QString disk : m_parser.values(diskOpt)) {
            if (disk.startsWith(QStringLiteral("/dev/")))
                disk.remove(0, 5);
            if (!plainId.match(disk).hasMatch())
                return QStringLiteral("'%1' is not a disk identifier").arg(disk);
            // Compared after the prefix is gone, so "sdb" and "/dev/sdb" count as the same disk.
            if (m_opt.disks.contains(disk))
                return QStringLiteral("/dev/%1 is named twice").arg(disk);
            m_opt.disks << disk;
        }
        if (m_opt.disks.isEmpty())
            return QStringLiteral("at least one --disk ID is required (quillmere-batch --list shows them)");
        return std::nullopt;
    }

    ParsedOptions &m_out;
    Options &m_opt;
    QCommandLineParser m_parser;
    // Built directly because it has two names, and option() takes one.
    const QCommandLineOption helpOpt{{QStringLiteral("h"), QStringLiteral("help")}, QString()};
    const QCommandLineOption versionOpt = option(QStringLiteral("version"));
    const QCommandLineOption listOpt = option(QStringLiteral("list"));
    const QCommandLineOption sourceOpt = option(QStringLiteral("source"), QStringLiteral("DIR"));
    const QCommandLineOption labelOpt = option(QStringLiteral("label"), QStringLiteral("L"), QStringLiteral("USB_DRIVE"));
    const QCommandLineOption fsOpt = option(QStringLiteral("filesystem"), QStringLiteral("FS"), QStringLiteral("exFAT"));
    const QCommandLineOption diskOpt = option(QStringLiteral("disk"), QStringLiteral("ID"));
    // Multiplies every wait of the job; tests only, so not in the help.
    const QCommandLineOption scaleOpt = option(QStringLiteral("time-scale"), QStringLiteral("X"), QStringLiteral("1"));
    const QCommandLineOption noVerifyOpt = option(QStringLiteral("no-verify"));
    const QCommandLineOption keepGoingOpt = option(QStringLiteral("keep-going"));
    // The default comes from the engine's constant, as in Options, so the two agree. The help text
    // spells the number out by hand and has to follow a change.
    const QCommandLineOption stallOpt = option(QStringLiteral("stall-limit"), QStringLiteral("SECONDS"),
                                               QString::number(CopyEngine::kDefaultStallLimit));
    const QCommandLineOption noProbeOpt = option(QStringLiteral("no-probe"));
    const QCommandLineOption reportOpt = option(QStringLiteral("report"), QStringLiteral("FILE"));
    const QCommandLineOption stationOpt = option(QStringLiteral("station"));
    const QCommandLineOption minSizeOpt = option(QStringLiteral("min-size"), QStringLiteral("S"));
    const QCommandLineOption maxSizeOpt = option(QStringLiteral("max-size"), QStringLiteral("S"));
    const QCommandLineOption portOpt = option(QStringLiteral("port"), QStringLiteral("PATTERN"));
    const QCommandLineOption presentOpt = option(QStringLiteral("include-present"));
    const QCommandLineOption yesOpt = option(QStringLiteral("yes"));
    // The same 8 stands in Options::parallel and in the help text; change the three together.
    const QCommandLineOption parallelOpt = option(QStringLiteral("parallel"), QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption verboseOpt = option(QStringLiteral("verbose"));
    const QCommandLineOption bellOpt = option(QStringLiteral("bell"));
    const QCommandLineOption logOpt = option(QStringLiteral("log"), QStringLiteral("FILE"));
};

} // namespace

ParsedOptions parseOptions(const QStringList &arguments)
{
    // Declared before the reader, which writes into it through references.
    ParsedOptions out;
    OptionReader reader(out);
    if (auto problem = reader.read(arguments))
        out.error = *problem;
    return out;
}

namespace {

// Help text wrapped to a width, as GNU tools print theirs: options in two columns.
class HelpWriter {
public:
    explicit HelpWriter(int width) : m_width(width) {}

    [[nodiscard]] QString option(const QString &names, const QString &text) const
    {
        // names comes with its dashes and placeholder, for example "--disk ID"; the two spaces set
        // it in from the margin.
        const QString head = QStringLiteral("  ") + names;
        // Names that would leave less than two spaces before the text column get a line of their
        // own. "--min-size S, --max-size S" is 28 characters with its margin, over the limit of
        // 25, so its text starts on the next line.
        if (head.size() >= kIndent - 1)
            return head + QLatin1Char('\n') + QString(kIndent, QLatin1Char(' ')) + wrap(text, kIndent, kIndent) + QLatin1Char('\n');
        return head.leftJustified(kIndent) + wrap(text, kIndent, kIndent) + QLatin1Char('\n');
    }
    [[nodiscard]] QString para(const QString &text) const { return wrap(text, 0, 0) + QLatin1Char('\n'); }

private:
    static constexpr int kIndent = 26;

    // Breaks text at spaces. first is the number of columns already taken on the first line, which
    // the caller has written; rest is the indent this method puts before the later lines. Runs of
    // spaces shrink to one.
    [[nodiscard]] QString wrap(const QString &text, int first, int rest) const
    {
        QStringList lines;
        QString line;
        // At a width of 80 and an indent of 26, 54 columns are left for the text.
        int room = m_width - first;
        for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // A word wider than the room is not split: on an empty line it is taken whole and
            // sticks out.
            if (!line.isEmpty() && line.size() + 1 + word.size() > room) {
                lines << line;
                line.clear();
                room = m_width - rest;
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        if (!line.isEmpty())
            lines << line;
        return lines.join(QLatin1Char('\n') + QString(rest, QLatin1Char(' ')));
    }

    int m_width;
};

// What it is for, and its three forms.
QString usageHelp(const HelpWriter &h)
{
    QString out;
    // Added as it stands, because para() would swallow the double spaces that line up the "or:"
    // forms.
    out += QStringLiteral("Usage: quillmere-batch [OPTION]... --source DIR --disk ID [--disk ID]...\n"
                          "  or:  quillmere-batch --station --source DIR --min-size S --max-size S\n"
                          "  or:  quillmere-batch --list\n\n");
    out += h.para(QStringLiteral("Erases, formats and fills USB drives from one folder, reads every file back from every "
                               "drive, then ejects them and says which are safe to remove. Every drive named with --disk "
                               "is ERASED; with --station, every stick plugged in that matches its rules."));
    return out;
}

// The options of one batch.
QString batchHelp(const HelpWriter &h)
{
    QString out;
    out += QStringLiteral("\nA batch:\n");
    out += h.option(QStringLiteral("--source DIR"), QStringLiteral("folder whose visible files are copied (required)"));
    out += h.option(QStringLiteral("--disk ID"), QStringLiteral("a whole external disk to erase and fill, e.g. sdb "
                                                              "(repeatable; --list shows them)"));
    out += h.option(QStringLiteral("--label L"), QStringLiteral("volume label (default USB_DRIVE); a label the filesystem "
                                                              "cannot hold as typed is shown as it will be before any erase"));
    out += h.option(QStringLiteral("--filesystem FS"), QStringLiteral("exFAT (default), fat32, apfs or hfsPlus, in any letter case"));
    out += h.option(QStringLiteral("--no-verify"), QStringLiteral("do not read the files back after the copy"));
    out += h.option(QStringLiteral("--no-probe"), QStringLiteral("do not check that each stick holds what it claims "
                                                               "before erasing it (a few seconds a stick)"));
    out += h.option(QStringLiteral("--keep-going"), QStringLiteral("a drive that fails drops out alone and the others are "
                                                                 "finished; the batch still ends as failed"));
    out += h.option(QStringLiteral("--stall-limit SECONDS"), QStringLiteral("a drive whose copy, flush or read-back makes no "
                                                                          "progress this long is left behind as stalled and "
                                                                          "counts as failed (default 60)"));
    out += h.option(QStringLiteral("--list"), QStringLiteral("list the external drives --disk can name (identifier, size, "
                                                           "media, port, serial), then exit"));
    return out;
}

// The options of a station.
QString stationHelp(const HelpWriter &h)
{
    QString out;
    out += QStringLiteral("\nA station (prepares every matching stick plugged in until Ctrl-C):\n");
    out += h.option(QStringLiteral("--station"), QStringLiteral("take sticks as they are plugged in, instead of --disk"));
    out += h.option(QStringLiteral("--min-size S, --max-size S"),
                  QStringLiteral("sizes of the sticks it takes, e.g. 4G and 64G (required; K, M, G, T or KiB…TiB)"));
    out += h.option(QStringLiteral("--port PATTERN"), QStringLiteral("take only sticks in USB ports matching PATTERN, "
                                                                   "e.g. 2-1.* (repeatable)"));
    out += h.option(QStringLiteral("--include-present"), QStringLiteral("take the sticks attached when it starts too"));
    out += h.option(QStringLiteral("--yes"), QStringLiteral("start at once instead of waiting for Enter"));
    out += h.option(QStringLiteral("--parallel N"), QStringLiteral("prepare at most N sticks at once (default 8)"));
    return out;
}

// What it writes, and the help itself.
QString outputHelp(const HelpWriter &h)
{
    QString out;
    out += QStringLiteral("\nOutput:\n");
    out += h.option(QStringLiteral("--report FILE"), QStringLiteral("write what was done to each drive to FILE, "
                                                                  "JSON or CSV by its ending (.json, .csv)"));
    out += h.option(QStringLiteral("--verbose"), QStringLiteral("station: print each job's own log lines too"));
    out += h.option(QStringLiteral("--log FILE"), QStringLiteral("station: append every line, each job's own too, to FILE"));
    out += h.option(QStringLiteral("--bell"), QStringLiteral("station: ring the terminal bell when a stick is ready or failed"));
    out += h.option(QStringLiteral("-h, --help"), QStringLiteral("print this help, then exit"));
    out += h.option(QStringLiteral("--version"), QStringLiteral("print the version, then exit"));
    return out;
}

// What each exit status means.
QString exitHelp(const HelpWriter &h)
{
    QString out;
    // The numbers below are plain text, tied to no constant; a status that changes in the code has
    // to be changed here as well.
    out += QStringLiteral("\nExit status:\n");
    out += h.option(QStringLiteral("0"), QStringLiteral("every drive is ready and safe to remove"));
    out += h.option(QStringLiteral("1"), QStringLiteral("a drive failed, or the job was cancelled (Ctrl-C, SIGTERM, SIGHUP)"));
    out += h.option(QStringLiteral("2"), QStringLiteral("bad arguments; nothing was touched"));
    out += h.option(QStringLiteral("3"), QStringLiteral("copied, but a drive would not eject"));
    out += h.option(QStringLiteral("4"), QStringLiteral("a drive failed the read-back: do not hand it out"));
    return out;
}

// A few whole command lines.
QString examplesHelp()
{
    QString out;
    // Not wrapped, so the commands can be copied as they are; the doubled backslash prints one,
    // which continues the command in a shell.
    out += QStringLiteral("\nExamples:\n"
                          "  quillmere-batch --list\n"
                          "  sudo quillmere-batch --source ~/talks --label TALKS --disk sdb --disk sdc\n"
                          "  sudo quillmere-batch --source ~/talks --filesystem fat32 --disk sdb \\\n"
                          "      --report ~/sticks.csv\n"
                          "  sudo quillmere-batch --station --source ~/talks --min-size 4G --max-size 64G \\\n"
                          "      --bell --report ~/sticks.csv\n");
    return out;
}

} // namespace

QString helpText()
{
    // Lines stop at 100 columns on a wider terminal, so that the text stays readable.
    const HelpWriter h(std::min(Console::terminalWidth(), 100));
    return usageHelp(h) + batchHelp(h) + stationHelp(h) + outputHelp(h) + exitHelp(h) + examplesHelp();
}
