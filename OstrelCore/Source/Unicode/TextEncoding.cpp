/*
 * Converts text between UTF-8 and UTF-16, measures and walks UTF-8, shortens long paths and wraps
 * the conversions in small adapter classes. Each direction has a converter and a counting form
 * that share one decoding step, DecodeUTF8 or DecodeUTF16, so a count agrees with what the
 * converter would write given enough room. The converters report through a status: 0 when the
 * terminator was written, other values when they stopped earlier, with the output so far left
 * unterminated. The adapters rely on this and add the terminator themselves on any nonzero status.
 */
#include "Ostrel/TextEncoding.h"

#include <cstring>

#include "Ostrel/String.h"

namespace System_Unicode {

// Sequence length announced by a lead byte; a stray continuation byte stands alone.
const uint8_t s_bytesFromUTF8[256] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 10
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 30
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 50
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 70
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 90
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // A0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // B0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // D0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // E0
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6,  // F0
};

// Indexed by sequence length: what the marker bits of the lead and continuation bytes add up to
// when whole bytes are summed. For C3 A9, (0xC3 << 6) + 0xA9 = 0x3169, and less 0x3080 this is
// 0xE9.
const uint64_t s_offsetsFromUTF8[7] = {0, 0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080, 0x82082080};

const uint8_t s_firstByteMark[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

}  // namespace System_Unicode

