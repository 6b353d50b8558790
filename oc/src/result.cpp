#include "oc/result.h"

#include <string.h>
#include <cerrno>
#include <cstring>

#include "oc/multitostring.h"

namespace {

// errno values that name one of the portable std::errc conditions.
constexpr int kPortableErrors[] = {
    EAFNOSUPPORT, EADDRINUSE, EADDRNOTAVAIL,   EISCONN,         E2BIG,        EDOM,
    EFAULT,       EBADF,      EBADMSG,         EPIPE,           ECONNABORTED, EALREADY,
    ECONNREFUSED, ECONNRESET, EXDEV,           EDESTADDRREQ,    EBUSY,        ENOTEMPTY,
    ENOEXEC,      EEXIST,     EFBIG,           ENAMETOOLONG,    ENOSYS,       EHOSTUNREACH,
    EIDRM,        EILSEQ,     ENOTTY,          EINTR,           EINVAL,       ESPIPE,
    EIO,          EISDIR,     EMSGSIZE,        ENETDOWN,        ENETRESET,    ENETUNREACH,
    ENOBUFS,      ECHILD,     ENOLINK,         ENOLCK,          ENODATA,      ENOMSG,
    ENOPROTOOPT,  ENOSPC,     ENOSR,           ENXIO,           ENODEV,       ENOENT,
    ESRCH,        ENOTDIR,    ENOTSOCK,        ENOSTR,          ENOTCONN,     ENOMEM,
    ENOTSUP,      ECANCELED,  EINPROGRESS,     EPERM,           EOPNOTSUPP,   EWOULDBLOCK,
    EOWNERDEAD,   EACCES,     EPROTO,          EPROTONOSUPPORT, EROFS,        EDEADLK,
    EAGAIN,       ERANGE,     ENOTRECOVERABLE, ETIME,           ETXTBSY,      ETIMEDOUT,
    ENFILE,       EMFILE,     EMLINK,          ELOOP,           EOVERFLOW,    EPROTOTYPE,
};

struct InternalText {
    ocResult result;
    const char* text;
    size_t length;
};

const InternalText kInternalTexts[] = {
    {ocResult::Success, "Success", 7},
    {ocPosixResult(ERANGE), "Result too large", 16},
    {ocPosixResult(EINVAL), "Invalid argument", 16},
    {ocPosixResult(ENOTSUP), "Operation not supported", 23},
};

size_t CopyText(char* buffer, size_t size, const char* text, size_t n) {
    if (size != 0) {
        const size_t w = n < size ? n : size - 1;
        std::memcpy(buffer, text, w);
        buffer[w] = '\0';
    }
    return n;
}

// The platform's text of a native status. On this system only the errno range has texts: the
// C library's description, empty for values it does not know.
const char* StatusText(int status) {
    const int64_t err = static_cast<int64_t>(status) - kOcPosixResultBase;
    if (err < 0 || err > 4095) return "";
    const char* d = strerrordesc_np(static_cast<int>(err));
    return d ? d : "";
}

}  // namespace

ocResult ocErrnoResult() {
    return ocPosixResult(errno);
}

ocResult ocInternalResult(ocInternalCode code) {
    switch (code) {
        case ocInternalCode::Success:
            return ocResult::Success;
        case ocInternalCode::ResultTooLarge:
            return ocPosixResult(ERANGE);
        case ocInternalCode::InvalidArgument:
            return ocPosixResult(EINVAL);
        default:
            return ocPosixResult(ENOTSUP);
    }
}

size_t ocToString(char* buffer, size_t size, ocResult result) {
    for (const InternalText& t : kInternalTexts)
        if (t.result == result) return CopyText(buffer, size, t.text, t.length);
    return ocNativeErrorToString(buffer, size, static_cast<int>(result.Value()));
}

size_t ocToDebugString(char* buffer, size_t size, ocResult result) {
    return ocMultiToString(buffer, size, "{ 0x", _ocFmtHex{result.Value()}, ", \"", result, "\" }");
}

size_t ocNativeErrorToString(char* buffer, size_t size, int status) {
    if (*StatusText(status) != '\0') {
        // The text the C library gives at run time (strerror_r), which follows the locale.
        char text[256];
        ocPosixErrorToString(text, sizeof text,
                             static_cast<int>(static_cast<int64_t>(status) - kOcPosixResultBase));
        if (text[0] != '\0') return CopyText(buffer, size, text, std::strlen(text));
    }
    return ocMultiToString(buffer, size, "Unknown error: ", static_cast<int32_t>(status));
}

int ocNativeErrorToStdError(int result) {
    const int64_t err = static_cast<int64_t>(result) - kOcPosixResultBase;
    if (err < 0 || err > 4095) return 0;
    return _ocPosixErrorToStdError(static_cast<int>(err));
}

int _ocPosixErrorToStdError(int err) {
    if (err <= 0) return 0;
    for (int e : kPortableErrors)
        if (e == err) return err;
    return 0;
}

void ocPosixErrorToString(char* buffer, size_t size, int err) {
    if (size == 0) return;
    buffer[0] = '\0';
    _ocPosixErrorToString(buffer, size, strerror_r(err, buffer, size));
}

void _ocPosixErrorToString(char*, size_t, int) {}

void _ocPosixErrorToString(char* buffer, size_t size, const char* text) {
    if (text == nullptr || text == buffer || size == 0) return;
    CopyText(buffer, size, text, std::strlen(text));
}

namespace oc_detail {

size_t PutHex32(char* buffer, size_t room, uint32_t value) {
    char digits[8];
    for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = ocToHexChar(value & 15);
    return PutText(buffer, room, digits, 8);
}

}  // namespace oc_detail
