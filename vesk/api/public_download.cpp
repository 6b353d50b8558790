// The calls on a whole instance that reach its download queue.
#include <vesk/vesk.h>
#include "common/log.h"
#include "download/download_queue.h"
#include "instance/instance.h"

void veskDownloaderSetThroughputLimit(veskInstance* instance, uint32_t kiloBytesPerSecond) {
    if (instance == nullptr || !instance->initialized) {
        VESK_LOG_ERROR("Unable to set the downloader's throughput limit. Invalid or uninitialized vesk instance.");
        return;
    }
    instance->downloadQueue->SetThroughputLimit(kiloBytesPerSecond);
}
