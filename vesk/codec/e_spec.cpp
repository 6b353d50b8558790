/*
 * Turns encoding specifiers (e-specs), short strings such as b:{1K=n,*=z:{9}}, into argument
 * structs, answers questions about them and rewrites them. Text is handled as begin and end
 * pointers: the public functions fix the end, ReadHead splits off the letter and opening brace,
 * and ParseZ, ParseOneNumber or ParseE takes the arguments. Block elements go through WalkItems,
 * which hands each item to a visitor, so several functions share one grammar. Nested e-specs are
 * returned as pointers into the input, which must outlive them. Arrays come from the temporary
 * allocator and have matching free functions.
 */
#include <oc/parse.h>
#include <oc/tochars.h>
#include <vesk/memory.h>
#include "codec/espec.h"
#include "common/log.h"

#include <cstring>

namespace {

// 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Plain comparisons do
// not depend on the locale and, unlike the cctype functions, are well defined for negative char
// values.
bool IsWs(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f');
}

// A null end means the text is zero-terminated, so callers may pass either a slice or a whole C
// string. A null begin gives null before strlen could read it.
const char* EndOf(const char* begin, const char* end) {
    if (begin == nullptr) return nullptr;
    return end ? end : begin + std::strlen(begin);
}

const char* SkipWs(const char* p, const char* end) {
    while (p < end && IsWs(*p)) ++p;
    return p;
}

int Len(const char* b, const char* e) {
    return static_cast<int>(e - b);
}

// An element's head: the letter, then nothing or ':' and an optional '{'.
struct Head {
    char letter = 0;
    bool colon = false;
    bool brace = false;
    const char* args = nullptr;
};

// Accepts z, z:9 and z:{9} but not z9, as the letter must be followed by a colon or the end. An
// opening brace is only recorded: whether it is closed is left to ReadClose or WalkItems, which
// need the brace flag for it.
bool ReadHead(const char* begin, const char* end, Head& h) {
    const char* p = SkipWs(begin, end);
    if (p >= end) return false;
    h.letter = *p++;
    p = SkipWs(p, end);
    if (p >= end) {
        h.args = p;
        return true;
    }
    if (*p != ':') return false;
    h.colon = true;
    p = SkipWs(p + 1, end);
    if (p < end && *p == '{') {
        h.brace = true;
        ++p;
    }
    h.args = p;
    return true;
}

// After an argument: white space, then ',' or '}' or the end.
bool AfterArgument(const char*& p, const char* end) {
    p = SkipWs(p, end);
    return p >= end || *p == ',' || *p == '}';
}

// A decimal digit run read with automatic base (a leading 0 means octal), saturating at 32 bits.
uint32_t ScanDigits(const char* p, const char* q) {
    // The digits are copied so that they can be zero-terminated, as other text may follow the run.
    // Runs too long for the buffer first lose leading zeros; if 40 or more digits still remain,
    // the value is far beyond 32 bits and saturates at once.
    char digits[40];
    while (q - p >= static_cast<long>(sizeof digits) && *p == '0') ++p;
    if (q - p >= static_cast<long>(sizeof digits)) return 4294967295u;
    size_t n = static_cast<size_t>(q - p);
    std::memcpy(digits, p, n);
    digits[n] = 0;
    bool overflow = false;
    uint32_t v = ocScanInt<uint32_t>(digits, static_cast<const char**>(nullptr), 0, &overflow);
    return overflow ? 4294967295u : v;
}

// A number argument; absent (present = false) when ',' or '}' or the end follows at once.
bool ReadNumber(const char*& p, const char* end, bool& present, uint32_t& value) {
    p = SkipWs(p, end);
    present = false;
    // An absent argument is a success that leaves value untouched, so callers must test present
    // before using it. In z:{,15} the level is absent in this way.
    if (p >= end || *p == ',' || *p == '}') return true;
    const char* q = p;
    while (q < end && IsDigit(*q)) ++q;
    // The digits must run up to white space, a delimiter or the end, so 9x is refused rather than
    // read as 9.
    if (q == p || (q < end && !IsWs(*q) && *q != ',' && *q != '}')) return false;
    value = ScanDigits(p, q);
    present = true;
    p = q;
    return AfterArgument(p, end);
}

// The closing of an element: with a brace a '}' must follow, then only white space.
bool ReadClose(const char* p, const char* end, bool brace) {
    p = SkipWs(p, end);
    if (brace) {
        if (p >= end || *p != '}') return false;
        ++p;
    }
    // Without a brace, a leftover '}' or ',' fails this comparison, since only white space may
    // remain; z:9} is refused.
    return SkipWs(p, end) == end;
}

// Nested e-spec by brace depth: ends after a '}' at depth 1, before a '}' or ',' at depth 0.
bool ScanNested(const char* p, const char* end, const char*& nestedEnd) {
    // The depth lets separators inside a nested element's own braces pass. In 1K=z:{9,15},*=n the
    // scan starts after the first '=', skips the comma between 9 and 15 at depth 1, and ends
    // behind the '}'. Without braces the first comma ends the element, so a nested element with
    // several arguments needs them.
    int depth = 0;
    for (; p < end; ++p) {
        if (*p == '{') {
            ++depth;
        } else if (*p == '}') {
            if (depth >= 2) {
                --depth;
            } else if (depth == 1) {
                nestedEnd = p + 1;
                return true;
            } else {
                nestedEnd = p;
                return true;
            }
        } else if (*p == ',' && depth == 0) {
            nestedEnd = p;
            return true;
        }
    }
    nestedEnd = end;
    return depth == 0;
}

// Writes each argument into args as soon as it is accepted, so a later failure leaves the earlier
// ones set, and absent arguments keep what the caller put there. A bare z succeeds with args
// untouched.
veskResult ParseZ(const Head& h, const char* end, veskZArgs& args) {
    if (Lower(h.letter) != 'z') return veskInvalidParameter;
    if (!h.colon) return veskSuccess;
    const char* p = h.args;
    bool present;
    uint32_t v;
    if (!ReadNumber(p, end, present, v)) return veskInvalidParameter;
    if (present) {
        if (v < 1 || v > 9) {
            VESK_LOG_ERROR(
                "Invalid encoding specifier: invalid z-compression level '%d'. The valid range is [%u, %u]",
                int(v), 1u, 9u);
            return veskInvalidParameter;
        }
        args.level = v;
    }
    bool bitsGiven = false;
    if (p < end && *p == ',') {
        p = SkipWs(p + 1, end);
        // The second argument is one word: sva, zlib, lz4hc or a window bit count, told apart by
        // length and content. z:{9,15} reaches the digits branch and sets windowBits to 15.
        const char* w = p;
        while (p < end && !IsWs(*p) && *p != ',' && *p != '}') ++p;
        const char* we = p;
        if (!AfterArgument(p, end)) return veskInvalidParameter;
        size_t n = static_cast<size_t>(we - w);
        if (n == 3 && std::memcmp(w, "sva", 3) == 0) {
            args.sizeWindow = 1;
        } else if (n == 4 && std::memcmp(w, "zlib", 4) == 0) {
            args.variant = 0;
        } else if (n == 5 && std::memcmp(w, "lz4hc", 5) == 0) {
            args.variant = 1;
        } else if (n != 0) {
            bool digits = true;
            for (const char* c = w; c < we; ++c) digits = digits && IsDigit(*c);
            if (!digits) {
                VESK_LOG_ERROR("Invalid encoding specifier: unknown encoding variant '%.*s'", Len(w, end), w);
                return veskInvalidParameter;
            }
            uint32_t bits = ScanDigits(w, we);
            if (bits < 8 || bits > 15) {
                VESK_LOG_ERROR(
                    "Invalid encoding specifier: invalid zlib window bit count '%d'. The valid range is [%u, "
                    "%u]",
                    int(bits), 8u, 15u);
                return veskInvalidParameter;
            }
            args.windowBits = bits;
            bitsGiven = true;
        }
        // An empty second argument matches none of the branches above, so z:{9,,15} arrives here
        // with the variant unchanged and takes the bit count from the third argument.
        if (p < end && *p == ',') {
            ++p;
            if (!ReadNumber(p, end, present, v)) return veskInvalidParameter;
            if (present) {
                if (v < 8 || v > 15) {
                    VESK_LOG_ERROR(
                        "Invalid encoding specifier: invalid zlib window bit count '%d'. The valid range is "
                        "[%u, %u]",
                        int(v), 8u, 15u);
                    return veskInvalidParameter;
                }
                // Both places may name the bit count as long as they agree: z:{9,15,15} passes
                // with a warning, z:{9,15,14} fails.
                if (bitsGiven) {
                    VESK_LOG_WARNING("Zlib window bit count was specified multiple times.");
                    if (v != args.windowBits) {
                        VESK_LOG_ERROR("Invalid encoding specifier: zlib window bit counts do not match");
                        return veskInvalidParameter;
                    }
                }
                args.windowBits = v;
            }
        }
    }
    return ReadClose(p, end, h.brace) ? veskSuccess : veskInvalidParameter;
}

// One number argument in [low, high] for the g and c elements.
veskResult ParseOneNumber(const Head& h, const char* end, char letter, uint32_t low, uint32_t high,
                          const char* message, uint32_t& out) {
    if (Lower(h.letter) != letter) return veskInvalidParameter;
    if (!h.colon) return veskSuccess;
    const char* p = h.args;
    bool present;
    uint32_t v;
    if (!ReadNumber(p, end, present, v)) return veskInvalidParameter;
    if (present) {
        if (v < low || v > high) {
            // message is used as the format string, so it must take an int and two unsigned values
            // in this order: the value given, the low bound, the high bound.
            VESK_LOG_ERROR(message, int(v), low, high);
            return veskInvalidParameter;
        }
        out = v;
    }
    return ReadClose(p, end, h.brace) ? veskSuccess : veskInvalidParameter;
}

// Hex pairs into at most capacity bytes; returns the byte count and advances p.
unsigned ReadHexBytes(const char*& p, const char* end, unsigned char* bytes, unsigned capacity) {
    unsigned n = 0;
    // Digits are taken in whole pairs. With an odd count the last digit stays at p, where ParseE
    // finds neither ',' nor '}' and reports it. The same happens to a ninth pair when capacity is
    // 8.
    while (n < capacity && end - p >= 2 && IsHex(p[0]) && IsHex(p[1])) {
        ocFromHexString(bytes + n, 1, p, 2);
        ++n;
        p += 2;
    }
    return n;
}

// Splits e:{key id,IV,nested}. The id and IV are cleared first, so an IV shorter than eight bytes
// is padded with zero bytes, and ivLength tells how many were given. nestedBegin and nestedEnd are
// written only on success.
veskResult ParseE(const char* begin, const char* end, veskEncryptionKeyId& keyId, veskEncryptionIV& iv,
                  unsigned& ivLength, const char*& nestedBegin, const char*& nestedEnd) {
    std::memset(&keyId, 0, sizeof keyId);
    std::memset(&iv, 0, sizeof iv);
    ivLength = 0;
    const char* p = SkipWs(begin, end);
    if (p >= end || Lower(*p) != 'e') return veskInvalidParameter;
    // A lone e is caught before ReadHead, which would accept it without arguments, so that the log
    // can name what is missing.
    if (SkipWs(p + 1, end) == end) {
        VESK_LOG_ERROR(
            "Invalid encoding specifier: encryption requires key ID, IV, and nested eSpec arguments");
        return veskInvalidParameter;
    }
    Head h;
    if (!ReadHead(begin, end, h) || !h.colon) return veskInvalidParameter;
    const int whole = Len(begin, end);
    p = SkipWs(h.args, end);
    unsigned got = ReadHexBytes(p, end, keyId.bytes, 8);
    p = SkipWs(p, end);
    if (p < end && *p != ',' && *p != '}') {
        VESK_LOG_ERROR(
            "Invalid encoding specifier: invalid encryption key ID in '%.*s'. Expected hex encoded bytes",
            whole, begin);
        return veskInvalidParameter;
    }
    if (got < 8) {
        VESK_LOG_ERROR(
            "Invalid encoding specifier: truncated encryption key ID in '%.*s'. Expected %u bytes, but got "
            "%u",
            whole, begin, 8u, got);
        return veskInvalidParameter;
    }
    if (p >= end || *p != ',') {
        VESK_LOG_ERROR("Invalid encoding specifier: missing encryption IV and nested eSpec in '%.*s'", whole,
                       begin);
        return veskInvalidParameter;
    }
    p = SkipWs(p + 1, end);
    ivLength = ReadHexBytes(p, end, iv.bytes, 8);
    p = SkipWs(p, end);
    if (p < end && *p != ',' && *p != '}') {
        VESK_LOG_ERROR(
            "Invalid encoding specifier: invalid encryption IV in '%.*s'. Expected hex encoded bytes", whole,
            begin);
        return veskInvalidParameter;
    }
    if (p >= end || *p != ',') {
        VESK_LOG_ERROR("Invalid encoding specifier: missing nested eSpec for encryption in '%.*s'", whole,
                       begin);
        return veskInvalidParameter;
    }
    ++p;
    const char* ne;
    if (!ScanNested(p, end, ne)) {
        VESK_LOG_ERROR("Invalid encoding specifier: invalid encryption sub e-spec in '%.*s'", whole, begin);
        return veskInvalidParameter;
    }
    // With a brace, the nested scan stops in front of the element's own '}', so ReadClose must
    // still find it here, with only white space after it.
    if (!ReadClose(ne, end, h.brace)) return veskInvalidParameter;
    nestedBegin = p;
    nestedEnd = ne;
    return veskSuccess;
}

// ---- block items ----

enum class Form { Fixed, Fill, Dynamic, Remainder, Empty, Ich };

struct Item {
    Form form = Form::Fixed;
    uint32_t size = 0;
    uint32_t count = 0;
    bool hasSize = false;
    const char* nestedBegin = nullptr;
    const char* nestedEnd = nullptr;
};

// Reads one item; p then stands on ',' or '}' or the end.
bool ReadItem(const char*& p, const char* end, bool allowIch, Item& item) {
    item = Item{};
    p = SkipWs(p, end);
    if (allowIch && end - p >= 3 && Lower(p[0]) == 'i' && Lower(p[1]) == 'c' && Lower(p[2]) == 'h') {
        p = SkipWs(p + 3, end);
        // ich has no '=' part and needs a delimiter behind it, so it cannot be the last thing in
        // an unbraced element.
        if (p >= end || (*p != ',' && *p != '}')) return false;
        item.form = Form::Ich;
        return true;
    }
    if (p < end && IsDigit(*p)) {
        // Sizes and counts of blocks are plain decimal, unlike the numbers read by ScanDigits: 010
        // is ten as a block size but eight as a z level.
        uint32_t s = 0;
        while (p < end && IsDigit(*p)) s = s * 10u + uint32_t(*p++ - '0');
        p = SkipWs(p, end);
        if (p < end && (*p == 'K' || *p == 'k')) {
            s *= 1024u;
            ++p;
        } else if (p < end && (*p == 'M' || *p == 'm')) {
            s *= 1048576u;
            ++p;
        }
        // Refusing zero lets veskESpecParseBlockArgs take a variable instruction with blockSize 0
        // for a remainder, and keeps it from dividing by zero for a fill.
        if (s == 0) {
            VESK_LOG_ERROR("Invalid encoding specifier: block size must not be zero");
            return false;
        }
        item.size = s;
        item.hasSize = true;
        p = SkipWs(p, end);
    }
    if (p >= end) return false;
    if (*p == '=') {
        item.form = item.hasSize ? Form::Fixed : Form::Empty;
        item.count = 1;
    } else if (*p == '*') {
        p = SkipWs(p + 1, end);
        // After the first '*', a second one means Dynamic, digits are a repeat count, which needs
        // a size in front, and anything else must be the '=' of a fill or remainder.
        if (p < end && *p == '*') {
            p = SkipWs(p + 1, end);
            item.form = Form::Dynamic;
        } else if (p < end && IsDigit(*p)) {
            if (!item.hasSize) return false;
            uint32_t n = 0;
            while (p < end && IsDigit(*p)) n = n * 10u + uint32_t(*p++ - '0');
            if (n == 0) {
                VESK_LOG_ERROR("Invalid encoding specifier: block count must not be zero");
                return false;
            }
            item.form = Form::Fixed;
            item.count = n;
            p = SkipWs(p, end);
        } else {
            item.form = item.hasSize ? Form::Fill : Form::Remainder;
            item.count = item.hasSize ? 0 : 1;
        }
        if (p >= end || *p != '=') return false;
    } else {
        return false;
    }
    ++p;  // '='
    item.nestedBegin = p;
    ScanNested(p, end, item.nestedEnd);
    p = SkipWs(item.nestedEnd, end);
    return p >= end || *p == ',' || *p == '}';
}

// Walks the items of a 'b' element. visit(item) returns false to stop with failure.
template <typename Visit>
bool WalkItems(const char* begin, const char* end, bool allowIch, bool lowerOnly, bool& brace, Visit visit) {
    Head h;
    if (!ReadHead(begin, end, h)) return false;
    if ((lowerOnly ? h.letter : Lower(h.letter)) != 'b' || !h.colon) return false;
    brace = h.brace;
    const char* p = h.args;
    for (;;) {
        Item item;
        if (!ReadItem(p, end, allowIch, item)) return false;
        // Items are visited as they are read, so a visitor may have acted on some before a later
        // one fails; callers must then discard what it gathered.
        if (!visit(item)) return false;
        // The end of the text is right only without an opening brace, and a '}' only with one,
        // hence the opposite results of these two returns.
        if (p >= end) return !brace;
        if (*p == '}') return brace;
        ++p;  // ','
    }
}

// Capacity doubles from 16. The array may move, so references to instructions do not hold across
// this call. On failure args still points to the old array, and veskESpecFreeBlockArgs can release
// it.
bool Grow(veskBlockArgs& args, uint32_t needed) {
    if (needed <= args.capacity) return true;
    uint32_t cap = args.capacity ? args.capacity : 16;
    while (cap < needed) cap *= 2;
    void* p = g_veskTemporaryMemoryAllocator.Realloc(args.instructions,
                                                     uint64_t(cap) * sizeof(veskESpecBlockInstruction),
                                                     alignof(veskESpecBlockInstruction));
    if (p == nullptr) return false;
    args.instructions = static_cast<veskESpecBlockInstruction*>(p);
    args.capacity = cap;
    return true;
}

bool NestedIsLowerE(const Item& it) {
    const char* p = SkipWs(it.nestedBegin, it.nestedEnd);
    return p < it.nestedEnd && *p == 'e';
}

}  // namespace

