// What an LRU eviction followed by an incremental compaction reports (veskContainer::LRUEvictAndCompact).
#pragma once

#include <qelt/maintenance.h>
#include <vesk/result.h>

#include <cstdint>

struct veskCompactionEvictResults {
    uint64_t compactionTimeNs;
    veskResult compactionResult;
    qelCompactionResults compaction;
    uint64_t evictionTimeNs;
    uint32_t filesEvicted;
    uint64_t totalTimeNs;
};
