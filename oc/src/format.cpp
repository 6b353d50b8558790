// The printf-style format engine: grammar, argument fetching and the two modes.

#include <climits>
#include <cstring>
#include <type_traits>

#include "oc/format.h"

namespace {

// Argument kinds of the integer conversions by size-prefix code.
constexpr uint32_t s_ocIntTypeLookup[16] = {4, 3, 5, 6, 0, 0, 15, 7, 8, 6, 1, 15, 9, 14, 0, 0};
// ... and of the floating conversions (only none and l/w reach it).
constexpr uint32_t s_ocFloatTypeLookup[14] = {10, 0, 10, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// These values index the two kind tables above, so both must change together: "ll" is 3 and
// selects integer kind 6, which "q" (9) selects too.
enum SizeCode : uint32_t {
    kSizeNone = 0,
    kSizeH = 1,
    kSizeL = 2,
    kSizeLL = 3,
    kSizeLongDouble = 4,
    kSizeI = 6,
    kSizeI32 = 7,
    kSizeI64 = 8,
    kSizeQ = 9,
    kSizeHH = 10,
    kSizeZ = 11,
    kSizeJ = 12,
    kSizeT = 13,
};

// Bounds both the highest argument number and the number of directives in positional mode, since
// it sizes the record and slot arrays.
constexpr int kMaxPositional = 12;

// In width, precision and argument, -1 means not given. Width and precision may also become -2, a
// star that takes the next argument. Argument numbers are stored from zero.
template <typename T>
void Reset(ocPrintfSpec<T>& r, const T* start) {
    r.nextByArgument = nullptr;
    r.nextInText = nullptr;
    r.start = start;
    r.length = 0;
    r.width = -1;
    r.precision = -1;
    r.conversion = 0;
    r.kind = 0;
    r.sizePrefix = 0;
    r.flags = 0;
    r.argument = -1;
}

inline bool IsDigit(uint32_t c) {
    return c >= '0' && c <= '9';
}

// Parses one directive from just after its '%'. Returns the position after the conversion, null for
// an invalid directive; at the end of the format *unfinished is set and the end returned.
template <typename T>
const T* ParseDirective(const T* p, ocPrintfSpec<T>& r, bool positional, bool* unfinished) {
    bool hasSize = false;
    bool first = true;  // nothing of the directive given yet
    *unfinished = false;
    // Assigns a number or star to the width or precision; the character after it decides.
    auto assignRole = [&](int32_t value, uint32_t next, bool isArgNumber) -> bool {
        // A dot ahead settles the role as width. In "%8.3d" the 8 sees the dot and becomes the
        // width; the 3 sees 'd', finds the width taken and becomes the precision.
        if (next == '.') {
            if (r.width != -1 || r.precision != -1 || hasSize) return false;
            r.width = value;
            if (isArgNumber) r.flags |= ocPrintfFlagWidthArg;
            return true;
        }
        if (r.width == -1) {
            if (r.precision != -1 || hasSize) return false;
            r.width = value;
            if (isArgNumber) r.flags |= ocPrintfFlagWidthArg;
            return true;
        }
        if (r.precision != -1 || hasSize) return false;
        r.precision = value;
        if (isArgNumber) r.flags |= ocPrintfFlagPrecArg;
        return true;
    };
    // Reads a decimal number, at most 2147483639.
    auto readNumber = [](const T*& q, int32_t& value) -> bool {
        // The first character is consumed unchecked, so callers must already have seen a digit.
        int32_t v = (int32_t)((uint32_t)*q - '0');
        ++q;
        while (IsDigit((uint32_t)*q)) {
            // Tested before multiplying, so the int cannot overflow: 214748363 may still take a 9,
            // giving 2147483639, but 214748364 may take no further digit.
            if (v >= 214748364) return false;
            v = v * 10 + (int32_t)((uint32_t)*q - '0');
            ++q;
        }
        value = v;
        return true;
    };

    for (;;) {
        const uint32_t c = (uint32_t)*p;
        // Checked before anything else, so parsing never steps past the terminator.
        if (c == 0) {
            *unfinished = true;
            return p;
        }
        switch (c) {
            case ' ':
            case '#':
            case '+':
            case '-':
            case '0':
                // Until a width is set, '0' is the zero flag; afterwards it starts a number. In
                // "%08d" it is a flag and 8 the width, in "%.05d" it belongs to the precision 5.
                if (c != '0' || r.width == -1) {
                    if (r.width != -1 || r.precision != -1 || hasSize) return nullptr;
                    r.flags |= c == ' '   ? ocPrintfFlagSpace
                               : c == '#' ? ocPrintfFlagAlt
                               : c == '+' ? ocPrintfFlagPlus
                               : c == '-' ? ocPrintfFlagLeft
                                          : ocPrintfFlagZero;
                    ++p;
                    first = false;
                    continue;
                }
                [[fallthrough]];
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                int32_t value;
                if (!readNumber(p, value)) return nullptr;
                const uint32_t next = (uint32_t)*p;
                // "%2$d" stores argument 1. The number must open the directive and is accepted in
                // positional mode only. "%0$d" fails elsewhere: its 0 is taken as a flag and the
                // '$' is then unknown.
                if (next == '$') {
                    if (!positional || value > kMaxPositional || !first || r.argument != -1) return nullptr;
                    r.argument = (int8_t)(value - 1);
                    ++p;
                    first = false;
                    continue;
                }
                if (!assignRole(value, next, false)) return nullptr;
                first = false;
                continue;
            }
            // A bare star stores -2 for later. "*3$" stores index 2 and sets the matching flag,
            // which tells an argument index from a literal number. Digits after a star without '$'
            // are rejected.
            case '*': {
                ++p;
                if (!IsDigit((uint32_t)*p)) {
                    if (*p == (T)'$') return nullptr;
                    if (!assignRole(-2, (uint32_t)*p, false)) return nullptr;
                    first = false;
                    continue;
                }
                int32_t value;
                if (!readNumber(p, value)) return nullptr;
                if (*p != (T)'$' || !positional || value < 1 || value > kMaxPositional) return nullptr;
                ++p;
                if (!assignRole(value - 1, (uint32_t)*p, true)) return nullptr;
                first = false;
                continue;
            }
            case '.':
                ++p;
                // Marks the width as taken, so that the number after the dot becomes the
                // precision: "%.3f" ends with width 0 and precision 3.
                if (r.width == -1) r.width = 0;
                // A dot with nothing after it means precision 0, as in "%.f".
                if (!IsDigit((uint32_t)*p) && *p != (T)'*') r.precision = 0;
                first = false;
                continue;
            case 'h':
            case 'l':
            case 'w':
            case 'L':
            case 'j':
            case 'z':
            case 't':
            case 'q':
                // A second prefix is an error; the doubled forms "hh" and "ll" are consumed
                // together below and count as one.
                if (hasSize) return nullptr;
                hasSize = true;
                first = false;
                ++p;
                switch (c) {
                    case 'h':
                        r.sizePrefix = kSizeH;
                        if (*p == (T)'h') {
                            r.sizePrefix = kSizeHH;
                            ++p;
                        }
                        break;
                    case 'l':
                        r.sizePrefix = kSizeL;
                        if (*p == (T)'l') {
                            r.sizePrefix = kSizeLL;
                            ++p;
                        }
                        break;
                    case 'w':
                        r.sizePrefix = kSizeL;
                        break;
                    case 'L':
                        r.sizePrefix = kSizeLongDouble;
                        break;
                    case 'j':
                        r.sizePrefix = kSizeJ;
                        break;
                    case 'z':
                        r.sizePrefix = kSizeZ;
                        break;
                    case 't':
                        r.sizePrefix = kSizeT;
                        break;
                    default:
                        r.sizePrefix = kSizeQ;
                        break;
                }
                continue;
            case 'I':
                // Replaces an earlier size prefix instead of rejecting it.
                ++p;
                hasSize = true;
                first = false;
                if (!IsDigit((uint32_t)*p)) {
                    r.sizePrefix = kSizeI;
                } else if (p[0] == (T)'3' && p[1] == (T)'2') {
                    r.sizePrefix = kSizeI32;
                    p += 2;
                } else if (p[0] == (T)'6' && p[1] == (T)'4') {
                    r.sizePrefix = kSizeI64;
                    p += 2;
                } else {
                    return nullptr;
                }
                // Stops a longer number from passing as a size: "%I645d" would otherwise be read
                // as I64 followed by 5.
                if (IsDigit((uint32_t)*p)) return nullptr;
                continue;
            case '%':
                // Only a plain "%%" is accepted; "%5%" or "%-%" is invalid.
                if (!first || r.argument != -1) return nullptr;
                r.conversion = (T)'%';
                return p + 1;
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                // The integer table has no kind for this code, so it is refused here before the
                // lookup.
                if (r.sizePrefix == kSizeLongDouble) return nullptr;
                r.kind = s_ocIntTypeLookup[r.sizePrefix];
                break;
            case 'a':
            case 'A':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                // The prefix must be absent or l/w; the other codes would find no kind in the
                // floating table.
                if (r.sizePrefix != kSizeNone && r.sizePrefix != kSizeL) return nullptr;
                r.kind = s_ocFloatTypeLookup[r.sizePrefix];
                break;
            case 'c':
                if (r.sizePrefix != kSizeNone && r.sizePrefix != kSizeH) return nullptr;
                r.kind = ocPrintfKindChar;
                break;
            case 'C':
                if (r.sizePrefix != kSizeNone && r.sizePrefix != kSizeL) return nullptr;
                r.kind = ocPrintfKindWideChar;
                break;
            case 's':
                if (r.sizePrefix != kSizeNone && r.sizePrefix != kSizeH) return nullptr;
                r.kind = ocPrintfKindString;
                break;
            case 'S':
                if (r.sizePrefix != kSizeNone && r.sizePrefix != kSizeL) return nullptr;
                r.kind = ocPrintfKindWideString;
                break;
            case 'p':
                if (r.sizePrefix != kSizeNone) return nullptr;
                r.kind = ocPrintfKindPointer;
                break;
            default:
                return nullptr;
        }
        // Shared end of the value conversions: their cases leave the switch with break, while
        // flags, numbers and prefixes continue the loop.
        r.conversion = *p;
        return p + 1;
    }
}

// Takes the va_list by pointer so that the caller's list advances. Variadic calls promote char and
// short to int, so those kinds are read as int; the default case reads 64 bits, which also covers
// pointers. A kind that does not match the passed type would misplace what follows.
ocPrintfArg Fetch(uint32_t kind, va_list* ap) {
    ocPrintfArg a;
    switch (kind) {
        case ocPrintfKindChar:
        case ocPrintfKindWideChar:
        case ocPrintfKindShort:
        case ocPrintfKindInt:
        case ocPrintfKindInt32:
            a.i = va_arg(*ap, int);
            break;
        case ocPrintfKindDouble:
            a.d = va_arg(*ap, double);
            break;
        default:
            a.u = va_arg(*ap, uint64_t);
            break;
    }
    return a;
}

template <typename T>
ocResult Invalid() {
    return ocInternalResult(ocInternalCode::InvalidArgument);
}

// The next '%' or the terminating NUL.
template <typename T>
inline const T* NextPercent(const T* p) {
    // The library search covers char only; the wider types scan by hand. Both stop at the NUL, so
    // callers need no null check.
    if constexpr (std::is_same_v<T, char>) {
        return strchrnul(p, '%');
    } else {
        while (*p && *p != (T)'%') ++p;
        return p;
    }
}

// Parses and prints in one pass, with arguments in the order written. Text before an invalid
// directive has therefore already reached out when the error is returned.
template <typename T>
ocResult Sequential(const T* format, va_list* ap, ocBaseOutput<T>& out) {
    const T* p = format;
    ocPrintfSpec<T> r;
    for (;;) {
        const T* literal = p;
        p = NextPercent(p);
        if (p != literal) out.Emit(literal, (size_t)(p - literal));
        if (!*p) return ocResult::Success;
        Reset(r, p);
        bool unfinished;
        // Passing false refuses '$' numbers, since arguments are consumed strictly from left to
        // right here.
        const T* next = ParseDirective(p + 1, r, false, &unfinished);
        if (!next) return Invalid<T>();
        // An unfinished directive at the end is dropped.
        if (unfinished) return ocResult::Success;
        r.length = (uint64_t)(next - p);
        p = next;
        if (r.conversion == (T)'%') {
            // Takes no argument from the list, so the placeholder is passed instead.
            __ocOutputValue(&r, ocPrintfArg{0}, out);
            continue;
        }
        // C order for stars is width, precision, value: "%*.*f" with 8, 2, 3.5 prints 3.5 in width
        // 8 with precision 2. Swapping these lines would shift the arguments.
        if (r.width == -2) r.width = va_arg(*ap, int);
        if (r.precision == -2) r.precision = va_arg(*ap, int);
        ocPrintfArg a = Fetch(r.kind, ap);
        __ocOutputValue(&r, a, out);
    }
}

// Reads the whole format before printing, so an invalid directive leaves out untouched. The
// records are linked twice: in text order for printing and in argument order for fetching, because
// a va_list can only be read forwards.
template <typename T>
ocResult Positional(const T* format, va_list* ap, ocBaseOutput<T>& out) {
    ocPrintfSpec<T> records[kMaxPositional];
    int used = 0;
    ocPrintfSpec<T>* textHead = nullptr;
    ocPrintfSpec<T>* textTail = nullptr;
    ocPrintfSpec<T>* argHead = nullptr;
    ocPrintfSpec<T>* argTail = nullptr;
    int decided = -1;  // 1 numbered, 0 unnumbered
    int argCount = 0;

    const T* p = format;
    for (;;) {
        while (*p && *p != (T)'%') ++p;
        if (!*p) break;
        // "%%" uses up a record as well, so a thirteenth directive of either sort fails.
        if (used == kMaxPositional) return Invalid<T>();
        ocPrintfSpec<T>& r = records[used];
        Reset(r, p);
        bool unfinished;
        const T* next = ParseDirective(p + 1, r, true, &unfinished);
        if (!next) return Invalid<T>();
        // An unfinished directive is printed as literal text.
        if (unfinished) break;
        ++used;
        r.length = (uint64_t)(next - p);
        if (r.conversion == (T)'%') {
            // The first '%' stays literal text; the directive covers the second.
            r.start = p + 1;
            r.length = 1;
        }
        p = next;
        if (textTail) {
            textTail->nextInText = &r;
        } else {
            textHead = &r;
        }
        textTail = &r;
        if (r.conversion == (T)'%') continue;

        argCount += 1 + ((r.flags & ocPrintfFlagWidthArg) != 0) + ((r.flags & ocPrintfFlagPrecArg) != 0);
        // The first directive that takes a value settles the mode for the whole format.
        if (decided == -1) decided = r.argument != -1;
        if (decided == 1) {
            // A numbered format: unnumbered directives print nothing.
            if (r.argument == -1) continue;
            // Sorted by number; an equal number goes before the one already there.
            ocPrintfSpec<T>** link = &argHead;
            while (*link && (*link)->argument < r.argument) link = &(*link)->nextByArgument;
            // For "%2$s %1$d" the list holds the second directive, then the first, so values are
            // fetched in the order they were passed.
            r.nextByArgument = *link;
            *link = &r;
        } else {
            if (argTail) {
                argTail->nextByArgument = &r;
            } else {
                argHead = &r;
            }
            argTail = &r;
        }
    }

    // Numbers for an unnumbered format; a numbered one must not skip a value number.
    if (decided == 0) {
        // Stars take their numbers ahead of their value: "%*d %s" gives width index 0, value 1 and
        // string 2. Any explicit number met in this mode is overwritten.
        int number = 0;
        for (ocPrintfSpec<T>* r = argHead; r; r = r->nextByArgument) {
            if (r->width == -2) {
                r->width = number++;
                r->flags |= ocPrintfFlagWidthArg;
            }
            if (r->precision == -2) {
                r->precision = number++;
                r->flags |= ocPrintfFlagPrecArg;
            }
            // Stars may have used up the numbers; without this test the value would index past the
            // slots.
            if (number >= kMaxPositional) return Invalid<T>();
            r->argument = (int8_t)number++;
        }
    } else if (decided == 1) {
        int expect = 0;
        for (ocPrintfSpec<T>* r = argHead; r; r = r->nextByArgument) {
            // The list is sorted, so one comparison finds a gap: "%1$d %3$d" expects 1 but meets 2
            // and fails. Repeats pass. Star numbers do not fill a gap here.
            if (r->argument > expect) return Invalid<T>();
            expect = r->argument + 1;
        }
    }
    // Only as many arguments are fetched as the format names distinct numbers, so that a repeated
    // number or a stray star number never reads an argument the caller did not pass.
    bool named[kMaxPositional] = {};
    for (ocPrintfSpec<T>* r = textHead; r; r = r->nextInText) {
        // Skips "%%" and the unnumbered directives of a numbered format, which have no value.
        if (r->argument < 0) continue;
        named[r->argument] = true;
        if ((r->flags & ocPrintfFlagWidthArg) && r->width >= 0 && r->width < kMaxPositional)
            named[r->width] = true;
        if ((r->flags & ocPrintfFlagPrecArg) && r->precision >= 0 && r->precision < kMaxPositional) {
            named[r->precision] = true;
        }
    }
    // "%1$d %1$d" names one number and "%1$*2$d" two. With "%1$*5$d" the count is also two, so the
    // fifth argument is never read and the width counts as not given.
    int needed = 0;
    for (bool b : named) needed += b;
    (void)argCount;

    // Arguments in number order; a number no value uses is fetched as an int.
    ocPrintfArg slots[kMaxPositional];
    int fetched = 0;
    for (ocPrintfSpec<T>* r = argHead; r; r = r->nextByArgument) {
        while (fetched < r->argument && fetched < needed) slots[fetched++].i = va_arg(*ap, int);
        // Only the first record in the list fetches a repeated number, and equal numbers were
        // inserted in front, so the last directive in the text decides the kind: "%1$d %1$s"
        // fetches a string.
        if (fetched == r->argument && fetched < needed) slots[fetched++] = Fetch(r->kind, ap);
    }
    while (fetched < needed) slots[fetched++].i = va_arg(*ap, int);

    // Output pass.
    const T* cursor = format;
    for (ocPrintfSpec<T>* r = textHead; r; r = r->nextInText) {
        // Emits the literal text since the previous directive. For "100%% ok" this is "100%", as
        // the record starts at the second '%', and the final step emits " ok".
        if (r->start != cursor) out.Emit(cursor, (size_t)(r->start - cursor));
        cursor = r->start + r->length;
        if (r->conversion == (T)'%' || r->argument == -1) continue;
        // Swaps the index for the fetched value; a number beyond what was fetched becomes -1, not
        // given.
        if (r->flags & ocPrintfFlagWidthArg) r->width = r->width < fetched ? (int32_t)slots[r->width].i : -1;
        if (r->flags & ocPrintfFlagPrecArg) {
            r->precision = r->precision < fetched ? (int32_t)slots[r->precision].i : -1;
        }
        if (r->argument >= fetched) continue;
        __ocOutputValue(r, slots[r->argument], out);
    }
    // Picks up the text after the last directive, including an unfinished one, which was never
    // linked into the list.
    const T* end = cursor;
    while (*end) ++end;
    if (end != cursor) out.Emit(cursor, (size_t)(end - cursor));
    return ocResult::Success;
}

// Returns the number of characters kept, so a cut text reports size - 1 rather than the length it
// needed. An invalid format returns -1 before a terminator is written here.
template <typename T>
int VSPrintf(T* buffer, size_t size, const T* format, va_list args) {
    if (size == 0 || !buffer || !format) return -1;
    ocSPrintfOutput<T> out(buffer, size);
    if (ocFormat(format, args, false, out) != ocResult::Success) return -1;
    const size_t n = (size_t)(out.cursor - out.start);
    // With size 8, five characters put the NUL at index 5 and return 5. If all 8 places were
    // filled, the last one gives way to the NUL and 7 is returned.
    if (n < size) {
        buffer[n] = 0;
        return (int)n;
    }
    buffer[size - 1] = 0;
    return (int)(size - 1);
}

// Returns the full length even when the text was cut, so a null buffer with size 0 measures the
// output. A result of size or more means the text did not fit.
template <typename T>
int VSNPrintf(T* buffer, size_t size, const T* format, va_list args) {
    if (!format || (!buffer && size != 0)) return -1;
    ocSNPrintfOutput<T> out(buffer, size);
    if (ocFormat(format, args, false, out) != ocResult::Success) return -1;
    // With size 8 and a total of 10, the NUL goes to index 7 and 10 is returned. Size 0 must skip
    // this, as size - 1 would wrap round.
    if (size != 0) buffer[out.total < size ? out.total : size - 1] = 0;
    // A length that an int cannot hold would read as a wrong size.
    if (out.total > (uint64_t)INT_MAX) return -1;
    return (int)out.total;
}

}  // namespace