// Answers null, empty or malformed heads with veskEncodingNone, not an error code. Apart from z,
// only the head is read, so the arguments may still turn out wrong when they are parsed.
veskEncodingType veskESpecParseEncodingType(const char* begin, const char* end) {
    if (begin == nullptr) return veskEncodingNone;
    end = EndOf(begin, end);
    Head h;
    if (!ReadHead(begin, end, h)) return veskEncodingNone;
    if (h.brace && SkipWs(h.args, end) == end) return veskEncodingNone;
    switch (Lower(h.letter)) {
        case 'b':
            return veskEncodingBlock;
        case 'c':
            return veskEncodingBCPack;
        case 'e':
            return veskEncodingEncrypted;
        case 'g':
            return veskEncodingGDeflate;
        case 'n':
            return veskEncodingUncompressed;
        case 'z': {
            if (!h.colon) return veskEncodingZLib;
            veskZArgs args;
            // ParseZ is called for the variant alone and its result is not looked at:
            // z:{9,lz4hc,99} still counts as LZ4HC, though veskESpecParseZArgs refuses it for the
            // bit count.
            ParseZ(h, end, args);
            return args.variant == 1 ? veskEncodingLZ4HC : veskEncodingZLib;
        }
        default:
            return veskEncodingNone;
    }
}

