// Partial-priority files of the build-update initialisation, once stage 12 has resolved and checked
// them (build_update_init_batches): their encoding headers fetched in stages 14 and 15, then each
// split between priority 0 (its required first bytes) and the priority the download manifest gives
// the rest.
#include <vesk/encoding_header.h>
#include <vesk/read_flags.h>
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/make_resident_start.h"
#include "common/log.h"
#include "instance/instance.h"
#include "update/build_update.h"
#include "update/build_update_init.h"
#include "update/build_update_init_util.h"

#include <algorithm>

using namespace veskUpdateInit;

// Starts one header fetch for each partial-priority file and returns; the last callback queues
// StageCheck. The list must not be empty, as with no fetch there is no callback to move the stage
// on.
veskResult veskAsyncBuildUpdateInitState::ReadPartialPriorityHeaders(bool& wentAsync) {
    SetCurrentStage(StageHeadersWait);
    wentAsync = true;
    // Set to the full number before the first fetch starts, since each completion counts it down.
    m_pendingHeaderFetches = m_partialPriorityFiles.Size();
    // Records are addressed by the fetches: the list is sized once.
    m_headerFetches.Resize(m_partialPriorityFiles.Size());
    uint32_t i = 0;
    for (auto& entry : m_partialPriorityFiles) {
        HeaderFetch& fetch = m_headerFetches[i++];
        fetch.owner = this;
        fetch.file = &entry.value;
        // The second callback stores the fetch's operation in its record;
        // OnPartialPriorityHeaderRead clears it again once the fetch has ended.
        veskAsyncStartHeaderFetch(
            m_instance, &OnPartialPriorityHeaderRead, &fetch,
            [](void* record, veskAsyncOp op) { static_cast<HeaderFetch*>(record)->op = op; }, &fetch,
            entry.value.metaData.info, entry.value.header, !m_checkOnly, veskReadPriorityHigh, 0);
    }
    return veskSuccess;
}

// A header that cannot be read does not fail the initialisation: it is dropped, and
// FinalizePartialPriorityFiles then plans the whole file.
void veskAsyncBuildUpdateInitState::OnPartialPriorityHeaderRead(void* context, veskInstance* instance,
                                                                veskAsyncOp op) {
    auto* fetch = static_cast<HeaderFetch*>(context);
    veskAsyncBuildUpdateInitState* self = fetch->owner;
    auto lock = self->LockWrite();
    fetch->op = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read encoding header for partial priority file. Key: %s. Error(%u) : %s. Falling "
                       "back to full file download.",
                       veskKeyText(fetch->file->metaData.info.contentKey).c_str(), unsigned(r), Text(r));
        fetch->file->header = {};
    }
    if (--self->m_pendingHeaderFetches != 0) return;
    self->FinalizePartialPriorityFiles();
    self->EnqueueNextStage(StageCheck);
}

// Example: a file of 1000 encoded bytes, a header of 50 and a required span at offset 50 of 300
// bytes, 100 of them resident. Priority 0 gets 200 bytes to download out of 350, with 150 present.
// The rest starts at 350 and its 650 bytes go to p.priority.
void veskAsyncBuildUpdateInitState::FinalizePartialPriorityFiles() {
    veskContainer* container = m_instance->container;
    for (auto& entry : m_partialPriorityFiles) {
        PartialPriorityFile& p = entry.value;
        const veskFileInfo& f = p.metaData.info;
        const uint32_t size = f.encodedSize;
        if (p.header && p.header->header != nullptr) {
            const veskResult r =
                veskEncodingHeaderTranslateSpan(p.header->header, veskSpan{0, p.requestedSize}, p.encodedSpan, nullptr);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to translate c-span for partial file %s. Error (%u): %s",
                               veskKeyText(f.contentKey).c_str(), unsigned(r), Text(r));
                // Dropped so that the test below takes the same path as for a header that was
                // never read.
                p.header = {};
            }
        }
        // Without a header the required bytes cannot be located in the encoded data, so the whole
        // file is required in priority 0 and nothing is left for a later priority.
        if (!p.header || p.header->header == nullptr) {
            m_progress->TrackContainerFile(0, f, size, size, 0, false);
            m_workingSet->lists[0].containerFiles.EmplaceBack(f);
            continue;
        }
        const uint32_t headerSize = p.header->header->HeaderSize();
        const uint32_t required = veskGetResidentByteCount(container, f.encodingKey, p.encodedSpan);
        m_progress->TrackContainerFile(0, f, p.encodedSpan.size - required, uint64_t{headerSize} + p.encodedSpan.size,
                                      uint64_t{headerSize} + required, true);
        // A fully resident span is tracked for the totals but needs no fetch.
        if (required < p.encodedSpan.size) {
            veskUpdatePartiallyResidentFile record;
            record.fileInfo = f;
            record.span = p.encodedSpan;
            record.header = p.header;
            m_workingSet->lists[0].partiallyResidentFiles.EmplaceBack(std::move(record));
        }
        const uint32_t restStart = p.encodedSpan.offset + p.encodedSpan.size;
        // The required span already reaches the end of the file, so there is no second part; this
        // also keeps the unsigned subtraction below from wrapping.
        if (restStart >= size) continue;
        const veskSpan rest{restStart, size - restStart};
        const uint32_t resident = veskGetResidentByteCount(container, f.encodingKey, rest);
        // The rest's own key would collide with the first part's entry: it is tracked in its priority.
        m_progress->TrackContainerFile(p.priority, f, rest.size - std::min(resident, rest.size), rest.size, resident,
                                       true);
        if (resident < rest.size) {
            veskUpdatePartiallyResidentFile record;
            record.fileInfo = f;
            record.span = rest;
            // Both parts carry the same header, so it is not read a second time for the rest.
            record.header = p.header;
            m_workingSet->lists[p.priority].partiallyResidentFiles.EmplaceBack(std::move(record));
        }
    }
}