// Chooses the mode and keeps the caller's list intact. A null format prints nothing and succeeds,
// unlike in the buffer functions, which return -1 for it.
template <typename T>
ocResult ocFormat(const T* format, va_list args, bool positional, ocBaseOutput<T>& out) {
    if (!format) return ocResult::Success;
    va_list ap;
    // Besides protecting args, the copy gives a true va_list object to point at: where va_list is
    // an array type, a parameter of that type is really a pointer and its address has the wrong
    // type.
    va_copy(ap, args);
    ocResult r = positional ? Positional(format, &ap, out) : Sequential(format, &ap, out);
    va_end(ap);
    return r;
}

// The template body is defined here, so other source files can link only against these four
// character types.
template ocResult ocFormat<char>(const char*, va_list, bool, ocBaseOutput<char>&);
template ocResult ocFormat<wchar_t>(const wchar_t*, va_list, bool, ocBaseOutput<wchar_t>&);
template ocResult ocFormat<char16_t>(const char16_t*, va_list, bool, ocBaseOutput<char16_t>&);
template ocResult ocFormat<char32_t>(const char32_t*, va_list, bool, ocBaseOutput<char32_t>&);

// The buffer functions all format with positional off, so "%1$d" makes them return -1.
int ocVSPrintf(char* buffer, size_t size, const char* format, va_list args) {
    return VSPrintf(buffer, size, format, args);
}
int ocVSPrintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
    return VSPrintf(buffer, size, format, args);
}
int ocVSPrintf(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
    return VSPrintf(buffer, size, format, args);
}
int ocVSPrintf(char32_t* buffer, size_t size, const char32_t* format, va_list args) {
    return VSPrintf(buffer, size, format, args);
}

int ocVSNPrintf(char* buffer, size_t size, const char* format, va_list args) {
    return VSNPrintf(buffer, size, format, args);
}
int ocVSNPrintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
    return VSNPrintf(buffer, size, format, args);
}
int ocVSNPrintf(char16_t* buffer, size_t size, const char16_t* format, va_list args) {
    return VSNPrintf(buffer, size, format, args);
}
int ocVSNPrintf(char32_t* buffer, size_t size, const char32_t* format, va_list args) {
    return VSNPrintf(buffer, size, format, args);
}

int ocSNPrintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The va_list version does the work, so the same length and truncation rules hold; args must
    // still be ended before returning.
    int n = ocVSNPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}
