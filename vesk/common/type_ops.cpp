#include <oc/tochars.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstring>

const char* const veskResultStrings[kVeskResultCount] = {
    "success",
    "unknown failure",
    "operation cancelled",
    "invalid parameter",
    "buffer too small",
    "not supported",
    "not found",
    "not available",
    "data error",
    "already exists",
    "disk full",
    "needs repair",
    "operation would block",
    "missing encryption key",
    "results are truncated",
    "invalid drive type",
    "container locked",
    "cdn hosts exhausted",
    "needs update",
    "would not pipeline",
    "bad kestrin key",
    "insufficient quality",
    "path too long",
    "critical failure",
    "in page error",
    "access denied",
    "path conflict",
};

namespace {

bool IsSpace(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

size_t SkipSpace(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && IsSpace(text[i])) ++i;
    return i;
}

size_t CopyText(char* buffer, size_t size, const char* text, size_t length) {
    if (size != 0) {
        size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = 0;
    }
    return length;
}

template <size_t N>
size_t ReadHex(const char* text, size_t length, unsigned char (&bytes)[N], bool& overflow) {
    overflow = false;
    std::memset(bytes, 0, N);
    if (text == nullptr) return 0;
    size_t skip = SkipSpace(text, length);
    size_t got = ocFromHexString(bytes, N, text + skip, length - skip);
    if (got != N) return 0;
    return skip + 2 * N;
}

}  // namespace

const char* veskResultToString(veskResult result) {
    return result < kVeskResultCount ? veskResultStrings[result] : veskResultStrings[veskUnknownFailure];
}

size_t ocToString(char* buffer, size_t size, veskResult result) {
    const char* text = veskResultToString(result);
    return CopyText(buffer, size, text, std::strlen(text));
}

size_t ocFromChars(const char* text, size_t length, veskResult& value, bool& overflow) {
    overflow = false;
    value = veskSuccess;
    if (text == nullptr) return 0;
    size_t skip = SkipSpace(text, length);
    size_t rest = length - skip;
    for (unsigned i = 0; i < kVeskResultCount; ++i) {
        const char* t = veskResultStrings[i];
        if (std::strlen(t) == rest && std::memcmp(t, text + skip, rest) == 0) {
            value = static_cast<veskResult>(i);
            return length;
        }
    }
    return 0;
}

size_t ocToString(char* buffer, size_t size, const veskKey& key) {
    return ocToHexString(buffer, size, key.bytes, sizeof key.bytes);
}
size_t ocToString(char* buffer, size_t size, const veskEncryptionKeyId& id) {
    return ocToHexString(buffer, size, id.bytes, sizeof id.bytes);
}
size_t ocToString(char* buffer, size_t size, const veskEncryptionKey& key) {
    return ocToHexString(buffer, size, key.bytes, sizeof key.bytes);
}
size_t ocToString(char* buffer, size_t size, const veskEncryptionIV& iv) {
    return ocToHexString(buffer, size, iv.bytes, sizeof iv.bytes);
}
size_t ocToString(char* buffer, size_t size, const veskAsyncOp& op) {
    char digits[24];
    size_t n = ocToChars(digits, sizeof digits, op.id);
    return CopyText(buffer, size, digits, n);
}

unsigned veskKeyToTriePath(char* buffer, unsigned capacity, const veskKey& key) {
    if (capacity == 0) return 38;
    if (capacity < 39) {
        buffer[0] = 0;
        return 38;
    }
    char hex[33];
    ocToHexString(hex, sizeof hex, key.bytes, 16);
    buffer[0] = hex[0];
    buffer[1] = hex[1];
    buffer[2] = '/';
    buffer[3] = hex[2];
    buffer[4] = hex[3];
    buffer[5] = '/';
    std::memcpy(buffer + 6, hex, 33);
    return 38;
}

size_t ocFromChars(const char* text, size_t length, veskKey& value, bool& overflow) {
    return ReadHex(text, length, value.bytes, overflow);
}
size_t ocFromChars(const char* text, size_t length, veskEncryptionKeyId& value, bool& overflow) {
    return ReadHex(text, length, value.bytes, overflow);
}
size_t ocFromChars(const char* text, size_t length, veskEncryptionKey& value, bool& overflow) {
    return ReadHex(text, length, value.bytes, overflow);
}
size_t ocFromChars(const char* text, size_t length, veskEncryptionIV& value, bool& overflow) {
    return ReadHex(text, length, value.bytes, overflow);
}
