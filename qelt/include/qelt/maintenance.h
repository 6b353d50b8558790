// Records through which callers configure and read the maintenance operations of the storage
// library: full and incremental compaction, LRU eviction and trie-directory repair.
#pragma once

#include <qelt/result.h>

#include <oc/clock.h>

#include <cstdint>

// Tuning shared by full compaction, incremental compaction and the extractor compactor; copied by
// value. The initialisers are the values the compactor and the LRU manager start with.
struct qelCompactionCommonConfig {
    uint64_t moveBufferBytes = 16777216;  // split among at most 16 concurrent moves; 0 is refused
    double movedBytesWeight = 6.0;        // reclaimed bytes per byte moved
    double freeSpaceWeight = 0.0;         // reclaimed bytes per free byte
    double sizeWeight = 0.0;              // reclaimed bytes per 2^30 bytes
    double minimumEfficiency = 1.0;       // below it an archive is truncated, not compacted
    double mergeThreshold = 0.0;          // fraction of the 1 GiB capacity, in [0, 0.4]; full compaction only
};

// Full compaction. The callback gets (0, estimate) when the moves begin and the running total after
// every move; returning false stops the compaction.
struct qelCompactionConfig {
    qelCompactionCommonConfig common;
    bool (*progress)(void* context, uint64_t bytesMoved, uint64_t bytesMovable) = nullptr;
    void* progressContext = nullptr;
};

struct qelCompactionResults {
    uint64_t bytesNotMoved = 0;
    uint64_t dataExtent = 0;
    uint64_t freeBytes = 0;
    uint64_t bytesMoved = 0;
    uint64_t bytesRecoverable = 0;
    uint64_t bytesReclaimed = 0;
    uint64_t bytesSkipped = 0;
    uint32_t archivesDefragmented = 0;
    uint32_t archivesHoleFilled = 0;
    uint32_t archivesSkipped = 0;
    uint32_t archivesMerged = 0;
};

struct qelCompactionSummary {
    qelResult result = qelResult::Success;
    qelCompactionResults results;
};

// One eviction down to the target size followed by an incremental compaction within a budget.
struct qelLRUEvictAndCompactConfig {
    uint64_t targetSize = 0;  // tracked plus untracked bytes at most this
    qelCompactionCommonConfig common;
    bool (*progress)(void* context, const ocDuration& remaining, const ocDuration& budget) = nullptr;
    void* progressContext = nullptr;
};

// Fields the call does not reach keep what the caller put there.
struct qelLRUResults {
    ocDuration compactionTime;
    qelCompactionSummary compaction;
    ocDuration evictionTime;
    uint32_t entriesEvicted = 0;
    ocDuration totalTime;
};

class qelTrieDirectoryRepair;

// Valid from a successful start of a trie-directory repair until its result is collected.
struct qelRepairAsyncToken {
    qelTrieDirectoryRepair* repair = nullptr;
};