namespace Ostrel {
namespace Unicode {

using namespace System_Unicode;

namespace {

// A count with its top bit set, such as -1 passed as unsigned, means that the text ends only at
// its terminator; real counts go up to 0x7FFFFFFF.
inline bool IsUnbounded(uint32_t count) {
    return static_cast<int32_t>(count) < 0;
}
inline bool IsContinuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}
inline bool IsHighSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLowSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

inline int UTF8Bytes(uint32_t value) {
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

// Values above 0x10FFFF count as one unit, because ConvertUTF8to16 writes the single unit 0xFFFD
// for them.
inline uint32_t UnitsFor(uint64_t value) {
    return value >= 0x10000 && value <= 0x10FFFF ? 2 : 1;
}

// Writes the n-byte form of value (n from 1 to 6).
inline void EncodeUTF8(uint8_t* out, uint32_t value, int n) {
    // Fills from the last byte back, six bits at a time, and leaves the top bits for the lead
    // byte. 0x20AC with n = 3 gives AC, then 82, then E2.
    for (int i = n - 1; i > 0; --i) {
        // Sets bit 7 and clears bit 6, which is the continuation form 10xxxxxx.
        out[i] = static_cast<uint8_t>((value | 0x80) & 0xBF);
        value >>= 6;
    }
    out[0] = static_cast<uint8_t>(value | s_firstByteMark[n == 1 ? 0 : n]);
}

// One step of UTF-8 decoding shared by the converter and its counting form.
struct UTF8Step {
    int length;      // bytes of the sequence; 0 at the terminator
    uint64_t value;  // decoded value
    int status;      // nonzero: stop with this status before the sequence
};

inline UTF8Step DecodeUTF8(const uint8_t* p, bool unbounded, uint64_t left) {
    int k = s_bytesFromUTF8[p[0]];
    // A counted text that ends inside a sequence reports the negated full length. The callers pass
    // at least one byte, so this is -2 or lower and stays distinct from their own -1.
    if (!unbounded && static_cast<uint64_t>(k) > left) return {k, 0, -k};
    if (k == 0) return {0, 0, 0};
    uint64_t value = 0;
    for (int i = 0; i < k; ++i) {
        // An unbounded text ends at its terminator, even inside a sequence: never read past it.
        if (unbounded && i > 0 && p[i] == 0) return {k, 0, -k};
        // Whole bytes are added with their marker bits; the table subtraction after the loop takes
        // them all out at once.
        value = (value << 6) + p[i];
    }
    return {k, value - s_offsetsFromUTF8[k], 0};
}

}  // namespace

// Returns 0 once the terminator is written, 1 when the destination is full, -1 when the source is
// null, has count 0 or is used up without a terminator, and minus the sequence length when the
// text ends inside a sequence. unitsWritten includes the terminator; bytesRead does not, except
// for an overlong zero.
int ConvertUTF8to16(char16_t* destination, uint32_t capacity, const char* source, uint32_t count,
                    uint32_t* unitsWritten, uint32_t* bytesRead) {
    uint32_t written = 0, read = 0;
    int status = -1;
    // With no room the first character already stops with status 1, so a null destination is never
    // written.
    if (!destination) capacity = 0;
    const bool unbounded = IsUnbounded(count);
    const auto* p = reinterpret_cast<const uint8_t*>(source);
    if (p && count != 0) {
        for (;;) {
            UTF8Step step = DecodeUTF8(p + read, unbounded, static_cast<uint64_t>(count) - read);
            if (step.status) {
                status = step.status;
                break;
            }
            if (step.length == 0) {
                if (written < capacity) {
                    destination[written++] = 0;
                    status = 0;
                } else {
                    status = 1;
                }
                break;
            }
            uint64_t value = step.value;
            uint32_t units = UnitsFor(value);
            // written never exceeds capacity, so the subtraction cannot wrap. A surrogate pair is
            // written whole or not at all.
            if (capacity - written < units) {
                status = 1;
                break;
            }
            if (units == 2) {
                // 0x1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
                uint64_t plane = value - 0x10000;
                destination[written++] = static_cast<char16_t>((plane >> 10) + 0xD800);
                destination[written++] = static_cast<char16_t>((plane & 0x3FF) + 0xDC00);
            } else {
                // Also catches sequences whose sum lies below their offset: C0 01 gives 0x3001 -
                // 0x3080, which wraps to a huge unsigned value and becomes 0xFFFD.
                destination[written++] = static_cast<char16_t>(value <= 0xFFFF ? value : 0xFFFD);
            }
            read += static_cast<uint32_t>(step.length);
            if (value == 0) {  // an overlong zero ends the text like the terminator
                status = 0;
                break;
            }
            if (!unbounded && read >= count) {
                status = -1;
                break;
            }
        }
    }
    if (unitsWritten) *unitsWritten = written;
    if (bytesRead) *bytesRead = read;
    return status;
}

// Returns the units needed including the terminator, or the negative status with which
// ConvertUTF8to16 would stop. A counted text without a terminator gives -1, not a partial count.
int ConvertUTF8to16Len(const char* source, uint32_t count, uint32_t* bytesRead) {
    uint32_t read = 0;
    int result = -1;
    const bool unbounded = IsUnbounded(count);
    const auto* p = reinterpret_cast<const uint8_t*>(source);
    if (p && count != 0) {
        uint64_t units = 0;
        for (;;) {
            UTF8Step step = DecodeUTF8(p + read, unbounded, static_cast<uint64_t>(count) - read);
            if (step.status) {
                result = step.status;
                break;
            }
            if (step.length == 0 || step.value == 0) {
                // An overlong zero counts as read, a plain terminator does not, as in
                // ConvertUTF8to16.
                if (step.length) read += static_cast<uint32_t>(step.length);
                result = static_cast<int>(units + 1);
                break;
            }
            units += UnitsFor(step.value);
            read += static_cast<uint32_t>(step.length);
            if (!unbounded && read >= count) {
                result = -1;
                break;
            }
        }
    }
    if (bytesRead) *bytesRead = read;
    return result;
}

namespace {

// One UTF-16 value: units it takes, or 0 when a counted source ends on a high surrogate.
inline uint32_t DecodeUTF16(const char16_t* p, bool unbounded, uint64_t left, uint32_t& value) {
    uint32_t u = p[0];
    if (IsHighSurrogate(u)) {
        if (!unbounded && left == 1) return 0;
        // Within an unbounded text p[1] can be read: p[0] is not zero, so at least the terminator
        // follows.
        uint32_t next = p[1];
        if (IsLowSurrogate(next)) {
            value = ((u - 0xD800) << 10) + (next - 0xDC00) + 0x10000;
            return 2;
        }
    }
    // A surrogate without its partner passes through as its own value and is later encoded as
    // three bytes.
    value = u;
    return 1;
}

}  // namespace

// Returns 0 once the terminator is written, -1 when the source is null, has count 0 or runs out
// without a terminator, and otherwise the number of bytes the next character needed but did not
// find, 1 for the terminator.
int ConvertUTF16to8(char* destination, uint32_t capacity, const char16_t* source, uint32_t count,
                    uint32_t* bytesWritten, uint32_t* unitsRead) {
    uint32_t written = 0, read = 0;
    int status = -1;
    if (!destination) capacity = 0;
    const bool unbounded = IsUnbounded(count);
    auto* out = reinterpret_cast<uint8_t*>(destination);
    if (source && count != 0) {
        for (;;) {
            uint32_t value = 0;
            uint32_t units =
                DecodeUTF16(source + read, unbounded, static_cast<uint64_t>(count) - read, value);
            if (units == 0) {
                status = -1;
                break;
            }
            if (value == 0) {
                if (written < capacity) {
                    out[written++] = 0;
                    status = 0;
                } else {
                    status = 1;
                }
                break;
            }
            int n = UTF8Bytes(value);
            // A character goes in whole or not at all, so the output never ends inside a sequence.
            if (capacity - written < static_cast<uint32_t>(n)) {
                status = n;
                break;
            }
            EncodeUTF8(out + written, value, n);
            written += static_cast<uint32_t>(n);
            read += units;
            if (!unbounded && read >= count) {
                status = -1;
                break;
            }
        }
    }
    if (bytesWritten) *bytesWritten = written;
    if (unitsRead) *unitsRead = read;
    return status;
}

// Returns the bytes needed including the terminator, or 0xFFFFFFFF where ConvertUTF16to8 would
// return -1.
uint32_t ConvertUTF16to8Len(const char16_t* source, uint32_t count, uint32_t* unitsRead) {
    uint32_t read = 0;
    uint32_t result = 0xFFFFFFFFu;
    const bool unbounded = IsUnbounded(count);
    if (source && count != 0) {
        uint64_t bytes = 0;
        for (;;) {
            uint32_t value = 0;
            uint32_t units =
                DecodeUTF16(source + read, unbounded, static_cast<uint64_t>(count) - read, value);
            if (units == 0) break;
            if (value == 0) {
                // The terminator counts as read here, while ConvertUTF16to8 leaves it out of
                // unitsRead.
                ++read;
                result = static_cast<uint32_t>(bytes + 1);
                break;
            }
            bytes += static_cast<uint64_t>(UTF8Bytes(value));
            read += units;
            if (!unbounded && read >= count) break;
        }
    }
    if (unitsRead) *unitsRead = read;
    return result;
}

// Judges by the lead byte alone and does not look at the bytes after it. Unlike s_bytesFromUTF8 it
// gives 0 for a stray continuation byte and for leads from F8 up, so 0 means either the end or an
// unusable byte.
int GetUTF8CharWidth(const char* p) {
    if (!p) return 0;
    auto b = static_cast<uint8_t>(*p);
    if (b == 0) return 0;
    if (b < 0x80) return 1;
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    return 0;
}

// limit is in bytes, count in characters. On false, count still holds the characters before the
// bad place; a null text or a zero limit is valid with 0 characters.
bool CountUTF8Chars(const char* text, size_t limit, size_t* count) {
    size_t characters = 0;
    bool valid = true;
    if (text && limit != 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(text);
        for (size_t pos = 0;;) {
            if (p[pos] == 0) break;
            int width = GetUTF8CharWidth(text + pos);
            bool ok = width != 0;
            // The limit is tested before the byte is read, and a terminator is no continuation
            // byte, so the scan stops at it instead of passing it.
            for (int i = 1; ok && i < width; ++i) ok = pos + i < limit && IsContinuation(p[pos + i]);
            if (!ok) {
                valid = false;
                break;
            }
            ++characters;
            pos += static_cast<size_t>(width);
            if (pos >= limit) break;
        }
    }
    if (count) *count = characters;
    return valid;
}

// Moves *text past the character it returns. At the terminator it returns 0 and leaves *text in
// place, so a loop can call it until it gets 0.
uint32_t GetCodepointFromUTF8(const char** text) {
    if (!text || !*text) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(*text);
    int k = s_bytesFromUTF8[p[0]];
    if (k == 0) return 0;
    if (k == 1) {
        *text += 1;
        return p[0];
    }
    uint64_t value = p[0];
    bool broken = false;
    int i = 1;
    for (; i < k; ++i) {
        // Leaves i on the terminator, so *text stops there and the next call returns 0.
        if (p[i] == 0) {
            broken = true;
            break;
        }
        // A wrong byte marks the sequence as broken but is still consumed: the caller gets one
        // 0xFFFD for all k bytes.
        if (!IsContinuation(p[i])) broken = true;
        value = (value << 6) + p[i];
    }
    *text += i;
    if (broken) return 0xFFFD;
    return static_cast<uint32_t>(value - s_offsetsFromUTF8[k]);
}

GetUTF8FromCodepoint::GetUTF8FromCodepoint(uint32_t value) {
    int n = value < 0x80          ? 1
            : value < 0x800       ? 2
            : value <= 0xFFFF     ? 3
            : value <= 0x1FFFFF   ? 4
            : value <= 0x3FFFFFF  ? 5
            : value <= 0x7FFFFFFF ? 6
                                  : 0;
    // Values above 0x7FFFFFFF do not fit in six bytes and are replaced by 0xFFFD, which takes
    // three.
    if (n == 0) {
        value = 0xFFFD;
        n = 3;
    }
    EncodeUTF8(reinterpret_cast<uint8_t*>(m_bytes), value, n);
    // The longest form takes six bytes, so m_bytes must hold at least seven.
    m_bytes[n] = '\0';
}

// Shortens a text to limit characters by replacing its middle with three dots; size is in bytes.
// Returns null with the destination untouched when the arguments are unusable, among them a limit
// below 3, which has no room for the dots.
char* MakeUTF8EllipsisPath(const char* source, char* destination, size_t size, size_t limit) {
    if (size < limit || !source || !destination || size == 0 || limit <= 2) return nullptr;
    size_t n = 0;
    // For malformed text n covers the characters before the first bad byte, and the head and tail
    // below stay within those n, so each step there has a nonzero width.
    CountUTF8Chars(source, static_cast<size_t>(-1), &n);
    if (n <= limit) {
        String::Copy(destination, source, size);
        return destination;
    }
    // Whole characters only, and never more than size - 1 bytes.
    size_t out = 0;
    bool full = false;
    // Once a piece does not fit, full stays set and drops everything after it; otherwise a later,
    // shorter character could slip in behind a gap.
    auto put = [&](const char* from, size_t bytes) {
        if (full || out + bytes > size - 1) {
            full = true;
            return;
        }
        memcpy(destination + out, from, bytes);
        out += bytes;
    };
    auto skip = [&](const char*& p, size_t characters) {
        for (size_t i = 0; i < characters; ++i) p += GetUTF8CharWidth(p);
    };
    auto copy = [&](const char*& p, size_t characters) {
        for (size_t i = 0; i < characters; ++i) {
            size_t width = static_cast<size_t>(GetUTF8CharWidth(p));
            put(p, width);
            p += width;
        }
    };
    // Characters left beside the dots, split between head and tail, with the odd one going to the
    // tail. With n = 20 and limit = 11, c is 8: 4 characters, the dots, then the last 4.
    const size_t c = limit - 3;
    const size_t head = c / 2;
    const char* p = source;
    copy(p, head);
    put("...", 3);
    p = source;
    // Starts the tail c - head characters before the end: 4 + 20 - 11 + 3 = 16 are skipped in that
    // example. n is above limit here, so the sum does not wrap.
    skip(p, head + n - limit + 3);
    copy(p, c - head);
    destination[out] = '\0';
    return destination;
}

// Short texts live in m_storage, longer ones on the heap. m_length includes the terminator, so a
// null text becomes an empty one of length 1.
StringConversion_Passthrough::ToNative::ToNative(const char* text) : m_length(1), m_text(m_storage) {
    m_storage[0] = '\0';
    if (!text) return;
    m_length = strlen(text) + 1;
    if (m_length > sizeof m_storage) m_text = new char[m_length];
    memcpy(m_text, text, m_length);
}

StringConversion_Passthrough::ToNative::~ToNative() {
    // The pointer itself tells whether the heap was used, so m_text must not be redirected
    // elsewhere.
    if (m_text != m_storage) delete[] m_text;
}

size_t StringConversion_Passthrough::ConvertToApplication(char* destination, size_t size, const char* text) {
    return String::Copy(destination, text, size);
}

size_t StringConversion_Passthrough::Length(const char* text) {
    return String::Length(text);
}

StringConversion_UTF16ToUTF8::ToNative::ToNative(const char* text) : m_length(1), m_text(m_storage) {
    m_storage[0] = 0;
    if (!text) return;
    // One unit per byte is enough: a four-byte sequence gives two units, and every other gives
    // one. m_length is therefore an upper bound on the units, not their exact number.
    m_length = strlen(text) + 1;
    if (m_length > sizeof m_storage / sizeof m_storage[0]) m_text = new char16_t[m_length];
    uint32_t capacity = m_length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(m_length);
    uint32_t written = 0;
    // A text that ends inside a sequence stops before it; the result is terminated all the same.
    if (ConvertUTF8to16(m_text, capacity, text, kUnbounded, &written, nullptr) != 0)
        m_text[written < capacity ? written : capacity - 1] = 0;
}

StringConversion_UTF16ToUTF8::ToNative::~ToNative() {
    if (m_text != m_storage) delete[] m_text;
}

void StringConversion_UTF16ToUTF8::ConvertToApplication(char* destination, size_t size,
                                                        const char16_t* text) {
    if (!destination || size == 0) return;
    // At most size - 1 bytes are written by the converter, so destination[written] is within the
    // buffer. A null text writes nothing and leaves an empty string.
    uint32_t capacity = size - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size - 1);
    uint32_t written = 0;
    // Room for the terminator is kept back, so a character that does not fit with it is left out.
    if (ConvertUTF16to8(destination, capacity, text, kUnbounded, &written, nullptr) != 0)
        destination[written] = '\0';
}

// Counts UTF-16 units without the terminator, so a surrogate pair counts as 2.
size_t StringConversion_UTF16ToUTF8::Length(const char16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace Unicode
}  // namespace Ostrel
