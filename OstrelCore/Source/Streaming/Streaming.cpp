// The parts of the streaming layer that the file API and start-up use: its table's identity, its ready
// flag and its process-wide holders.
#include "Ostrel/Streaming.h"

namespace System_File {
namespace Stacked {
// No handler yet: the table only names the layer's kind.
const Functions s_streamstack = {};
}  // namespace Stacked
}  // namespace System_File

namespace Ostrel {
namespace Streaming {

uint8_t s_streamingReady = 0;

ScopedManifest::ScopedManifest(Manifest* manifest) : m_manifest(manifest) {}

ScopedManifest::~ScopedManifest() {
    if (!m_manifest) return;
    m_manifest->Release();
    m_manifest = nullptr;
}

}  // namespace Streaming

}  // namespace Ostrel
