// What the file streamers, the read queue and the blocking read use of the storage around them,
// built by the instance (instance/instance.h) as it stands when the work starts.
#pragma once

#include <vesk/key.h>

class veskContainer;
class veskTaskScheduler;
class veskScratchBufferPool;
class veskMetrics;
class veskHardwareDecoder;
struct veskSemanticVersion;

struct veskStreamerServices {
    veskContainer* container = nullptr;
    veskTaskScheduler* taskScheduler = nullptr;
    veskScratchBufferPool* scratchPool = nullptr;  // null: work buffers come from the temporary heap
    veskMetrics* metrics = nullptr;
    veskHardwareDecoder* hardwareDecoder = nullptr;
    // What the decoders call for the key of an encrypted block.
    veskEncryptionKeyGetterFunc keyGetterFunc = nullptr;
    void* keyGetterContext = nullptr;
    // Full files carry the V2 frame (veskStreamerUsesV2FullFiles).
    bool v2FullFiles = false;
};

// Full files carry the V2 frame for client versions that enable it; an instance whose configuration
// named no version streams the current form.
bool veskStreamerUsesV2FullFiles(const veskSemanticVersion& clientVersion);

// The read queue outlives containers that creation replaces: it asks for the parts at each read.
struct veskReadQueueServices {
    veskStreamerServices (*current)(void* context) = nullptr;
    void* context = nullptr;
};
