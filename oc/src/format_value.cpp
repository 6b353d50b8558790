// The value formatter: one directive and its argument into characters of a sink.

#include <cmath>
#include <cstring>
#include <type_traits>

#include "oc/float.h"
#include "oc/format.h"
#include "ryu/ryu_internal.h"

namespace {

// A fixed text, one copy per character type.
template <typename T, size_t N>
struct Text {
    // The closing zero of the literal is dropped, so s is not a terminated string and its users
    // must pass the length along with it.
    T s[N - 1];
    constexpr Text(const char (&a)[N]) : s{} {
        for (size_t i = 0; i + 1 < N; ++i) s[i] = (T)a[i];
    }
    static constexpr size_t size() { return N - 1; }
};

template <typename T>
struct Texts {
    static constexpr Text<T, 7> null{"(null)"};
    static constexpr Text<T, 4> inf{"inf"};
    static constexpr Text<T, 4> upperInf{"INF"};
    static constexpr Text<T, 4> nan{"nan"};
    static constexpr Text<T, 4> upperNan{"NAN"};
    static constexpr Text<T, 10> snan{"nan(snan)"};
    static constexpr Text<T, 10> upperSnan{"NAN(SNAN)"};
    static constexpr Text<T, 9> ind{"nan(ind)"};
    static constexpr Text<T, 9> upperInd{"NAN(IND)"};
};

// A field body is a few pieces: characters from an array, or one character repeated.
template <typename T>
struct Piece {
    // A non-null chars selects the array form and c is ignored; null means c repeated n times.
    const T* chars;
    T c;
    uint64_t n;
};

// Collects the parts of a field so that its length is known before any padding goes out. It keeps
// pointers, not copies, so arrays given to Add must stay alive until Field has written the body. A
// layout must fit in ten pieces; the longest ones built here take five.
template <typename T>
struct Body {
    Piece<T> pieces[10];
    int count = 0;
    uint64_t length = 0;

