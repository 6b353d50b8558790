/*
 * Builds statsd lines of the form name:value|type and takes pipe-separated telemetry lines apart
 * again. The telemetry constants are printf formats, so a caller's arguments must match them in
 * order and width. Reading starts with the event name and then repeats the pair reader until it
 * returns false, with one cursor carrying the position between calls. Nothing is copied: the
 * returned pointers lie inside the line, need their lengths because no terminator follows them,
 * and last as long as the line does.
 */
#include <oc/format.h>
#include "statsd/statsd.h"

#include <cstring>

// The closing '|' matters, because the pair reader rejects a last pair without one. Each %llu
// takes an unsigned long long, so narrower arguments need a cast.
const char* const veskTelemetryBuildUpdate =
    "build_update|build_key=%s|missing_bytes=%llu|missing_files=%u|written=%llu|leech_count=%u|leech_bytes=%"
    "llu|"
    "leech_failed=%u|downloaded=%llu|retried=%u|download_pkey_fail=%u|patchable=%u|patch_applied=%u|"
    "patch_failed=%u|";
const char* const veskTelemetryAltSourceError = "alt_src_failure|error_code=%u|";
const char* const veskTelemetryBadHeaderError = "bad_header|address=%s|url=%s|";
const char* const veskTelemetryDownloadTruncated = "download_truncated|address=%s|url=%s|";
const char* const veskTelemetryDownloaderPerformance =
    "downloader_performance|total_bytes=%llu|throughput=%llu|throughput_limit=%llu|";
const char* const veskTelemetryFallbackHostBadData =
    "fallback_bad_data|host=%s|address=%s|key=%s|cdn_key=%s|";
const char* const veskTelemetryServerPerformance =
    "server_performance|host=%s|total_bytes=%llu|error3xx=%u|error4xx=%u|error404=%u|error5xx=%u|"
    "is_fallback=%u|";
const char* const veskTelemetryPatchIndexUnknownBlockId = "patch_index_unknown_block_id|block_id=%u|";
const char* const veskTelemetryBsPatchError = "bs_patch|error_code=%u|pkey=%s|";
const char* const veskTelemetryContainerlessFileDuplicateBlocks =
    "containerless_file_duplicate_blocks|duplicate_block_count=%u|duplicate_block_size=%llu|";
const char* const veskTelemetryGarbageCollection = "garbage_collection|bytes_removed=%llu|files_removed=%u|";
const char* const veskTelemetryRepairSummary =
    "data_repair_summary|restore_success=%u|restore_fail=%u|repair_marker_present=%u|needed_repair=%u|";

// A null name passes as valid, so a caller that needs a name must test for null itself.
bool veskStatsdIsNameValid(const char* name) {
    if (name == nullptr) return true;
    return std::strpbrk(name, "\n:@|") == nullptr;
}

namespace {
// A negative formatter result means failure; cast directly to size_t it would look like a huge
// length, so it becomes 0.
template <typename N>
size_t Result(N n) {
    return n < 0 ? 0 : static_cast<size_t>(n);
}
// A rate that is not a number compares false, so it takes the short form.
bool Sampled(float rate) {
    return rate < 1.0f;
}
}  // namespace

size_t veskStatsdFormatCounter(char* buffer, size_t size, const char* name, long long value, float rate) {
    // A rate of 0.25 turns "hits" with value 3 into "hits:3|c|@0.25", while a rate of 1 or more
    // gives "hits:3|c".
    if (Sampled(rate))
        return Result(ocSNPrintf(buffer, size, "%s:%lld|c|@%0.2f\n", name, value, double(rate)));
    return Result(ocSNPrintf(buffer, size, "%s:%lld|c\n", name, value));
}

size_t veskStatsdFormatTimer(char* buffer, size_t size, const char* name, long long value, float rate) {
    if (Sampled(rate))
        return Result(ocSNPrintf(buffer, size, "%s:%lld|ms|@%0.2f\n", name, value, double(rate)));
    return Result(ocSNPrintf(buffer, size, "%s:%lld|ms\n", name, value));
}

size_t veskStatsdFormatGauge(char* buffer, size_t size, const char* name, long long value) {
    return Result(ocSNPrintf(buffer, size, "%s:%lld|g\n", name, value));
}

size_t veskStatsdFormatDeltaGauge(char* buffer, size_t size, const char* name, long long value) {
    // The explicit sign is what marks a change instead of a new value in statsd: 5 is written as
    // "+5".
    return Result(ocSNPrintf(buffer, size, "%s:%+lld|g\n", name, value));
}

size_t veskStatsdFormatSet(char* buffer, size_t size, const char* name, long long value) {
    return Result(ocSNPrintf(buffer, size, "%s:%lld|s\n", name, value));
}

const char* veskTelemetryReadName(const char*& cursor, size_t& length) {
    const char* start = cursor;
    if (start == nullptr) {
        length = 0;
        return nullptr;
    }
    const char* bar = std::strchr(start, '|');
    if (bar == nullptr) {
        // Without a bar the whole rest is the name. The cursor then rests on the terminator, so
        // the pair reader returns false next.
        length = std::strlen(start);
        cursor = start + length;
    } else {
        length = static_cast<size_t>(bar - start);
        cursor = bar + 1;
    }
    return start;
}

bool veskTelemetryReadNextKVPair(const char*& cursor, const char*& key, size_t& keyLength, const char*& value,
                                 size_t& valueLength) {
    if (cursor == nullptr || *cursor == 0) return false;
    const char* eq = std::strchr(cursor, '=');
    if (eq == nullptr) return false;
    // The outputs are written before the remaining checks, so after a false result they may hold
    // new values even though the cursor has not moved.
    key = cursor;
    keyLength = static_cast<size_t>(eq - cursor);
    value = eq + 1;
    // A value that ends the text is refused, but an empty one closed by a bar is accepted: "k=|"
    // gives valueLength 0.
    if (*value == 0) return false;
    const char* bar = std::strchr(value, '|');
    if (bar == nullptr) return false;
    valueLength = static_cast<size_t>(bar - value);
    // For "host=a|n=5|" the key length is 4 and the value length 1, and the cursor now points at
    // "n=5|".
    cursor = bar + 1;
    return true;
}
