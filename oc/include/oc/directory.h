// Directory scanning, creation and removal, and the kind of drive that holds a path.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "oc/allocator.h"
#include "oc/result.h"

class ocDirectoryScanner {
public:
    ocDirectoryScanner() = default;
    ocDirectoryScanner(const ocDirectoryScanner&) = delete;
    ocDirectoryScanner& operator=(const ocDirectoryScanner&) = delete;
    ~ocDirectoryScanner();

    DIR* dir = nullptr;
};

struct ocDirectoryEntry {
    const char* name;  // owned by the scanner, valid until its next call
    bool isDirectory;  // false for links and unknown types
};

enum ocDriveType : uint32_t {
    ocDriveRotating = 0,
    ocDriveSolidState = 1,
    ocDriveNetwork = 2,
    ocDriveUnknown = 3,
};

enum ocBusType : uint32_t {
    ocBusSata = 0,  // SATA or SAS
    ocBusUsb = 1,
    ocBusSdCard = 2,
    ocBusPciExpress = 3,  // or the platform's internal fabric
    ocBusUnknown = 4,
};

struct ocDriveInfo {
    uint32_t driveType;
    uint32_t busType;
    uint32_t logicalBlockSize;
    uint32_t physicalBlockSize;
};

ocResult ocOpenDirectory(ocDirectoryScanner& scanner, const char* path, ocMemoryAllocator& allocator);
bool ocNextDirectoryEntry(ocDirectoryScanner& scanner, ocDirectoryEntry& entry);
void ocCloseDirectory(ocDirectoryScanner& scanner);

bool ocDirectoryExists(const char* path);
ocResult ocCreateDirectory(const char* path, bool withParents);
ocResult ocRemoveDirectory(const char* path);
ocResult ocRenameDirectory(const char* oldPath, const char* newPath);
// Deletes everything inside the directory and keeps the directory; links are removed, not followed.
ocResult ocRemoveDirectoryContents(const char* path, ocMemoryAllocator& allocator);
ocResult ocGetCurrentDirectory(char* buffer, size_t size);
ocResult ocSetCurrentDirectory(const char* path);
// Creates parent/prefixXXXXXX (owner-only) and returns its path.
ocResult ocGetUniqueDirectory(char* buffer, size_t size, const char* parent, const char* prefix);

// One record per device under the path (several for a RAID set); count says how many there are,
// also when fewer fit into the array.
ocResult ocGetDriveInfo(const char* path, ocDriveInfo* records, uint32_t capacity, uint32_t& count);
