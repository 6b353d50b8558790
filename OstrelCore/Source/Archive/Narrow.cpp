// Answers of the parts that later layers fill: while streaming is off every range is local, no
// archive file is streamed and nothing can be marked remote; deleting files and restore points come
// with the writers.
#include "Ostrel/SFile.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/Strova.h"

namespace Ostrel::Streaming {

int IsLocal(Ostrel::File::StreamRecord*, int64_t, int64_t) { return 1; }
bool IsStreamedFile(Ostrel::File::StreamRecord*) { return false; }
bool MakeRemote(Ostrel::File::StreamRecord*, int64_t, int64_t) { return false; }
bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord*, uint32_t, uint32_t) { return true; }

}  // namespace Ostrel::Streaming

namespace System_SFile {
bool PrepareArchiveForWriting(ARCHIVEREC*) { return false; }
}  // namespace System_SFile

namespace ArchiveCheckpoint {
bool ApplyRestorePoint(const char*) { return false; }
}  // namespace ArchiveCheckpoint

bool SFileDeleteFile(uint64_t, const char*, uint32_t) { return false; }
