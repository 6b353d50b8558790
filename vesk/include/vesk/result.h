// Result codes of the content-transfer library and their texts.
#pragma once

#include <cstddef>
#include <cstdint>

enum veskResult : uint8_t {
    veskSuccess = 0,
    veskUnknownFailure = 1,
    veskCancelled = 2,
    veskInvalidParameter = 3,
    veskBufferTooSmall = 4,
    veskNotSupported = 5,
    veskNotFound = 6,
    veskNotAvailable = 7,
    veskDataError = 8,
    veskAlreadyExists = 9,
    veskDiskFull = 10,
    veskNeedsRepair = 11,
    veskWouldBlock = 12,
    veskMissingEncryptionKey = 13,
    veskTruncated = 14,  // also: more input is needed
    veskInvalidDriveType = 15,
    veskContainerLocked = 16,
    veskCdnHostsExhausted = 17,
    veskNeedsUpdate = 18,
    veskWouldNotPipeline = 19,
    veskBadKestrinKey = 20,
    veskInsufficientQuality = 21,
    veskPathTooLong = 22,
    veskCriticalFailure = 23,
    veskInPageError = 24,
    // The operating system refused access to a file or folder (a read-only installation folder).
    veskAccessDenied = 25,
    // Something of the user's stands where the build has another kind of thing: a folder where it has
    // a file, a file where it has a folder.
    veskPathConflict = 26,
};

constexpr unsigned kVeskResultCount = 27;
extern const char* const veskResultStrings[kVeskResultCount];

// Constant text of a code; codes above 26 give "unknown failure".
const char* veskResultToString(veskResult result);

// snprintf-like: truncates, terminates when size is not 0, returns the full length.
size_t ocToString(char* buffer, size_t size, veskResult result);

// The whole rest of the text after leading white space must be one of the texts exactly.
// Returns the characters consumed (0 on failure); overflow is always cleared.
size_t ocFromChars(const char* text, size_t length, veskResult& value, bool& overflow);
