// Result codes of the core runtime and their texts.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 is success, 100000 + errno an operating-system error, anything else a native status.
class ocResult {
public:
    constexpr ocResult() = default;
    constexpr explicit ocResult(uint32_t value) : m_value(value) {}

    constexpr uint32_t Value() const { return m_value; }
    constexpr bool operator==(const ocResult&) const = default;

    static const ocResult Success;

private:
    uint32_t m_value = 0;
};

inline constexpr ocResult ocResult::Success{0};

// Errors the runtime detects itself; each maps into the errno range.
enum class ocInternalCode : uint32_t {
    Success = 0,
    ResultTooLarge = 1,   // ERANGE
    InvalidArgument = 2,  // EINVAL
    NotSupported = 3,     // ENOTSUP; every code above 2 maps here
};

constexpr uint32_t kOcPosixResultBase = 100000;

// errno + 100000 with unsigned wrap-around; 0 gives 100000, which is not success.
constexpr ocResult ocPosixResult(int err) {
    return ocResult(static_cast<uint32_t>(err) + kOcPosixResultBase);
}
ocResult ocErrnoResult();
ocResult ocInternalResult(ocInternalCode code);

// Text functions write at most size - 1 characters and a NUL (nothing when size is 0) and
// return the length of the complete text.
size_t ocToString(char* buffer, size_t size, ocResult result);
// { 0x%08x, "<text>" }
size_t ocToDebugString(char* buffer, size_t size, ocResult result);
size_t ocNativeErrorToString(char* buffer, size_t size, int status);

// The errno value of a result when it names a portable std::errc condition, else 0.
int ocNativeErrorToStdError(int result);
int _ocPosixErrorToStdError(int err);

// strerror_r text of an errno value.
void ocPosixErrorToString(char* buffer, size_t size, int err);
// Adapters for the two strerror_r variants: the one returning a status wrote the buffer itself,
// the one returning a text pointer may have returned a static text.
void _ocPosixErrorToString(char* buffer, size_t size, int status);
void _ocPosixErrorToString(char* buffer, size_t size, const char* text);
