// Maintenance of a dynamic container's LRU: one eviction followed by incremental compaction within a
// time budget, its cancellation, the reset of the recorded eviction state and the tracked size.
#pragma once

#include <qelt/maintenance.h>
#include <qelt/result.h>

#include <oc/clock.h>

#include <cstdint>

struct qelDynamicContainer;

qelResult qelDynamicLRUEvictAndCompact(qelDynamicContainer* container, const ocDuration& budget,
                                       const qelLRUEvictAndCompactConfig& config, qelLRUResults* results);
void qelDynamicLRUEvictAndCompactCancel(qelDynamicContainer* container);
// Clears the eviction flag and counter of every checkpoint in the container's folder.
qelResult qelDynamicLRUResetState(qelDynamicContainer* container);
// The LRU's tracked bytes; 0 and Unsupported without an LRU.
qelResult qelDynamicLRUGetSize(qelDynamicContainer* container, uint64_t& size);
