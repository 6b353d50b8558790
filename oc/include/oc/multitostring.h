// Concatenation of a few values into a caller's buffer, and small bounded copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "oc/parse.h"
#include "oc/result.h"
#include "oc/tochars.h"

// A 32-bit number shown as exactly 8 lower-case hexadecimal digits.
struct _ocFmtHex {
    uint32_t value;
};

// Copies at most size - 1 characters and a NUL (nothing when size is 0); returns the length of
// the text.
inline size_t ocStrCopy(char* buffer, size_t size, const char* text) {
    const size_t n = std::strlen(text);
    if (size != 0) {
        const size_t w = n < size ? n : size - 1;
        std::memcpy(buffer, text, w);
        buffer[w] = '\0';
    }
    return n;
}
template <size_t N>
inline size_t ocStrCopy(char (&buffer)[N], const char* text) {
    return ocStrCopy(buffer, N, text);
}

template <class T>
inline T* ocCopy(T* destination, const T* source, size_t count) {
    for (size_t i = 0; i < count; ++i) destination[i] = source[i];
    return destination + count;
}
template <class T>
inline T* ocConstCopy(T* destination, const T* source, size_t count) {
    return ocCopy(destination, source, count);
}

// Ties give the first.
template <class T>
inline const T& ocMin(const T& a, const T& b) {
    return b < a ? b : a;
}

namespace oc_detail {

inline size_t PutText(char* buffer, size_t room, const char* text, size_t n) {
    if (room != 0) {
        const size_t w = n < room ? n : room - 1;
        // A loop, not memcpy: g++ 12 warns falsely about memcpy bounds once this is inlined.
        for (size_t i = 0; i < w; ++i) buffer[i] = text[i];
        buffer[w] = '\0';
    }
    return n;
}

template <class T>
inline size_t PutInteger(char* buffer, size_t room, T value) {
    if (room == 0) return ocToChars(buffer, 0, value);
    const size_t n = ocToChars(buffer, room - 1, value);
    buffer[n < room - 1 ? n : room - 1] = '\0';
    return n;
}

size_t PutHex32(char* buffer, size_t room, uint32_t value);

template <class T>
inline size_t PutPiece(char* buffer, size_t room, const T& piece) {
    using D = std::remove_cv_t<T>;
    if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
        return PutText(buffer, room, piece, strnlen(piece, std::extent_v<D>));
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        if (piece == nullptr) return PutText(buffer, room, "{null}", 6);
        return PutText(buffer, room, piece, std::strlen(piece));
    } else if constexpr (std::is_same_v<D, char>) {
        return PutText(buffer, room, &piece, 1);
    } else if constexpr (std::is_same_v<D, bool>) {
        return PutInteger(buffer, room, static_cast<uint32_t>(piece));
    } else if constexpr (std::is_integral_v<D>) {
        if constexpr (sizeof(D) <= 4) {
            if constexpr (std::is_signed_v<D>)
                return PutInteger(buffer, room, static_cast<int32_t>(piece));
            else
                return PutInteger(buffer, room, static_cast<uint32_t>(piece));
        } else {
            if constexpr (std::is_signed_v<D>)
                return PutInteger(buffer, room, static_cast<int64_t>(piece));
            else
                return PutInteger(buffer, room, static_cast<uint64_t>(piece));
        }
    } else if constexpr (std::is_same_v<D, _ocFmtHex>) {
        return PutHex32(buffer, room, piece.value);
    } else if constexpr (std::is_same_v<D, std::string_view>) {
        return PutText(buffer, room, piece.data(), piece.size());
    } else {
        // ocResult and types of other libraries: their own ocToString of the buffer-rule form.
        return ocToString(buffer, room, piece);
    }
}

}  // namespace oc_detail

inline size_t _ocMultiToString(char*, size_t) {
    return 0;
}

template <class First, class... Rest>
inline size_t _ocMultiToString(char* buffer, size_t room, const First& first, const Rest&... rest) {
    const size_t n = oc_detail::PutPiece(buffer, room, first);
    // Once a piece did not fit, the room stays 0 and nothing later is written.
    if (n < room) return n + _ocMultiToString(buffer + n, room - n, rest...);
    return n + _ocMultiToString(buffer, 0, rest...);
}

// Concatenates the pieces under the buffer rule; returns the sum of their full lengths.
template <class... Pieces>
inline size_t ocMultiToString(char* buffer, size_t size, const Pieces&... pieces) {
    return _ocMultiToString(buffer, size, pieces...);
}
// The array form; an integer right after the array is read as the buffer size (the form
// above), never as the first piece.
template <size_t N, class... Pieces>
requires(
    sizeof...(Pieces) == 0 ||
    !std::is_integral_v<std::remove_cvref_t<std::tuple_element_t<0, std::tuple<Pieces...>>>> ||
    std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, std::tuple<Pieces...>>>, char>) inline size_t
    ocMultiToString(char (&buffer)[N], const Pieces&... pieces) {
    return _ocMultiToString(buffer, N, pieces...);
}

// The whole text read as a T with ocFromChars; a text that does not parse gives what was read
// (0 when nothing), without a report.
template <class T>
inline T ocStringAs(const char* text) {
    T value{};
    bool overflow = false;
    ocFromChars(text, std::strlen(text), value, overflow);
    return value;
}
