// What the archive library asks of the streaming layer about an archive's own file.
#pragma once

#include <cstdint>

#include "Ostrel/FileSystem.h"

namespace Ostrel::Strova {
struct SvaHandleRecord;
}

namespace Ostrel::Streaming {
// 1 local, 0 not local, -1 no such file.
int IsLocal(Ostrel::File::StreamRecord* stream, int64_t position, int64_t length);
bool IsStreamedFile(Ostrel::File::StreamRecord* stream);
// Marks a range to be fetched again.
bool MakeRemote(Ostrel::File::StreamRecord* stream, int64_t position, int64_t length);
bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord* record, uint32_t chunkSize, uint32_t flags);
}  // namespace Ostrel::Streaming
