// What the archive library asks of the streaming layer about an archive's own file.
#pragma once

#include <cstdint>

#include "Ostrel/FileSystem.h"
#include "Ostrel/Streaming.h"

namespace Ostrel::Strova {
struct SvaHandleRecord;
}
namespace System_Strova {
class IOHandler;
}

namespace Ostrel::Streaming {
bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord* record, uint32_t chunkSize, uint32_t flags);
// The same for a record whose stack has made no handler yet: a plain one over the archive file is
// made for it and handed back in *temporary, which the caller deletes once done with it.
bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord* record, uint32_t chunkSize, uint32_t flags,
                                     System_Strova::IOHandler** temporary);
// A side record over the chunk MD5 layer for the file's stored bytes, holding one reference.
bool OpenMD5VerificationHandle(Ostrel::Strova::SvaHandleRecord* file, uint32_t chunkSize, uint32_t openFlags,
                               Ostrel::Strova::SvaHandleRecord** out);
// A writer placing its file tells the side record where the stored bytes start; others are left alone.
void SetMD5VerificationBaseOffset(Ostrel::Strova::SvaHandleRecord* side, int64_t base);
}  // namespace Ostrel::Streaming
