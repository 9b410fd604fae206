#pragma once

// Every disk, volume and file operation of a batch, each in the unit of its
// concern; all of them block their calling thread, so none is called from the
// interface thread. This header gathers them for callers that use several.
#include "Discovery.h"
#include "FileCopy.h"
#include "Filesystems.h"
#include "Labels.h"
#include "PayloadFit.h"
#include "Shell.h"
#include "Texts.h"
#include "Volumes.h"