    void Add(const T* chars, uint64_t n) {
        if (n == 0) return;
        pieces[count++] = {chars, 0, n};
        length += n;
    }
    // The count is signed and zero or less adds nothing, so callers can pass a difference such as
    // P - nd without testing it first.
    void Repeat(T c, int64_t n) {
        if (n <= 0) return;
        pieces[count++] = {nullptr, c, (uint64_t)n};
        length += (uint64_t)n;
    }
    void Write(ocBaseOutput<T>& out) const {
        for (int i = 0; i < count; ++i) {
            if (pieces[i].chars) {
                out.Emit(pieces[i].chars, (size_t)pieces[i].n);
            } else {
                out.Emit(pieces[i].c, (size_t)pieces[i].n);
            }
        }
    }
};

// Sign, padding and body. prefix ("0x" of %#x) goes before any padding and is not counted.
template <typename T>
void Field(ocBaseOutput<T>& out, const ocPrintfSpec<T>& spec, T sign, bool zeroPad, const Body<T>& body,
           const T* prefix = nullptr) {
    const int64_t W = spec.width > 0 ? spec.width : 0;
    // The sign counts towards the width: -42 in a width of 6 leaves three characters of padding.
    const int64_t L = (int64_t)body.length + (sign ? 1 : 0);
    if (W <= L && !sign && !prefix && body.count == 1 && body.pieces[0].chars) {
        // The common case of a plain field: one piece, no padding.
        out.Emit(body.pieces[0].chars, (size_t)body.pieces[0].n);
        return;
    }
    // With %#6x and 255 this gives 0x, four spaces and ff, eight characters in all.
    if (prefix) out.Emit(prefix, 2);
    if (spec.flags & ocPrintfFlagLeft) {
        if (sign) out.Emit(sign, 1);
        body.Write(out);
        if (W > L) out.Emit((T)' ', (size_t)(W - L));
        return;
    }
    if (W > L) {
        // Zeros go between sign and digits, spaces go before the sign: -42 in a width of 5 is
        // -0042 or two spaces and -42.
        if (zeroPad) {
            if (sign) out.Emit(sign, 1);
            out.Emit((T)'0', (size_t)(W - L));
        } else {
            out.Emit((T)' ', (size_t)(W - L));
            if (sign) out.Emit(sign, 1);
        }
    } else if (sign) {
        out.Emit(sign, 1);
    }
    body.Write(out);
}

// Returns 0 when no sign is to be written, which Field tests for. Plus wins when both the plus and
// the space flag are set.
template <typename T>
T SignOf(const ocPrintfSpec<T>& spec, bool negative) {
    if (negative) return (T)'-';
    if (spec.flags & ocPrintfFlagPlus) return (T)'+';
    if (spec.flags & ocPrintfFlagSpace) return (T)' ';
    return 0;
}

template <typename T>
bool ZeroPad(const ocPrintfSpec<T>& spec) {
    // Left alignment cancels the zero flag, since zeros added after the digits would change the
    // number.
    return (spec.flags & (ocPrintfFlagZero | ocPrintfFlagLeft)) == ocPrintfFlagZero;
}

bool IsUpper(uint32_t conversion) {
    return conversion >= 'A' && conversion <= 'Z';
}

// The two digits of a number n below 100 sit at index 2n and 2n + 1.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of v in base (8, 10 or 16), backwards from the end of a 32-element buffer; returns the
// first. Nothing for 0.
template <typename T>
T* Digits(T* end, uint64_t v, unsigned base, bool upper) {
    T* p = end;
    if (base == 10) {
        // Two digits per division: 1234 stores 34, leaves v at 12, and the step after the loop
        // stores 12.
        while (v >= 100) {
            const unsigned pair = (unsigned)(v % 100) * 2;
            v /= 100;
            *--p = (T)kDigitPairs[pair + 1];
            *--p = (T)kDigitPairs[pair];
        }
        if (v >= 10) {
            *--p = (T)kDigitPairs[v * 2 + 1];
            *--p = (T)kDigitPairs[v * 2];
        } else if (v != 0) {
            *--p = (T)('0' + v);
        }
        return p;
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // One digit is four bits in hex and three in octal. A 64-bit value needs at most 22 octal
    // digits, so the 32 elements are enough for every base.
    const unsigned shift = base == 16 ? 4 : 3;
    const unsigned mask = base - 1;
    while (v != 0) {
        *--p = (T)digits[v & mask];
        v >>= shift;
    }
    return p;
}

// Cuts an unsigned argument to the width its directive names, dropping higher bits left by sign
// extension: -1 printed as a short in hex is ffff, not sixteen f's.
uint64_t Narrow(uint64_t v, uint32_t kind) {
    switch (kind) {
        case ocPrintfKindChar:
            return v & 0xFF;
        case ocPrintfKindShort:
            return v & 0xFFFF;
        case ocPrintfKindInt:
        case ocPrintfKindInt32:
            return v & 0xFFFFFFFFu;
        default:
            return v;
    }
}

template <typename T>
void Integer(ocPrintfSpec<T>& spec, ocPrintfArg arg, ocBaseOutput<T>& out) {
    const uint32_t conv = (uint32_t)spec.conversion;
    T sign = 0;
    uint64_t magnitude;
    unsigned base = 10;
    if (conv == 'd' || conv == 'i') {
        // Signed values are read as full 64-bit numbers and not narrowed, so smaller types must
        // arrive sign-extended. Negating the unsigned view also works for the lowest 64-bit value,
        // whose magnitude of 2^63 does not fit in int64_t.
        const bool negative = arg.i < 0;
        magnitude = negative ? 0 - arg.u : arg.u;
        sign = SignOf(spec, negative);
    } else {
        magnitude = Narrow(arg.u, spec.kind);
        if (conv == 'o') base = 8;
        if (conv == 'x' || conv == 'X' || conv == 'p') base = 16;
    }
    // A pointer without a width becomes 16 zero-padded digits. This writes to the caller's spec,
    // so the flag and width remain set after the call.
    if (conv == 'p' && spec.width == -1) {
        spec.flags |= ocPrintfFlagZero;
        spec.width = 16;
    }
    // A negative precision from an argument counts as none.
    const int64_t P = spec.precision >= 0 ? spec.precision : 1;
    T buf[32];
    T* first = Digits(buf + 32, magnitude, base, conv == 'X');
    const int64_t nd = buf + 32 - first;
    Body<T> body;
    // Without a precision P is 1, so zero, for which Digits writes nothing, still prints as 0.
    // With an explicit precision of 0 it prints no digits. For %.5d and 42, P - nd is 3 and the
    // result is 00042.
    body.Repeat((T)'0', P - nd);
    body.Add(first, (uint64_t)nd);

    const T* prefix = nullptr;
    static constexpr T lowerX[2] = {(T)'0', (T)'x'};
    static constexpr T upperX[2] = {(T)'0', (T)'X'};
    if ((conv == 'x' || conv == 'X') && (spec.flags & ocPrintfFlagAlt))
        prefix = conv == 'X' ? upperX : lowerX;
    Field(out, spec, sign, ZeroPad(spec), body, prefix);
}

template <typename T>
void String(const ocPrintfSpec<T>& spec, ocPrintfArg arg, ocBaseOutput<T>& out) {
    const T* s = (const T*)arg.p;
    uint64_t n;
    if (!s) {
        s = Texts<T>::null.s;
        n = 6;
        // The replacement text obeys the precision too: %.3s of a null pointer prints (nu. Only -1
        // stands for no precision in this function; other negative values count as 0.
        if (spec.precision != -1 && spec.precision < 6) n = spec.precision > 0 ? (uint64_t)spec.precision : 0;
    } else if (spec.precision == -1) {
        if constexpr (std::is_same_v<T, char>) {
            n = strlen(s);
        } else {
            n = 0;
            while (s[n]) ++n;
        }
    } else {
        // Not read past the precision.
        const uint64_t limit = spec.precision > 0 ? (uint64_t)spec.precision : 0;
        n = 0;
        while (n < limit && s[n]) ++n;
    }
    Body<T> body;
    body.Add(s, n);
    // Strings take no sign, and the zero flag has no effect on them: padding is always spaces.
    Field(out, spec, (T)0, false, body);
}

// Writes infinities and NaNs as text. Precision is ignored, and zero padding is off so that no
// digits appear in front of a word. The lengths are spelled out because the texts carry no
// terminator.
template <typename T>
void Special(const ocPrintfSpec<T>& spec, int cls, bool negative, ocBaseOutput<T>& out) {
    const bool upper = IsUpper((uint32_t)spec.conversion);
    Body<T> body;
    switch (cls) {
        case ocFloatInfinite:
            body.Add(upper ? Texts<T>::upperInf.s : Texts<T>::inf.s, 3);
            break;
        case ocFloatSignalingNaN:
            body.Add(upper ? Texts<T>::upperSnan.s : Texts<T>::snan.s, 9);
            break;
        case ocFloatIndefiniteNaN:
            body.Add(upper ? Texts<T>::upperInd.s : Texts<T>::ind.s, 8);
            break;
        default:
            body.Add(upper ? Texts<T>::upperNan.s : Texts<T>::nan.s, 3);
            break;
    }
    Field(out, spec, SignOf(spec, negative), false, body);
}

template <typename T>
void HexFloat(const ocPrintfSpec<T>& spec, double v, bool negative, ocBaseOutput<T>& out) {
    const bool upper = spec.conversion == (T)'A';
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const int64_t P = spec.precision >= 0 ? spec.precision : 13;
    const double a = std::fabs(v);
    int b = 0;
    // frexp returns a fraction in [0.5, 1), so the leading one bit is worth 2^(b - 1). It
    // normalizes subnormals as well, which is why every nonzero value gets a lead digit of 1
    // before rounding.
    const double fraction = std::frexp(a, &b);
    int exponent = a != 0 ? b - 1 : 0;
    uint64_t fbits;
    memcpy(&fbits, &fraction, sizeof fbits);
    // The 52 fraction bits move to the top of the word, so that the first hex digit is the top
    // four bits and a rounding carry shows up as overflow.
    uint64_t G = (fbits & 0xFFFFFFFFFFFFFull) << 12;
    int lead = a != 0 ? 1 : 0;
    if (P > 0 && P < 13) {
        // Adds half a unit of the last digit kept. If the sum wraps, the carry goes into the lead
        // digit and the exponent stays: 1.96875 is 1.F8 in hex, so %.1a gives 0x2.0p+0.
        const uint64_t add = 0x8000000000000000ull >> (4 * P);
        const uint64_t sum = G + add;
        if (sum < G) lead = 2;
        // Bits below the last kept digit remain in G, but the loop over shown never reads them.
        G = sum;
    } else if (P == 0 && (G >> 63)) {
        // With no fraction digits the top fraction bit alone decides: 1.5 becomes 0x2p+0.
        lead = 2;
    }

    T head[4] = {(T)'0', (T)(upper ? 'X' : 'x'), (T)('0' + lead), (T)'.'};
    T frac[13];
    const int64_t shown = P < 13 ? P : 13;
    for (int64_t i = 0; i < shown; ++i) frac[i] = (T)hex[(G >> (60 - 4 * i)) & 0xF];
    T exp[8];
    int en = 0;
    exp[en++] = (T)(upper ? 'P' : 'p');
    exp[en++] = (T)(exponent < 0 ? '-' : '+');
    T digits[8];
    T* first = Digits(digits + 8, (uint64_t)(exponent < 0 ? -exponent : exponent), 10, false);
    // Digits writes nothing for 0, but an exponent needs at least one digit, as in p+0.
    if (first == digits + 8) *--first = (T)'0';
    while (first < digits + 8) exp[en++] = *first++;

    Body<T> body;
    body.Add(head, P > 0 ? 4 : 3);
    body.Add(frac, (uint64_t)shown);
    body.Repeat((T)'0', P - shown);
    body.Add(exp, (uint64_t)en);
    // The 0x is part of the body here, so zeros from Field would land in front of it; the padding
    // is spaces instead.
    Field(out, spec, SignOf(spec, negative), false, body);
}

template <typename T>
void DecimalFloat(const ocPrintfSpec<T>& spec, double v, bool negative, ocBaseOutput<T>& out) {
    const uint32_t conv = (uint32_t)spec.conversion;
    const bool upper = IsUpper(conv);
    const uint32_t lower = upper ? conv - 'A' + 'a' : conv;
    const bool alt = (spec.flags & ocPrintfFlagAlt) != 0;
    // A negative precision from an argument counts as none.
    const int64_t P = spec.precision >= 0 ? spec.precision : 6;
    const double a = std::fabs(v);

    // The exponent of the first shortest digit. The log10 estimate is off by one next to powers of
    // ten (0.09999999999999999 gives -1), which would print a digit too many in %f.
    uint64_t sm = 0;
    int32_t se = 0;
    int64_t X = 0;
    if (a != 0) {
        _ocShortestDigits(a, sm, se);
        // Counts the decimal digits of sm, at most 17. With sm = 12345 and se = -2, k is 5 and X
        // is 2, as in 1.2345e2.
        int32_t k = 1;
        for (uint64_t t = 10; k < 17 && sm >= t; t *= 10) ++k;
        X = se + k - 1;
    }

    bool exponential;
    // F is the number of digits wanted after the point, n the number of significant digits to
    // round to.
    int64_t F;
    int64_t n;
    bool keepZeros = true;
    int64_t Pg = 0;
    if (lower == 'e') {
        exponential = true;
        F = P;
        n = P + 1;
    } else if (lower == 'f') {
        exponential = false;
        F = P;
        // X + 1 digits stand before the point and P after it. For small values n can be zero or
        // negative: 0.001 with %.1f gives -3 + 1 + 1 = -1.
        n = X + P + 1;
    } else {
        Pg = P ? P : 1;
        // The usual %g choice: fixed notation while the exponent is at least -4 and below the
        // precision, where a precision of 0 counts as 1.
        if (X >= -4 && X < Pg) {
            exponential = false;
            F = Pg - 1 - X;
        } else {
            exponential = true;
            F = Pg - 1;
        }
        n = Pg;
        keepZeros = alt;
    }
    // At most 17 significant digits are produced; later places are filled with zeros. So 0.1 with
    // %.20f is 0.1 followed by 19 zeros.
    if (n > 17) n = 17;

    uint64_t m = 0;
    int64_t E = 0;
    if (a != 0) E = _ocRoundShortest(sm, se, m, (int32_t)n);

    // Rounding can move the value across a limit of the %g choice made from X. 999999.5 with %g
    // starts as fixed with X = 5, but rounds to 1000000, whose exponent 6 is no longer below 6, so
    // it prints as 1e+06.
    if (lower == 'g' && E != X) {
        if (exponential) {
            if (X == -5 && E == -4) {
                exponential = false;
                F = Pg - 1;
            }
        } else if (!(E >= -4 && E < Pg)) {
            exponential = true;
            F = Pg - 1;
        } else {
            // Still fixed: with "#" exactly P' significant digits, as the C library writes them.
            F = Pg - 1 - E;
        }
    }

    T digits[32];
    T* first = Digits(digits + 32, m, 10, false);
    if (first == digits + 32) *--first = (T)'0';
    int64_t D = digits + 32 - first;
    // D is at least 1 even when n is zero or negative, so the exponent moves up by the surplus
    // digits. With n = 0, one digit and E = -3, E becomes -2, which puts that digit in the second
    // decimal place.
    if (n < D) E = E + D - n;

    const T point = (T)'.';
    Body<T> body;
    if (exponential) {
        if (!keepZeros) {
            while (D > 1 && first[D - 1] == (T)'0') --D;
        }
        body.Add(first, 1);
        const bool showPoint = keepZeros ? (F > 0 || alt) : (D > 1 || alt);
        if (showPoint) body.Add(&point, 1);
        body.Add(first + 1, (uint64_t)(D - 1));
        // D - 1 digits already follow the point, so 1.5 with %.3e has D = 2 and gets two zeros:
        // 1.500e+00.
        if (keepZeros && F >= D) body.Repeat((T)'0', F - D + 1);
        T exp[8];
        int en = 0;
        exp[en++] = (T)(upper ? 'E' : 'e');
        exp[en++] = (T)(E < 0 ? '-' : '+');
        const int64_t magnitude = E < 0 ? -E : E;
        T ebuf[8];
        // The exponent has at least two digits; for 0 both come from the loop below, since Digits
        // writes none.
        T* ef = Digits(ebuf + 8, (uint64_t)magnitude, 10, false);
        while (ebuf + 8 - ef < 2) *--ef = (T)'0';
        while (ef < ebuf + 8) exp[en++] = *ef++;
        body.Add(exp, (uint64_t)en);
        // Must run inside this block, because the body points into exp.
        Field(out, spec, SignOf(spec, negative), ZeroPad(spec), body);
        return;
    }

    // A is the number of held digits after the point, negative when the last digit lies left of
    // the units place. Digits 12345 with E = 2 give A = 2. Z is how many zeros must follow the
    // digits.
    int64_t A = D - 1 - E;
    int64_t Z = 0;
    if (keepZeros && F > A)
        Z = F - A;
    else if (!keepZeros && A < 0)
        Z = -A;
    if (!keepZeros) {
        // D and A shrink together, so the remaining digits keep their place values. Stopping at A
        // = 0 protects the zeros of the integer part, as in 100.
        while (A > 0 && D > 1 && first[D - 1] == (T)'0') {
            --D;
            --A;
        }
    }
    bool showPoint;
    if (alt)
        showPoint = true;
    else if (lower == 'f')
        showPoint = P != 0;
    else
        showPoint = A > 0;

    if (E < 0) {
        static constexpr T zero = (T)'0';
        body.Add(&zero, 1);
        if (showPoint) body.Add(&point, 1);
        // Digits 123 with E = -3 need two zeros after the point: 0.00123.
        body.Repeat((T)'0', -E - 1);
        body.Add(first, (uint64_t)D);
        body.Repeat((T)'0', Z);
    } else if (E < D - 1) {
        body.Add(first, (uint64_t)(E + 1));
        if (showPoint) body.Add(&point, 1);
        body.Add(first + E + 1, (uint64_t)(D - 1 - E));
        body.Repeat((T)'0', Z);
    } else {
        body.Add(first, (uint64_t)D);
        // Here Z covers both sides of the point. Digit 1 with E = 2 under %.2f has A = -2 and Z =
        // 4: two zeros finish 100 and the other two follow the point.
        body.Repeat((T)'0', E - D + 1);
        if (showPoint) {
            body.Add(&point, 1);
            body.Repeat((T)'0', Z - (E - D + 1));
        }
    }
    Field(out, spec, SignOf(spec, negative), ZeroPad(spec), body);
}

template <typename T>
void Float(const ocPrintfSpec<T>& spec, ocPrintfArg arg, ocBaseOutput<T>& out) {
    const double v = arg.d;
    // The sign comes from the top bit, not from a comparison, so negative zero keeps its minus
    // sign and a NaN has one too.
    const bool negative = (arg.u >> 63) != 0;
    const int cls = ocClassify(v);
    // Relies on the order of the class constants: infinity and the NaN kinds must be numbered
    // above ocFloatZero, the finite classes not above it. DecimalFloat and HexFloat handle finite
    // values only.
    if (cls > ocFloatZero) {
        Special(spec, cls, negative, out);
    } else if (spec.conversion == (T)'a' || spec.conversion == (T)'A') {
        HexFloat(spec, v, negative, out);
    } else {
        DecimalFloat(spec, v, negative, out);
    }
}

}  // namespace

// Entry point for one directive: the conversion character selects the formatter, which lays out
// its text and hands it to out. The spec is passed by pointer because Integer may change it for
// %p.
template <typename T>
void __ocOutputValue(ocPrintfSpec<T>* spec, ocPrintfArg arg, ocBaseOutput<T>& out) {
    switch ((uint32_t)spec->conversion) {
        // The percent sign and the character conversions go straight to the sink, so width and
        // flags do not affect them.
        case '%':
            out.Emit((T)'%', 1);
            break;
        case 'c':
            out.Emit((T)(int8_t)(uint8_t)arg.u, 1);
            break;
        case 'C':
            // A character code of 256 or more is shown as an asterisk.
            if ((int32_t)arg.u < 256) {
                out.Emit((T)(int8_t)(uint8_t)arg.u, 1);
            } else {
                out.Emit((T)'*', 1);
            }
            break;
        case 'S':
            // The wide-string argument is consumed but not read.
            out.Emit((T)'S', 1);
            break;
        case 's':
            String(*spec, arg, out);
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'p':
            Integer(*spec, arg, out);
            break;
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            Float(*spec, arg, out);
            break;
        // An unknown conversion writes nothing.
        default:
            break;
    }
}

// The template body is visible only in this source, so each character type in use needs its own
// instantiation here or the link fails.
template void __ocOutputValue<char>(ocPrintfSpec<char>*, ocPrintfArg, ocBaseOutput<char>&);
template void __ocOutputValue<wchar_t>(ocPrintfSpec<wchar_t>*, ocPrintfArg, ocBaseOutput<wchar_t>&);
template void __ocOutputValue<char16_t>(ocPrintfSpec<char16_t>*, ocPrintfArg, ocBaseOutput<char16_t>&);
template void __ocOutputValue<char32_t>(ocPrintfSpec<char32_t>*, ocPrintfArg, ocBaseOutput<char32_t>&);