// n takes no arguments: anything but white space after the letter, even a lone colon, is refused.
veskResult veskESpecParseUncompressedArgs(const char* begin, const char* end) {
    if (begin == nullptr) return veskInvalidParameter;
    end = EndOf(begin, end);
    const char* p = SkipWs(begin, end);
    if (p >= end || *p != 'n') return veskInvalidParameter;
    return SkipWs(p + 1, end) == end ? veskSuccess : veskInvalidParameter;
}

veskResult veskESpecParseZArgs(const char* begin, const char* end, veskZArgs& args) {
    if (begin == nullptr) return veskInvalidParameter;
    end = EndOf(begin, end);
    Head h;
    if (!ReadHead(begin, end, h)) return veskInvalidParameter;
    return ParseZ(h, end, args);
}

veskResult veskESpecParseGArgs(const char* begin, const char* end, veskGArgs& args) {
    if (begin == nullptr) return veskInvalidParameter;
    end = EndOf(begin, end);
    Head h;
    if (!ReadHead(begin, end, h)) return veskInvalidParameter;
    return ParseOneNumber(
        h, end, 'g', 1, 12,
        "Invalid encoding specifier: invalid g-compression level '%d'. The valid range is [%u, %u]",
        args.level);
}

veskResult veskESpecParseBCPackArgs(const char* begin, const char* end, unsigned& bcn) {
    // bcn gets its default first, so it is defined on every return path. c and c:{} give 1, c:{7}
    // gives 7, and c:{8} is refused and leaves 1.
    bcn = 1;
    if (begin == nullptr) return veskInvalidParameter;
    end = EndOf(begin, end);
    Head h;
    if (!ReadHead(begin, end, h)) return veskInvalidParameter;
    uint32_t v = 1;
    veskResult r = ParseOneNumber(
        h, end, 'c', 1, 7, "Invalid encoding specifier: invalid BCn '%d'. The valid range is [%u, %u]", v);
    bcn = v;
    return r;
}

