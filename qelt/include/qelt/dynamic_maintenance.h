// Maintenance of a dynamic container: a full compaction run asynchronously; and for its LRU, one
// eviction followed by incremental compaction within a time budget, its cancellation, the reset of
// the recorded eviction state and the tracked size.
#pragma once

#include <qelt/maintenance.h>
#include <qelt/result.h>

#include <oc/allocator.h>
#include <oc/clock.h>

#include <cstdint>

struct qelDynamicContainer;

// Starts a full compaction of a container opened ReadWriteExclusive; completion gets (context,
// container) on an I/O thread. One at a time: the result must be collected before the next.
qelResult qelDynamicCompactAsync(qelDynamicContainer* container, const qelCompactionConfig& config,
                                 void (*completion)(void* context, void* container), void* context);
void qelDynamicCompactCancel(qelDynamicContainer* container);
// Waits for the compaction and ends it; InvalidParam with zero counts when none was started.
qelCompactionSummary qelDynamicCompactGetResult(qelDynamicContainer* container);

qelResult qelDynamicLRUEvictAndCompact(qelDynamicContainer* container, const ocDuration& budget,
                                       const qelLRUEvictAndCompactConfig& config, qelLRUResults* results);
void qelDynamicLRUEvictAndCompactCancel(qelDynamicContainer* container);
// Clears the eviction flag and counter of every checkpoint in the container's folder.
qelResult qelDynamicLRUResetState(qelDynamicContainer* container);
// The LRU's tracked bytes; 0 and Unsupported without an LRU.
qelResult qelDynamicLRUGetSize(qelDynamicContainer* container, uint64_t& size);

// Empties a container that needs repair, while no other process has it bound: its archives and
// index tables are deleted under an exclusive hold of its control file, which stays, so that the
// next open creates the container anew. QeltLocked while another process has it bound.
qelResult qelDynamicRebuildAt(const char* directory, ocMemoryAllocator* allocator);
