// A byte range of an open file mapped into memory, shared with the file and every other process that
// maps it. Any offset may be named; data points at its first byte.
#pragma once

#include <cstdint>

#include "oc/file.h"
#include "oc/result.h"

class ocMemoryMap {
public:
    ocMemoryMap() = default;
    ocMemoryMap(const ocMemoryMap&) = delete;
    ocMemoryMap& operator=(const ocMemoryMap&) = delete;
    ocMemoryMap(ocMemoryMap&& other) : data(other.data), size(other.size), delta(other.delta) {
        other.data = nullptr;
        other.size = other.delta = 0;
    }
    ocMemoryMap& operator=(ocMemoryMap&& other);
    ~ocMemoryMap();

    void* data = nullptr;
    uint64_t size = 0;
    uint64_t delta = 0;  // requested offset minus the page-aligned offset of the mapping
};

enum ocMemoryMapMode : uint32_t {
    ocMemoryMapReadOnly = 0,
    ocMemoryMapReadWrite = 1,
};

// length 0 maps to the end of the file.
ocResult ocOpenMemoryMap(ocMemoryMap& map, ocFile& file, ocMemoryMapMode mode, uint64_t offset,
                         uint64_t length);
// length 0 writes back to the end of the map.
ocResult ocFlushMemoryMap(ocMemoryMap& map, bool asynchronous, uint64_t offset, uint64_t length);
// A second mapping of the pages of [offset, offset + length) of a shared map, with its own lifetime:
// closing either leaves the other.
ocResult ocDuplicateMemoryMap(const ocMemoryMap& map, uint64_t offset, uint64_t length, ocMemoryMap& copy);
ocResult ocProtectMemoryMap(ocMemoryMap& map, ocMemoryMapMode mode);
ocResult ocCloseMemoryMap(ocMemoryMap& map);
