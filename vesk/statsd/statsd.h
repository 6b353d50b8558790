// statsd metric lines and pipe-separated telemetry lines.
#pragma once

#include <cstddef>

// No line feed, ':', '@' or '|'; the empty name is valid.
bool veskStatsdIsNameValid(const char* name);

// Each writes one line ending in a line feed (cut and terminated when it does not fit) and returns
// the length the full line needs. Names are not checked.
size_t veskStatsdFormatCounter(char* buffer, size_t size, const char* name, long long value, float rate);
size_t veskStatsdFormatTimer(char* buffer, size_t size, const char* name, long long value, float rate);
size_t veskStatsdFormatGauge(char* buffer, size_t size, const char* name, long long value);
size_t veskStatsdFormatDeltaGauge(char* buffer, size_t size, const char* name, long long value);
size_t veskStatsdFormatSet(char* buffer, size_t size, const char* name, long long value);

// Telemetry: "name|key=value|key=value|".
extern const char* const veskTelemetryBuildUpdate;
extern const char* const veskTelemetryAltSourceError;
extern const char* const veskTelemetryBadHeaderError;
extern const char* const veskTelemetryDownloadTruncated;
extern const char* const veskTelemetryDownloaderPerformance;
extern const char* const veskTelemetryFallbackHostBadData;
extern const char* const veskTelemetryServerPerformance;
extern const char* const veskTelemetryPatchIndexUnknownBlockId;
extern const char* const veskTelemetryBsPatchError;
extern const char* const veskTelemetryContainerlessFileDuplicateBlocks;
extern const char* const veskTelemetryGarbageCollection;
extern const char* const veskTelemetryRepairSummary;

// The event name runs to the first '|' (or the end); the cursor moves past it.
const char* veskTelemetryReadName(const char*& cursor, size_t& length);
// The next key=value pair closed by '|'; false (cursor unchanged) when there is none.
bool veskTelemetryReadNextKVPair(const char*& cursor, const char*& key, size_t& keyLength, const char*& value,
                                 size_t& valueLength);