veskResult veskESpecParseEncryptionArgs(const char* begin, const char* end, veskEncryptionKeyId& keyId,
                                        veskEncryptionIV& iv, unsigned& ivLength, const char*& nestedBegin,
                                        const char*& nestedEnd) {
    if (begin == nullptr) return veskInvalidParameter;
    end = EndOf(begin, end);
    return ParseE(begin, end, keyId, iv, ivLength, nestedBegin, nestedEnd);
}

// The fields are reset after the free, so args holds no stale pointer and can be filled again.
void veskESpecFreeBlockArgs(veskBlockArgs& args) {
    g_veskTemporaryMemoryAllocator.Free(args.instructions);
    args.instructions = nullptr;
    args.instructionCount = 0;
    args.capacity = 0;
}

// Turns a block element into a flat instruction list that is matched against decodedSize, except
// in dynamic mode, where the text does not fix the block sizes. On success the caller frees the
// list with veskESpecFreeBlockArgs; on failure it is already freed and args is empty.
veskResult veskESpecParseBlockArgs(unsigned decodedSize, const char* begin, const char* end,
                                   veskBlockArgs& args) {
    // The old contents are overwritten, not freed, so args must not still own a list from an
    // earlier call.
    args = veskBlockArgs{};
    if (begin == nullptr) return veskInvalidParameter;
    end = EndOf(begin, end);
    const int whole = Len(begin, end);
    bool dynamic = false;
    // An index is kept, not a pointer, because Grow may move the array when later items are added.
    int variable = -1;  // slot of the fill or remainder instruction
    uint32_t sum = 0;
    bool ok = true;
    bool brace = false;
    ok = WalkItems(begin, end, true, false, brace, [&](const Item& it) {
        // Handled before the dynamic check, so ich may stand beside a dynamic item; it adds no
        // instruction.
        if (it.form == Form::Ich) {
            args.includesContentHashes = 1;
            return true;
        }
        // A dynamic item must be the only one: the flag catches an item after it, the instruction
        // count one before it.
        if (dynamic || (it.form == Form::Dynamic && args.instructionCount > 0)) {
            VESK_LOG_ERROR(
                "Invalid encoding specifier: multiple instructions detected while using dynamic sizing in "
                "e-spec "
                "'%.*s'",
                whole, begin);
            return false;
        }
        if (it.form == Form::Fill || it.form == Form::Remainder) {
            if (variable >= 0) {
                VESK_LOG_ERROR(
                    "Invalid encoding specifier: multiple variable blocks detected in e-spec '%.*s'", whole,
                    begin);
                return false;
            }
        }
        // Room is made for two, since a fill item adds a second entry while the reference to its
        // first is still in use; growing in between could leave that reference dangling.
        if (!Grow(args, args.instructionCount + 2)) return false;
        veskESpecBlockInstruction& in = args.instructions[args.instructionCount++];
        in.especBegin = it.nestedBegin;
        in.especEnd = it.nestedEnd;
        switch (it.form) {
            case Form::Fixed:
                in.blockSize = it.size;
                in.blockCount = it.count;
                break;
            case Form::Empty:
                in.blockSize = 0;
                in.blockCount = 1;
                break;
            case Form::Remainder:
                in.blockSize = 0;
                in.blockCount = 1;
                variable = int(args.instructionCount - 1);
                break;
            case Form::Fill: {
                in.blockSize = it.size;
                in.blockCount = 0;
                variable = int(args.instructionCount - 1);
                // The tail entry shares the fill's nested e-spec. Its size is set after the walk,
                // when the space taken by the fixed items is known.
                veskESpecBlockInstruction& rest = args.instructions[args.instructionCount++];
                rest = {0, 0, it.nestedBegin, it.nestedEnd};
                break;
            }
            case Form::Dynamic:
                dynamic = true;
                in.blockSize = 0;
                in.blockCount = 0;
                if (it.hasSize) args.averageBlockSize = it.size;
                break;
            case Form::Ich:
                break;
        }
        // Fill and dynamic items have a count of 0 here, and a remainder has a size of 0, so only
        // fixed items add to the sum.
        sum += in.blockSize * in.blockCount;
        return true;
    });
    if (ok && dynamic) {
        args.mode = veskBlockModeDynamic;
    } else if (ok && variable < 0) {
        if (sum != decodedSize) {
            VESK_LOG_ERROR(
                "Invalid encoding specifier: block encoding doesn't match raw size for e-spec '%.*s'", whole,
                begin);
            ok = false;
        }
    } else if (ok) {
        if (decodedSize < sum) {
            VESK_LOG_ERROR(
                "Invalid encoding specifier: variable block encoding doesn't match raw size for e-spec "
                "'%.*s'",
                whole, begin);
            ok = false;
        } else {
            // For b:{1K=n,4K*=z} and a decodedSize of 10240, sum is 1024 and r is 9216, giving two
            // blocks of 4096 and a tail of 1024. With a decodedSize of 9216, r is 8192, the fill
            // divides evenly and the tail becomes one block of size 0.
            uint32_t r = decodedSize - sum;
            veskESpecBlockInstruction& v = args.instructions[variable];
            if (v.blockSize == 0) {
                v.blockSize = r;
            } else {
                v.blockCount = r / v.blockSize;
                args.instructions[variable + 1].blockSize = r % v.blockSize;
                args.instructions[variable + 1].blockCount = 1;
            }
        }
    }
    if (!ok) {
        veskESpecFreeBlockArgs(args);
        args = veskBlockArgs{};
        return veskInvalidParameter;
    }
    return veskSuccess;
}

