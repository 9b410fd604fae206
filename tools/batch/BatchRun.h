#pragma once

#include "Options.h"


// `quillmere-batch --list`: the drives --disk can name, as the disk tool lists them.
int listDrives();

// One batch on the drives named with --disk: checked before any erase, run
// with the real engine, ended with one line per drive and the outcome. The
// exit status.
int runBatch(const Options &options);

// The end of a batch for one drive, as a line a person reads: its record's own words.
[[nodiscard]] QString driveLine(const DriveReport &row);
