// What the container index's sources share (container_index*.cpp): the index itself, its
// initialisation, flushes, lookups and removal live in container_index.cpp; key allocation and
// new segments in container_index_allocation.cpp; the process table in
// container_index_processes.cpp; the free-space table's set-up in container_index_free_space.cpp.
#pragma once

#include <qelt/container_index.h>
#include <qelt/result.h>

#include <oc/assert.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qel::index {

constexpr size_t kPathSize = 1024;

inline const char* Text(qelResult r) {
    return qelResultToString(r);
}

struct KeyHex {
    char text[33];
    explicit KeyHex(const qelKey128& key) { ocToString(text, sizeof text, key); }
    explicit KeyHex(const qelKey72& key) { ocToString(text, sizeof text, key); }
};

// All 16 bucket mutexes in ascending order; released in reverse.
class AllBuckets {
public:
    explicit AllBuckets(std::mutex* mutexes) : m_mutexes(mutexes) {}
    ~AllBuckets() { Release(); }
    // Each bucket in turn from 0: the one order every holder of several bucket mutexes keeps.
    void Take(uint32_t bucket) {
        ocAssert(bucket == m_taken && bucket < kQelIndexBucketCount);
        m_mutexes[bucket].lock();
        m_taken = bucket + 1;
    }
    void Release() {
        while (m_taken > 0) m_mutexes[--m_taken].unlock();
    }

private:
    std::mutex* m_mutexes;
    uint32_t m_taken = 0;
};

}  // namespace qel::index