// A plain search for the three letters; the text is not parsed, and null gives false.
bool veskESpecBlockEncodingIncludesCHashes(const char* text) {
    return text != nullptr && std::strstr(text, "ich");
}

// Looks at encryption elements only; the others are not parsed. With a null keyGetter the form of
// the elements is still checked, but not whether their keys can be found.
veskResult veskESpecValidate(const char* text, veskEncryptionKeyGetterFunc keyGetter, void* context) {
    if (text == nullptr || *text == 0) return veskInvalidParameter;
    const char* end = text + std::strlen(text);
    const char* p = text;
    while ((p = std::strstr(p, "e:{")) != nullptr) {
        // The element runs to its matching brace, so nested arguments in braces stay inside it.
        const char* close;
        int depth = 0;
        // close starts on the '{', so depth is 1 after the first step and returns to 0 only at the
        // matching brace. Without a match the element runs to the end of the text, and ParseE
        // refuses it for the missing '}'.
        for (close = p + 2; close < end; ++close) {
            if (*close == '{') ++depth;
            if (*close == '}' && --depth == 0) break;
        }
        const char* elementEnd = close < end ? close + 1 : end;
        veskEncryptionKeyId id;
        veskEncryptionIV iv;
        unsigned ivLength;
        const char *nb, *ne;
        veskResult r = ParseE(p, elementEnd, id, iv, ivLength, nb, ne);
        if (r != veskSuccess) return r;
        if (ivLength < 8)
            VESK_LOG_WARNING(
                "Support for IV length less than 8-bytes will be deprecated soon. Current length: %u",
                ivLength);
        if (keyGetter != nullptr) {
            veskEncryptionKey key;
            if (!keyGetter(context, id, key)) {
                char hex[17];
                ocToString(hex, sizeof hex, id);
                VESK_LOG_ERROR("Invalid encoding specifier: Could not find encryption key with keyId %s",
                               hex);
                return veskMissingEncryptionKey;
            }
        }
        p = elementEnd;
    }
    return veskSuccess;
}

