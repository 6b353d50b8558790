// Answers of the parts that later layers fill: deleting files and preparing archives for writing come with the writers.
#include "Ostrel/SFile.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/Strova.h"

namespace System_SFile {
bool PrepareArchiveForWriting(ARCHIVEREC*) { return false; }
}  // namespace System_SFile

bool SFileDeleteFile(uint64_t, const char*, uint32_t) { return false; }
