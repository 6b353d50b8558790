#include "version/feature.h"

#include <cstring>

namespace {

bool IsBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
bool IsDelimiter(char c) {
    return c == '(' || c == ')' || c == ',' || c == '[' || c == ']';
}
bool IsSet(const veskSemanticVersion& v) {
    return v != veskInvalidSemanticVersion;
}

size_t Skip(const char* t, size_t n, size_t i) {
    while (i < n && IsBlank(t[i])) ++i;
    return i;
}

char TakeDelimiter(const char* t, size_t n, size_t& i) {
    if (i < n && IsDelimiter(t[i])) return t[i++];
    return 0;
}

}  // namespace

size_t ocFromChars(const char* text, size_t length, veskSemanticVersionRequirement& out, bool& error) {
    out = {};
    error = false;
    if (text == nullptr) length = 0;
    veskSemanticVersionRequirement r{};
    auto fail = [&](size_t at) {
        error = true;
        out = {};
        return at;
    };
    size_t i = Skip(text, length, 0);
    const char open = TakeDelimiter(text, length, i);
    i = Skip(text, length, i);
    if (open != 0 && open != '(' && open != '[') return fail(i);

    bool firstError = false;
    i += ocFromChars(text + i, length - i, r.minimum, firstError);
    i = Skip(text, length, i);
    const char separator = TakeDelimiter(text, length, i);
    i = Skip(text, length, i);
    if (separator != ',' && firstError) return fail(i);

    char close = separator;
    const bool comma = separator == ',';
    if (comma) {
        bool secondError = false;
        i += ocFromChars(text + i, length - i, r.maximum, secondError);
        i = Skip(text, length, i);
        close = TakeDelimiter(text, length, i);
        i = Skip(text, length, i);
        if (secondError && close != ']' && close != ')') return fail(i);
        if (IsSet(r.minimum) && IsSet(r.maximum)) {
            if (close != ')' && close != ']') return fail(i);
            r.flags |= veskSemanticVersionRequirement::kBothBounds;
        }
        if (close == ',') return fail(i);
    }
    if ((open != 0) != (close != 0)) return fail(i);

    if (IsSet(r.minimum) && !IsSet(r.maximum) && open == 0) {
        // A plain minimum: that version and later.
    } else if (IsSet(r.minimum) && !IsSet(r.maximum) && open == '[' && close == ']' && !comma) {
        r.maximum = r.minimum;
    } else {
        if (open == '(') r.flags |= veskSemanticVersionRequirement::kMinExclusive;
        if (close == ')') r.flags |= veskSemanticVersionRequirement::kMaxExclusive;
    }
    out = r;
    return i;
}

size_t ocToString(char* buffer, size_t size, const veskSemanticVersionRequirement& r) {
    const bool both = r.flags & veskSemanticVersionRequirement::kBothBounds;
    const bool minEx = r.flags & veskSemanticVersionRequirement::kMinExclusive;
    const bool maxEx = r.flags & veskSemanticVersionRequirement::kMaxExclusive;
    const bool bare = !both && !IsSet(r.maximum) && IsSet(r.minimum);
    const bool empty = !IsSet(r.minimum) && !IsSet(r.maximum);
    const bool single = bare || (r.minimum == r.maximum && !minEx && !maxEx);
    char text[64];
    size_t n = 0;
    auto put = [&](const veskSemanticVersion& v) { n += ocToString(text + n, sizeof text - n, v); };
    if (!bare) text[n++] = minEx ? '(' : '[';
    if (!empty && !(!both && !IsSet(r.minimum) && IsSet(r.maximum))) put(r.minimum);
    if (!single || empty) text[n++] = ',';
    if (!single && !empty) put(r.maximum);
    if (!bare) text[n++] = maxEx ? ')' : ']';
    if (n < size) {
        std::memcpy(buffer, text, n);
        buffer[n] = 0;
    }
    return n;
}