void veskEncryptionFreeKeyIDs(veskEncryptionKeyId* ids) {
    g_veskTemporaryMemoryAllocator.Free(ids);
}

namespace {
struct IdList {
    veskEncryptionKeyId* ids = nullptr;
    unsigned count = 0;
    unsigned capacity = 0;

    // Returns true for an id already in the list, so false means only that memory ran out.
    bool Add(const veskEncryptionKeyId& id) {
        for (unsigned i = 0; i < count; ++i)
            if (ids[i] == id) return true;
        if (count == capacity) {
            unsigned cap = capacity ? capacity * 2 : 4;
            void* p = g_veskTemporaryMemoryAllocator.Realloc(ids, uint64_t(cap) * sizeof *ids, 8);
            if (p == nullptr) return false;
            ids = static_cast<veskEncryptionKeyId*>(p);
            capacity = cap;
        }
        ids[count++] = id;
        return true;
    }
};

// Adds the key id of a nested e-spec that is an encryption element.
veskResult AddNestedId(IdList& list, const char* b, const char* e) {
    // An element of another kind is a success that adds nothing; it is not searched for encryption
    // deeper inside.
    if (veskESpecParseEncodingType(b, e) != veskEncodingEncrypted) return veskSuccess;
    veskEncryptionKeyId id;
    veskEncryptionIV iv;
    unsigned ivLength;
    const char *nb, *ne;
    veskResult r = ParseE(b, e, id, iv, ivLength, nb, ne);
    if (r != veskSuccess) return r;
    return list.Add(id) ? veskSuccess : veskUnknownFailure;
}
}  // namespace

// Lists the key ids met in a range of a block e-spec, each once; offset and size count decoded
// bytes. Success with null ids and a count of 0 means the range touches no encrypted block. Other
// kinds of e-spec fail in veskESpecParseBlockArgs.
veskResult veskEncryptionGetKeyIDsFromESpec(const char* text, unsigned decodedSize, veskEncryptionKeyId*& ids,
                                            unsigned& count, unsigned offset, unsigned size) {
    ids = nullptr;
    count = 0;
    if (text == nullptr || offset >= decodedSize) return veskInvalidParameter;
    // A size of 0, or one reaching beyond decodedSize, means up to the end. The sum is made in 64
    // bits because offset plus size can exceed 32 bits.
    uint64_t rangeEnd =
        (size != 0 && uint64_t(offset) + size <= decodedSize) ? uint64_t(offset) + size : decodedSize;
    veskBlockArgs args;
    veskResult r = veskESpecParseBlockArgs(decodedSize, text, nullptr, args);
    if (r != veskSuccess) return r;
    IdList list;
    // This is the pattern a dynamic item leaves. Its block sizes are not known, so the range
    // cannot be matched and the nested key id is taken whatever the range.
    if (args.instructionCount == 1 && args.instructions[0].blockSize == 0 &&
        args.instructions[0].blockCount == 0) {
        r = AddNestedId(list, args.instructions[0].especBegin, args.instructions[0].especEnd);
    } else {
        uint64_t at = 0;
        for (uint32_t i = 0; i < args.instructionCount && r == veskSuccess; ++i) {
            const veskESpecBlockInstruction& in = args.instructions[i];
            if (at >= rangeEnd) break;
            uint64_t stop = at + uint64_t(in.blockSize) * in.blockCount;
            // Ranges are half open. With a 1K item, then a 4K* item, and an offset of 1024, the
            // first covers 0 to 1024; 1024 > 1024 is false, so it is skipped and the fill is the
            // first to count.
            if (stop > offset && at < rangeEnd) r = AddNestedId(list, in.especBegin, in.especEnd);
            at = stop;
        }
    }
    veskESpecFreeBlockArgs(args);
    if (r != veskSuccess || list.count == 0) {
        g_veskTemporaryMemoryAllocator.Free(list.ids);
        return r;
    }
    ids = list.ids;
    count = list.count;
    return veskSuccess;
}

