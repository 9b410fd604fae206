#pragma once

#include "CopyEngine.h"
#include "Station.h"
#include "Types.h"

#include <QString>
#include <QStringList>

// What one run of quillmere-batch was asked to do, checked: every option a
// person can get wrong is refused here, before anything is touched.
struct Options {
    enum class Mode { Help, Version, List, Batch, Station };
    Mode mode = Mode::Batch;

    QString source;
    QString label; // final: as the volumes get it
    TargetFilesystem fs;
    // Said before the job when the volumes get another label than the one typed.
    QString labelNote;
    QString reportPath;
    double scale = 1.0;
    double stallLimit = CopyEngine::kDefaultStallLimit;
    bool readBack = true;
    bool probe = true;
    bool keepGoing = false;

    // A batch: the disk identifiers, without "/dev/".
    QStringList disks;

    // A station.
    StationRules rules;
    QString logPath;
    bool confirmed = false; // --yes
    bool verbose = false;
    bool bell = false;
    int parallel = 8;
};

// The options every job takes, on whatever runs jobs (the engine, a station).
template <typename Jobs> void applyJobOptions(Jobs &jobs, const Options &options)
{
    jobs.setTimeScale(options.scale);
    jobs.setReadBack(options.readBack);
    jobs.setProbe(options.probe);
    jobs.setStallLimit(options.stallLimit);
}

// The options, or why they cannot be taken.
struct ParsedOptions {
    Options options;
    // Empty when the options can be taken.
    QString error;
    // Warnings said before anything else, the error too.
    QStringList notes;
};

[[nodiscard]] ParsedOptions parseOptions(const QStringList &arguments);

// The help, grouped and wrapped to the terminal (or 80 columns), as GNU tools print theirs.
[[nodiscard]] QString helpText();
