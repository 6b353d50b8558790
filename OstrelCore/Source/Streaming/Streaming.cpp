// The streaming layer's ready flag and its process-wide holders.
#include "Ostrel/Streaming.h"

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