veskResult veskESpecGetEncryptedByteCount(const char* text, unsigned decodedSize, unsigned& count) {
    count = 0;
    if (text == nullptr) return veskInvalidParameter;
    const char* end = text + std::strlen(text);
    Head h;
    if (!ReadHead(text, end, h)) return veskInvalidParameter;
    if (h.letter == 'e') {
        count = decodedSize;
        return veskSuccess;
    }
    // A letter other than e or b is a success with a count of 0.
    if (h.letter != 'b') return veskSuccess;
    uint64_t encrypted = 0, plainFixed = 0;
    bool dynamic = false, dynamicEncrypted = false, variableEncrypted = false, items = false;
    bool brace = false;
    bool ok = WalkItems(text, end, false, true, brace, [&](const Item& it) {
        if (dynamic || (it.form == Form::Dynamic && items)) return false;
        items = true;
        bool enc = NestedIsLowerE(it);
        if (it.form == Form::Dynamic) {
            dynamic = true;
            dynamicEncrypted = enc;
        } else if (it.form == Form::Fill || it.form == Form::Remainder) {
            variableEncrypted = variableEncrypted || enc;
        } else {
            (enc ? encrypted : plainFixed) += uint64_t(it.size) * it.count;
        }
        return true;
    });
    if (!ok) return veskInvalidParameter;
    if (dynamic) {
        count = dynamicEncrypted ? decodedSize : 0;
    } else if (variableEncrypted) {
        // The text does not give the size of the variable item, so the count is what the plain
        // fixed blocks leave over: 1K=n followed by an encrypted * item gives 9216 for a
        // decodedSize of 10240.
        count = plainFixed < decodedSize ? unsigned(decodedSize - plainFixed) : 0;
    } else {
        count = static_cast<unsigned>(encrypted);
    }
    return veskSuccess;
}

// Ignores case and white space wherever they occur, so B:{ 16K* = Z } equals b:{16k*=z}. Meaning
// is not considered: 1024K and 1M differ. Two null texts are equal, a null and a non-null one are
// not.
bool veskESpecStringsAreEquivalent(const char* aBegin, const char* aEnd, const char* bBegin,
                                   const char* bEnd) {
    if (aBegin == nullptr || bBegin == nullptr) return aBegin == bBegin;
    aEnd = EndOf(aBegin, aEnd);
    bEnd = EndOf(bBegin, bEnd);
    const char *a = aBegin, *b = bBegin;
    for (;;) {
        a = SkipWs(a, aEnd);
        b = SkipWs(b, bEnd);
        if (a == aEnd || b == bEnd) return a == aEnd && b == bEnd;
        if (Lower(*a) != Lower(*b)) return false;
        ++a;
        ++b;
    }
}

// Tells whether the plain e-spec is what remains when the encryption is taken off the other.
// Either the whole text is an e element whose nested part equals the plain one, or both are block
// elements whose instructions match in size and count, with each one encrypted around its
// counterpart. One unencrypted block makes the answer false.
bool veskESpecIsDecryption(const char* encryptedBegin, const char* encryptedEnd, unsigned encryptedSize,
                           const char* plainBegin, const char* plainEnd, unsigned plainSize) {
    if (encryptedSize != plainSize || encryptedBegin == nullptr || plainBegin == nullptr) return false;
    encryptedEnd = EndOf(encryptedBegin, encryptedEnd);
    plainEnd = EndOf(plainBegin, plainEnd);
    veskEncryptionKeyId id;
    veskEncryptionIV iv;
    unsigned ivLength;
    const char *nb, *ne;
    if (veskESpecParseEncodingType(encryptedBegin, encryptedEnd) == veskEncodingEncrypted) {
        return ParseE(encryptedBegin, encryptedEnd, id, iv, ivLength, nb, ne) == veskSuccess &&
               veskESpecStringsAreEquivalent(nb, ne, plainBegin, plainEnd);
    }
    if (veskESpecParseEncodingType(encryptedBegin, encryptedEnd) != veskEncodingBlock ||
        veskESpecParseEncodingType(plainBegin, plainEnd) != veskEncodingBlock)
        return false;
    veskBlockArgs a, b;
    if (veskESpecParseBlockArgs(encryptedSize, encryptedBegin, encryptedEnd, a) != veskSuccess) return false;
    // If this parse fails, b is left empty, so the loop is skipped and both lists can go through
    // the frees below.
    bool same = veskESpecParseBlockArgs(plainSize, plainBegin, plainEnd, b) == veskSuccess &&
                a.instructionCount == b.instructionCount;
    for (uint32_t i = 0; same && i < a.instructionCount; ++i) {
        const veskESpecBlockInstruction &x = a.instructions[i], &y = b.instructions[i];
        same = x.blockSize == y.blockSize && x.blockCount == y.blockCount &&
               veskESpecParseEncodingType(x.especBegin, x.especEnd) == veskEncodingEncrypted &&
               ParseE(x.especBegin, x.especEnd, id, iv, ivLength, nb, ne) == veskSuccess &&
               veskESpecStringsAreEquivalent(nb, ne, y.especBegin, y.especEnd);
    }
    veskESpecFreeBlockArgs(a);
    veskESpecFreeBlockArgs(b);
    return same;
}

