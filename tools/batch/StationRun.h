#pragma once

#include "Options.h"

// `quillmere-batch --station`: prepares every matching stick that arrives
// until it is stopped, one line per stick and event, a running tally. The
// exit status.
int runStation(const Options &options);
