/*
 * Converts result codes, keys and async tokens to text and parses codes and keys back, translates
 * results of the async I/O and file layers, issues async tokens and classifies the drive under a
 * path. The text writers return the length of the full text even when the buffer cuts it short, so
 * a caller can detect truncation. The parsers return the number of characters consumed, leading
 * space included, and 0 when nothing matches. The only shared state is the atomic token counter.
 */
#include <qelt/result.h>

#include <oc/tochars.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>

#include <oc/directory.h>

namespace {

// Indexed by the numeric value of qelResult, so the order must follow the enum. Entry 1 doubles as
// the text for values out of range.
const char* const kResultTexts[kQelResultCount] = {
    "Success",        "UnspecifiedError", "NotReserved",      "NotResident",   "InvalidSpan",
    "Unsupported",    "NotOpened",        "DiskFull",         "IOError",       "NeedsRepair",
    "InvalidParam",   "QeltLocked",       "FileExists",       "InvalidDriveType", "QeltFull",
    "Canceled",       "ArchiveFull",      "AlreadyOpened",    "NoIndexFound",  "PathTooLong",
    "PermissionDenied", "WouldBlock",     "FileTooBig",       "WouldNotPipeline", "SharingViolation",
    "NoWork",         "InPageError",
};

bool IsSpace(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

bool IsWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

size_t SkipSpace(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && IsSpace(text[i])) ++i;
    return i;
}

// A buffer of 5 receives "Succ" and a terminator for "Success", and the return value is still 7. A
// null buffer or size 0 just measures.
size_t CopyText(char* buffer, size_t size, const char* text, size_t length) {
    if (size != 0 && buffer) {
        const size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = 0;
    }
    return length;
}

std::atomic<uint64_t> g_tokenCounter{0};

}  // namespace

const char* qelResultToString(qelResult result) {
    const uint32_t v = static_cast<uint32_t>(result);
    return v < kQelResultCount ? kResultTexts[v] : kResultTexts[1];
}

size_t ocToString(char* buffer, size_t size, qelResult result) {
    const char* text = qelResultToString(result);
    return CopyText(buffer, size, text, std::strlen(text));
}

size_t ocFromChars(const char* text, size_t length, qelResult& out, bool& overflow) {
    // Also the value left behind when nothing matches, so callers must test the returned length
    // and not out.
    out = qelResult::Success;
    overflow = false;
    if (!text) return 0;
    const size_t skip = SkipSpace(text, length);
    const char* rest = text + skip;
    const size_t left = length - skip;
    for (uint32_t v = 0; v < kQelResultCount; ++v) {
        const size_t n = std::strlen(kResultTexts[v]);
        if (n > left || std::memcmp(rest, kResultTexts[v], n) != 0) continue;
        // A name must end at a word boundary: "Success," matches with length 7, while "Successful"
        // does not match.
        if (n < left && IsWordChar(rest[n])) continue;
        out = static_cast<qelResult>(v);
        return skip + n;
    }
    return 0;
}

qelResult qelResultFromAioResult(aioResult result) {
    switch (result) {
        case aioResultSuccess: return qelResult::Success;
        case aioResultInvalidParam: return qelResult::InvalidParam;
        case aioResultNotSupported: return qelResult::Unsupported;
        case aioResultCancelled: return qelResult::Canceled;
        case aioResultNotFound: return qelResult::IOError;
        case aioResultAccessDenied: return qelResult::PermissionDenied;
        case aioResultTruncatedRead: return qelResult::IOError;
        default: return qelResult::UnspecifiedError;
    }
}

// A used-up quota counts as a full disk, and errors with no case of their own become IOError.
qelResult qelResultFromOcResult(ocResult result) {
    if (result == ocResult::Success) return qelResult::Success;
    if (result == ocPosixResult(ENOSPC) || result == ocPosixResult(EDQUOT)) return qelResult::DiskFull;
    // A read-only mount refuses as a permission does: the storage cannot be written either way.
    if (result == ocPosixResult(EACCES) || result == ocPosixResult(EPERM) || result == ocPosixResult(EROFS))
        return qelResult::PermissionDenied;
    return qelResult::IOError;
}

size_t ocToString(char* buffer, size_t size, const qelKey128& key) {
    ocToHexString(buffer, size, key.bytes, 16);
    return 32;
}

size_t ocToString(char* buffer, size_t size, const qelKey72& key) {
    ocToHexString(buffer, size, key.bytes, 9);
    return 18;
}

// All or nothing: 16 bytes need 32 hex digits, and fewer give 0.
size_t ocFromChars(const char* text, size_t length, qelKey128& out, bool& overflow) {
    std::memset(out.bytes, 0, sizeof out.bytes);
    overflow = false;
    if (!text) return 0;
    const size_t skip = SkipSpace(text, length);
    const size_t got = ocFromHexString(out.bytes, 16, text + skip, length - skip);
    return got == 16 ? skip + 32 : 0;
}

// The type sits in the top 8 bits and the sequence in the low 56, so type 1 with sequence 3 gives
// 0x0100000000000003. Counting starts at 1, which keeps early tokens apart from 0, the value used
// for no operation. Relaxed order is enough because only distinct numbers are needed.
qelAsyncOp qelNextToken(qelAsyncOpType type) {
    const uint64_t sequence = g_tokenCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    return (uint64_t(type) << 56) | (sequence & 0x00FFFFFFFFFFFFFFull);
}

size_t ocToString(char* buffer, size_t size, const qelAsyncOp& op) {
    char digits[24];
    const size_t n = ocToChars(digits, sizeof digits, uint64_t(op));
    if (size == 0 || !buffer) return n;
    const size_t k = n < size - 1 ? n : size - 1;
    std::memcpy(buffer, digits, k);
    buffer[k] = 0;
    return n;
}

uint32_t qelGetCurrentPID() {
    return static_cast<uint32_t>(getpid());
}

uint32_t qelPathGetDriveType(const char* path) {
    if (!path) return qelDriveTypeUnknown;
    std::string p = path;
    if (p.size() > 1024) return qelDriveTypeUnknown;
    // The "./" prefix gives a relative path a slash to cut at, so the walk below can end at ".".
    if (p.empty() || p[0] != '/') {
        p = "./" + p;
        if (p.size() > 1022) return qelDriveTypeUnknown;
    }
    char resolved[PATH_MAX];
    // Climbs to the nearest ancestor that exists, since a container's directory may not have been
    // made yet. With only /data present, /data/new/a is tried, then /data/new, then /data. Errors
    // other than a missing entry end the search.
    for (;;) {
        if (realpath(p.c_str(), resolved)) break;
        if (errno != ENOENT) return qelDriveTypeUnknown;
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos) return qelDriveTypeUnknown;
        p.resize(slash == 0 ? 1 : slash);
    }
    struct statfs fs;
    if (statfs(resolved, &fs) != 0) return qelDriveTypeUnknown;
    ocDriveInfo info[4];
    uint32_t count = 0;
    // Only a positive report of a network drive gives NotLocal; if the drive query fails, the path
    // counts as local.
    if (ocGetDriveInfo(resolved, info, 4, count) == ocResult::Success && count > 0 &&
        info[0].driveType == ocDriveNetwork)
        return qelDriveTypeNotLocal;
    return qelDriveTypeLocal;
}