namespace {
// Shows a block size in the e-spec's own units; K and M only where they are exact.
size_t SizeText(char* out, uint32_t s) {
    // Both limits are strict: 1024 stays 1024 and 1048576 is shown as 1024K, while 2048 becomes 2K
    // and 3145728 becomes 3M.
    if (s > 1024 && s % 1048576 == 0 && s > 1048576) {
        size_t n = ocToChars(out, 12, s / 1048576);
        out[n++] = 'M';
        return n;
    }
    if (s > 1024 && s % 1024 == 0) {
        size_t n = ocToChars(out, 12, s / 1024);
        out[n++] = 'K';
        return n;
    }
    return ocToChars(out, 12, s);
}

// Works like snprintf: length goes on counting past the end of the buffer, so after the last Put
// it is the full length of the text even if that was cut. With a room of 0, out is not touched and
// may be null.
struct TextOut {
    char* out;
    unsigned room;
    unsigned length = 0;
    void Put(const char* t, size_t n) {
        for (size_t i = 0; i < n; ++i, ++length)
            if (length + 1 < room) out[length] = t[i];
    }
    void Put(const char* t) { Put(t, std::strlen(t)); }
    void Finish() {
        if (room != 0) out[length < room ? length : room - 1] = 0;
    }
};
}  // namespace

// Wraps the nested e-spec of each block item in an e element with the given key id and the first
// eight bytes of ivKey as IV; an e-spec that is not a block element becomes the single block of a
// new one.
veskResult veskESpecTransformForEBGDL(char* out, unsigned outSize, const char* text,
                                      const veskEncryptionKeyId& keyId, const veskKey& ivKey,
                                      unsigned& size) {
    if (text == nullptr) return veskInvalidParameter;
    for (const char* p = text; *p; ++p)
        if ((*p == 'e' || *p == 'E') && p[1] == ':') return veskCancelled;
    const char* end = text + std::strlen(text);
    const char* first = SkipWs(text, end);
    if (first == end) return veskInvalidParameter;
    if (SkipWs(first + 1, end) != end && *SkipWs(first + 1, end) != ':') return veskInvalidParameter;
    if (*first == 'b' && SkipWs(first + 1, end) == end) return veskInvalidParameter;
    char idText[17], ivText[17];
    ocToString(idText, sizeof idText, keyId);
    ocToHexString(ivText, sizeof ivText, ivKey.bytes, 8);

    if (*first != 'b') {
        // An e-spec of z gives b:{*=e:{ID,IV,z}}, with sixteen hex digits each for ID and IV, 45
        // characters in all. size reports 45, and outSize must be at least 46.
        TextOut t{out, outSize};
        t.Put("b:{*=e:{");
        t.Put(idText);
        t.Put(",");
        t.Put(ivText);
        t.Put(",");
        t.Put(text);
        t.Put("}}");
        t.Finish();
        size = t.length;
        // The terminator needs room too: a buffer exactly as long as the text is too small.
        return outSize <= t.length ? veskBufferTooSmall : veskSuccess;
    }

    // First pass measures, second writes.
    for (int pass = 0; pass < 2; ++pass) {
        // The measuring pass gets a null buffer and no room. out is written only once the length
        // is known to fit, so on this path a buffer that is too small stays untouched.
        TextOut t{pass ? out : nullptr, pass ? outSize : 0u};
        bool brace = false;
        bool dynamic = false, items = false;
        unsigned itemCount = 0;
        unsigned itemsLength = 0;
        bool ok = WalkItems(text, end, false, true, brace, [&](const Item& it) {
            if (dynamic || (it.form == Form::Dynamic && items)) return false;
            items = true;
            char part[64];
            size_t n = 0;
            switch (it.form) {
                case Form::Fixed:
                    n = SizeText(part, it.size);
                    if (it.count > 1) {
                        part[n++] = '*';
                        n += ocToChars(part + n, 12, it.count);
                    }
                    break;
                case Form::Fill:
                    n = SizeText(part, it.size);
                    part[n++] = '*';
                    break;
                case Form::Dynamic:
                    dynamic = true;
                    if (it.hasSize) n = SizeText(part, it.size);
                    part[n++] = '*';
                    part[n++] = '*';
                    break;
                case Form::Remainder:
                    part[n++] = '*';
                    break;
                case Form::Empty:
                    break;  // stays one empty block
                case Form::Ich:
                    return false;
            }
            // Limits the text before '=' to twelve characters: 4294967295*9 just fits, while
            // 4294967295*10 fails the call.
            if (n > 12) return false;
            if (pass) {
                t.Put(itemCount ? "," : (brace ? "b:{" : "b:"));
                t.Put(part, n);
                t.Put("=e:{");
                t.Put(idText);
                t.Put(",");
                t.Put(ivText);
                t.Put(",");
                t.Put(it.nestedBegin, size_t(it.nestedEnd - it.nestedBegin));
                t.Put("}");
            }
            // Counts what the writing pass puts out for one item: the size text, =e:{, sixteen id
            // digits, a comma, sixteen IV digits, a comma, the nested text and the closing brace.
            // Change it together with the Put calls above.
            itemsLength += unsigned(n + 4 + 16 + 1 + 16 + 1 + (it.nestedEnd - it.nestedBegin) + 1);
            ++itemCount;
            return true;
        });
        if (!ok) return veskInvalidParameter;
        if (pass == 0) {
            // For k items in braces, k-1 commas, b:{, the closing brace and the terminator make
            // k+4. b:{*=z} needs 41 for its item plus 5, so 46. Without braces two fewer would do.
            // Here size includes the terminator, while on success it is the text length without
            // it.
            unsigned need = itemsLength + itemCount + 4;
            if (outSize < need) {
                size = need;
                return veskBufferTooSmall;
            }
            continue;
        }
        if (brace) t.Put("}");
        t.Finish();
        size = t.length;
    }
    return veskSuccess;
}
