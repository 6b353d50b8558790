// Storage results, keys, spans and asynchronous operation tokens, with their text forms.
#pragma once

#include <aio/aio.h>
#include <oc/result.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

enum class qelResult : uint32_t {
    Success = 0,
    UnspecifiedError = 1,
    NotReserved = 2,
    NotResident = 3,
    InvalidSpan = 4,
    Unsupported = 5,
    NotOpened = 6,
    DiskFull = 7,
    IOError = 8,
    NeedsRepair = 9,
    InvalidParam = 10,
    QeltLocked = 11,
    FileExists = 12,
    InvalidDriveType = 13,
    QeltFull = 14,
    Canceled = 15,
    ArchiveFull = 16,
    AlreadyOpened = 17,
    NoIndexFound = 18,
    PathTooLong = 19,
    PermissionDenied = 20,
    WouldBlock = 21,
    FileTooBig = 22,
    WouldNotPipeline = 23,
    SharingViolation = 24,
    NoWork = 25,
    InPageError = 26,
};

constexpr unsigned kQelResultCount = 27;

// The enumerator's name; values outside the table give "UnspecifiedError".
const char* qelResultToString(qelResult result);
// snprintf-like: at most size - 1 characters and a NUL (nothing when size is 0); returns the
// length of the whole text.
size_t ocToString(char* buffer, size_t size, qelResult result);
// Leading white space, then the first text (in value order) the input begins with that is not
// followed by a letter, digit or '_'. Returns the characters consumed, 0 for none.
size_t ocFromChars(const char* text, size_t length, qelResult& out, bool& overflow);

// 1, 7, 9, 11, 13 and 14.
inline bool qelResultIsCriticalError(qelResult result) {
    const uint32_t v = static_cast<uint32_t>(result);
    return v < 15 && ((0x6A82u >> v) & 1u) != 0;
}

qelResult qelResultFromAioResult(aioResult result);
qelResult qelResultFromOcResult(ocResult result);

// The key of a stored file: 16 raw bytes, ordered as a big-endian number.
struct qelKey128 {
    unsigned char bytes[16];

    bool operator==(const qelKey128& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
    bool operator<(const qelKey128& o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
};

// The first 9 bytes of a key, packed: the dynamic container's index knows only these.
struct qelKey72 {
    unsigned char bytes[9];

    bool operator==(const qelKey72& o) const { return std::memcmp(bytes, o.bytes, 9) == 0; }
    bool operator<(const qelKey72& o) const { return std::memcmp(bytes, o.bytes, 9) < 0; }
};
static_assert(sizeof(qelKey72) == 9);

inline qelKey72 qelKey72FromKey128(const qelKey128& key) {
    qelKey72 k;
    std::memcpy(k.bytes, key.bytes, 9);
    return k;
}
// Bytes 9 to 15 zero.
inline qelKey128 qelKey128FromKey72(const qelKey72& key) {
    qelKey128 k{};
    std::memcpy(k.bytes, key.bytes, 9);
    return k;
}

size_t ocToString(char* buffer, size_t size, const qelKey128& key);  // 32 digits; pass 33
size_t ocToString(char* buffer, size_t size, const qelKey72& key);   // 18 digits; pass 19
// Exactly 16 hex byte pairs after leading white space: returns the white space plus 32, else 0.
size_t ocFromChars(const char* text, size_t length, qelKey128& out, bool& overflow);

// A byte range; whether offset is in a stored file or an archive address depends on the call.
template <typename SizeT>
struct qelFileSpanT {
    uint64_t offset;
    SizeT size;

    bool operator==(const qelFileSpanT&) const = default;
};
using qelFileSpan = qelFileSpanT<unsigned int>;
using qelFileSpan64 = qelFileSpanT<unsigned long long>;

using qelAsyncOpType = uint8_t;
constexpr qelAsyncOpType qelAsyncOpRead = 0;
constexpr qelAsyncOpType qelAsyncOpWrite = 1;

// Bit 63: completed synchronously; bits 56-62: the type; bits 0-55: a process-wide sequence.
// 0 is no operation.
using qelAsyncOp = uint64_t;

qelAsyncOp qelNextToken(qelAsyncOpType type);
inline bool qelTokenIsSynchronousResult(qelAsyncOp op) {
    return (op >> 63) != 0;
}
inline qelAsyncOp qelTokenSetIsSynchronousResult(qelAsyncOp op) {
    return op | (uint64_t{1} << 63);
}
inline qelAsyncOpType qelGetAsyncOpType(qelAsyncOp op) {
    return static_cast<qelAsyncOpType>((op >> 56) & 0x7F);
}
// Decimal; returns the number of digits, terminated at the digits' end or at size - 1.
size_t ocToString(char* buffer, size_t size, const qelAsyncOp& op);

// Several processes may open one container at a time here.
inline bool qelPlatformSupportsMultiProcess() {
    return true;
}
uint32_t qelGetCurrentPID();

enum qelDriveType : uint32_t {
    qelDriveTypeUnknown = 0,
    qelDriveTypeNotLocal = 1,
    qelDriveTypeLocal = 2,
};
// The deepest existing folder of the path decides.
uint32_t qelPathGetDriveType(const char* path);

// Open modes of a dynamic container. 1 and 3 share the container with other processes.
enum qelDynamicOpenMode : uint32_t {
    qelDynamicOpenCreate = 1,
    qelDynamicOpenReadOnly = 2,
    qelDynamicOpenReadWrite = 3,
    qelDynamicOpenToolReadWrite = 4,  // the index's own tools only
    qelDynamicOpenReadWriteExclusive = 5,
};

// What a key mapping belongs to.
enum qelIndexChannel : uint32_t {
    qelIndexChannelFileData = 0,
    qelIndexChannelSegmentHeader = 1,
};

// Update records of a key mapping table.
enum qelIndexUpdateType : uint8_t {
    qelIndexUpdateAllocateResident = 1,
    qelIndexUpdateAllocateNonResident = 2,
    qelIndexUpdateRemove = 3,
    qelIndexUpdateMarkAllResident = 4,
    qelIndexUpdateMarkAllNonResident = 5,
    qelIndexUpdateMarkSpanResident = 6,
    qelIndexUpdateMarkSpanNonResident = 7,
};
