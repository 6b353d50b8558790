// Result texts, their parsing, the errno table and the error log line.
#include <errno.h>

#include <oc/applog.h>

#include <cstring>

#include "aio/aio.h"

// Turns results into text and back through one table indexed by the result's value, and maps errno
// values onto results. The order of the strings must follow the numbering of the enum, since
// printing indexes the table and parsing casts the matched index back. An errno value without a
// case of its own is logged before it becomes the unknown failure.
const char* const aioResultStrings[10] = {
    "success",       "invalid param",  "operation not supported", "operation cancelled", "not found",
    "access denied", "truncated read", "unknown failure",         "sharing violation",   "disk full",
};

const char* aioResultToString(aioResult result) {
    if (result >= sizeof aioResultStrings / sizeof aioResultStrings[0])
        return aioResultStrings[aioResultUnknownFailure];
    return aioResultStrings[result];
}

// Returns the full length even when the text was cut: "not found" into five bytes leaves "not "
// and returns 9. A size of zero writes nothing.
size_t ocToString(char* buffer, size_t size, aioResult result) {
    const char* text = aioResultToString(result);
    const size_t length = std::strlen(text);
    if (size > 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return length;
}

namespace {

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Returns the characters used, leading space included: "  disk full," gives 11. Zero means no
// match, and as the result then reads success, the caller must test the count.
size_t ocFromChars(const char* text, size_t length, aioResult& result, bool& overflow) {
    result = aioResultSuccess;
    overflow = false;
    if (text == nullptr) return 0;
    size_t at = 0;
    while (at < length && IsSpace(text[at])) ++at;
    for (size_t v = 0; v < sizeof aioResultStrings / sizeof aioResultStrings[0]; ++v) {
        const size_t n = std::strlen(aioResultStrings[v]);
        if (length - at < n || std::memcmp(text + at, aioResultStrings[v], n) != 0) continue;
        // The match must end where a word ends, so "not founded" is refused.
        if (at + n < length && IsWordChar(text[at + n])) continue;
        result = static_cast<aioResult>(v);
        return at + n;
    }
    return 0;
}

aioResult aioErrnoResult(int error) {
    switch (error) {
        case 0:
            return aioResultSuccess;
        case ENOENT:
            return aioResultNotFound;
        // Writing through a read-only descriptor fails with EBADF, hence access denied.
        case EBADF:
        case EACCES:
            return aioResultAccessDenied;
        case EFAULT:
        case EISDIR:
        case EINVAL:
        case ENAMETOOLONG:
            return aioResultInvalidParam;
        case ENOSPC:
            return aioResultDiskFull;
        case ECANCELED:
            return aioResultCancelled;
        default:
            aioLogOcError(ocPosixResult(error), "Encountered an unexpected result.");
            return aioResultUnknownFailure;
    }
}

void aioLogOcError(ocResult result, const char* message, const char* file, unsigned line) {
    char text[1024];
    ocToString(text, sizeof text, result);
    Bootstrapper::OcAppLogHandler("aio", ocLogLevelError, file, line, "%s Error (%u): %s",
                                  message ? message : "", result.Value(), text);
}