bool veskSemanticVersionMatches(const veskSemanticVersionRequirement& r, const veskSemanticVersion& v) {
    const bool minEx = r.flags & veskSemanticVersionRequirement::kMinExclusive;
    const bool maxEx = r.flags & veskSemanticVersionRequirement::kMaxExclusive;
    if (!IsSet(r.minimum) && !IsSet(r.maximum)) {
        if (!minEx && !maxEx) return true;
        if (minEx && maxEx) return false;
    }
    if (IsSet(r.minimum) && !(minEx ? v > r.minimum : v >= r.minimum)) return false;
    if (IsSet(r.maximum) && !(maxEx ? v < r.maximum : v <= r.maximum)) return false;
    return true;
}

namespace {

veskSemanticVersionRequirement Parse(const char* text) {
    veskSemanticVersionRequirement r;
    bool error;
    ocFromChars(text, std::strlen(text), r, error);
    return r;
}

// Filled before main; read-only afterwards.
struct FeatureTable {
    veskSemanticVersionRequirement v2FullFileEncoding = Parse("[,3.0.0)");
    veskSemanticVersionRequirement cdcEncoding = Parse("3.9.0");
    veskSemanticVersionRequirement eHeaderCHashes = Parse("3.9.0");
    veskSemanticVersionRequirement v1BsDiffRecord = Parse("[,3.8.0)");
    veskSemanticVersionRequirement v2BsDiffRecord = Parse("[3.8.0, 3.9.0)");
    veskSemanticVersionRequirement v3BsDiffRecord = Parse("3.9.0");
    veskSemanticVersionRequirement v1BlockDiffRecord = Parse("[,3.0.0)");
    veskSemanticVersionRequirement v2BlockDiffRecord = Parse("[3.0.0, 3.9.0)");
    veskSemanticVersionRequirement v3BlockDiffRecord = Parse("3.9.0");
    veskSemanticVersionRequirement v1ReencodeRecord = Parse("[3.6.1, 3.9.0)");
    veskSemanticVersionRequirement v2ReencodeRecord = Parse("3.9.0");
    veskSemanticVersionRequirement v2InstallManifest = Parse("3.9.2");
    veskSemanticVersionRequirement v2SizeManifest = Parse("3.12.1");
};

const FeatureTable& Features() {
    static const FeatureTable table;
    return table;
}
[[maybe_unused]] const FeatureTable& g_features = Features();

}  // namespace

#define VESK_GATE(name, field)                                  \
    bool name(const veskSemanticVersion& v) {                   \
        return veskSemanticVersionMatches(Features().field, v); \
    }
VESK_GATE(veskFeatureIsV2FullFileEncodingEnabled, v2FullFileEncoding)
VESK_GATE(veskFeatureIsCDCEncodingEnabled, cdcEncoding)
VESK_GATE(veskFeatureIsEHeaderCHashesEnabled, eHeaderCHashes)
VESK_GATE(veskFeatureIsV1BsDiffRecordEnabled, v1BsDiffRecord)
VESK_GATE(veskFeatureIsV2BsDiffRecordEnabled, v2BsDiffRecord)
VESK_GATE(veskFeatureIsV3BsDiffRecordEnabled, v3BsDiffRecord)
VESK_GATE(veskFeatureIsV1BlockDiffRecordEnabled, v1BlockDiffRecord)
VESK_GATE(veskFeatureIsV2BlockDiffRecordEnabled, v2BlockDiffRecord)
VESK_GATE(veskFeatureIsV3BlockDiffRecordEnabled, v3BlockDiffRecord)
VESK_GATE(veskFeatureIsV1ReencodeRecordEnabled, v1ReencodeRecord)
VESK_GATE(veskFeatureIsV2ReencodeRecordEnabled, v2ReencodeRecord)
VESK_GATE(veskFeatureIsV2InstallManifestEnabled, v2InstallManifest)
VESK_GATE(veskFeatureIsV2SizeManifestEnabled, v2SizeManifest)
#undef VESK_GATE
