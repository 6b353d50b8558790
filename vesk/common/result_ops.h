// How failures of the content-transfer library rank against one another.
#pragma once

#include <vesk/result.h>

// The failure that an operation reports when two of its parts failed.
veskResult veskPrioritizeFailureDefault(veskResult current, veskResult incoming);
// The failures that stop an operation instead of one file's work: a full disk, a locked
// container, a missing key and the like.
bool veskResultIsCriticalFailure(veskResult result);
