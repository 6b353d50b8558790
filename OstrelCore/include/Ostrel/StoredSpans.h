// Where the bytes of a file stored inside a streamed archive lie in the archive's file: its stored
// bytes followed by their chunk MD5 list (16 bytes for every MD5 chunk of stored bytes). Locality
// questions and fetches of a stored range take the range and the MD5 records that cover it.
#pragma once

#include <cstdint>

#include "Ostrel/File.h"

namespace Ostrel {
namespace Streaming {

class CompletionCallback;
struct MakeLocalParams;

struct StoredFileSpan {
    int64_t position = 0;    // of the stored bytes in the archive's file
    int64_t storedSize = 0;
    int32_t md5ChunkSize = 0;  // 0: the archive keeps no chunk MD5s
};

struct ByteSpan {
    int64_t offset;
    int64_t length;
};

// Bytes of chunk MD5 records for n stored bytes.
int64_t Md5Bytes(int64_t n, int32_t md5ChunkSize);
// The stored bytes and their whole MD5 list.
int64_t PhysicalSpanLength(const StoredFileSpan& file);
// The spans of the archive's file holding stored bytes [offset, offset + length), cut at the stored
// size, and the MD5 records of the chunks they touch; how many were written (0 for a range at or past
// the end; the two merge when they touch).
int StoredRangeSpans(const StoredFileSpan& file, int64_t offset, int64_t length, ByteSpan out[2]);

bool IsStoredRangeLocal(Ostrel::File::StreamRecord* archive, const StoredFileSpan& file, int64_t offset,
                        int64_t length);
// Adds the range's local bytes and its bytes; an archive that is not streamed is all local.
void GetStoredRangeLocalAmount(Ostrel::File::StreamRecord* archive, const StoredFileSpan& file, int64_t offset,
                               int64_t length, long long& local, long long& total);
// A range with nothing to fetch completes at once with result true.
bool MakeStoredRangeLocal(Ostrel::File::StreamRecord* archive, const StoredFileSpan& file, int64_t offset,
                          int64_t length, bool blocking, MakeLocalParams* params, CompletionCallback* callback,
                          void* userData);

}  // namespace Streaming
}  // namespace Ostrel
