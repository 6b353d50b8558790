// Answers of the parts that later layers fill: chunk MD5 verification of streamed archives asks
// nothing yet.
#include "Ostrel/SFile.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/Strova.h"

namespace Ostrel::Streaming {

bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord*, uint32_t, uint32_t) { return true; }

}  // namespace Ostrel::Streaming

