// Stages 9 to 11 of the build-update initialisation: the install folder's files read from the
// install manifests, filtered, identified on disk and each filed as present, partially resident,
// extractable, patchable or missing.
#include <oc/directory.h>
#include <oc/file.h>
#include <oc/path.h>
#include <vesk/config.h>
#include "async_state/async_util.h"
#include "common/log.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_storage.h"
#include "update/build_update.h"
#include "update/build_update_init.h"
#include "update/build_update_init_util.h"
#include "update/build_update_patcher.h"
#include "update/loose_file_id_queue.h"

#include <sys/stat.h>

#include <cerrno>

using namespace veskUpdateInit;

namespace {
constexpr size_t kPathSize = 1024;

// An empty loose file made in the install folder unless one is there; in needs-update mode only
// looked for (a missing one needs the update).
veskResult PlaceEmptyFile(const veskInstallFolder& folder, const char* relativePath, bool checkOnly) {
    char path[kPathSize];
    // Paths come from the downloaded install manifest: they must stay in the folder.
    if (ocConcatPathChecked(path, sizeof path, folder.Text(), relativePath) != ocResult::Success) {
        veskInstallPathLogRefusal(relativePath);
        return folder.Fail(relativePath, 0, veskInvalidParameter);
    }
    struct stat st;
    const veskResult found = folder.Stat(relativePath, st);
    const bool file = found == veskSuccess && S_ISREG(st.st_mode);
    // A check answers before anything is written, and it looks at presence alone: a file of that
    // name with bytes in it counts as found here, whereas an update goes on to the size test.
    if (checkOnly) return file ? veskSuccess : veskNeedsUpdate;
    // Already there and empty: left alone.
    if (file && st.st_size == 0) return veskSuccess;
    // Caught before the creation so that the caller gets a path conflict naming the path, and the
    // folder with whatever is in it stays.
    if (found == veskSuccess && S_ISDIR(st.st_mode)) {
        VESK_LOG_ERROR("A folder stands where the build has the file '%s'.", relativePath);
        return folder.Fail(relativePath, EISDIR, veskPathConflict);
    }
    // Reached when the lookup found nothing, or found something that is neither a folder nor an
    // empty regular file.
    return veskLooseFileCreateEmpty(folder, relativePath);
}
}  // namespace

// Parses the manifests, builds the set from them, deals with obsolete files, filters, and hands
// what the filter could not decide to the identification queue. With nothing to identify it moves
// to StageLooseFiles itself and leaves wentAsync untouched; otherwise OnLooseFileIdentifyComplete
// queues that stage.
veskResult veskAsyncBuildUpdateInitState::CreateLooseFileSet(bool& wentAsync) {
    veskLooseFileStorage& storage = *m_workingSet->looseStorage;
    const veskBuildUpdateParams& p = m_workingSet->params;
    veskResult r = veskSuccess;
    if (m_baseInstallManifestRead && (r = storage.ParseBaseManifestData()) != veskSuccess) return r;
    if (m_instance->buildConfig->installManifestInEffect.contentSize != 0 &&
        (r = storage.ParseTargetManifestData()) != veskSuccess)
        return r;
    r = storage.GenerateLooseFileSet(p.targetTagQuery, m_instance->encodingTable, p.baseTagQuery,
                                     m_baseEncodingTableLoaded ? m_baseEncodingTable : nullptr);
    if (r != veskSuccess) return r;
    // This return also keeps a check from deleting anything: the removal below does not test
    // m_checkOnly, but a foreground check gets there only when there are no obsolete files.
    if (m_checkOnly && !m_backgroundDownload && storage.HasObsoleteFiles()) {
        VESK_LOG_INFO("Detected obsolete file(s), update required.");
        return veskNeedsUpdate;
    }
    if (!m_backgroundDownload && !(p.flags & veskBuildUpdateFlagKeepObsolete) &&
        (r = storage.RemoveObsoleteFiles()) != veskSuccess)
        return r;
    r = storage.FilterLooseFileSet(p.flags, m_checkOnly);
    if (r != veskSuccess) {
        // For a check veskNeedsUpdate is an answer and not an error, so it is passed on without a
        // log line.
        if (r != veskNeedsUpdate)
            VESK_LOG_ERROR("Failed to filter loose file set. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    const ocVector<veskLooseFile*>& identify = storage.IdentifyList();
    if (!identify.Empty()) {
        // The result, the count and the stage are all set before Enqueue, because each completion
        // counts m_pendingIdentifications down and the last one queues the next stage.
        m_result = veskSuccess;
        m_pendingIdentifications = identify.Size();
        m_identifying = true;
        m_looseFileIdQueue->Initialize(m_instance, &storage, m_backgroundDownload, &OnLooseFileIdentifyProgress, this,
                                       &OnLooseFileIdentifyComplete, this, p.fileRemovalCallback, p.fileRemovalContext);
        SetCurrentStage(StageIdentifyWait);
        wentAsync = true;
        m_looseFileIdQueue->Enqueue(identify);
        return veskSuccess;
    }
    SetCurrentStage(StageLooseFiles);
    return veskSuccess;
}

// Progress within one file is dropped; OnLooseFileIdentifyComplete sends progress once per
// finished file instead.
void veskAsyncBuildUpdateInitState::OnLooseFileIdentifyProgress(void*, veskLooseFile*, uint32_t, uint32_t) {}

// Runs once for each queued file, under the write lock that guards the count. A failure that is
// not critical is not folded in and the remaining files go on. The last completion queues
// StageLooseFiles even after a critical failure, since ProcessLooseFileFilterResults begins by
// testing m_result.
void veskAsyncBuildUpdateInitState::OnLooseFileIdentifyComplete(void* context, veskLooseFile*, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->SendProgress();
    if (veskResultIsCriticalFailure(r)) self->Fold(r);
    if (--self->m_pendingIdentifications == 0) self->EnqueueNextStage(StageLooseFiles);
}

// A foreground update finishes the file in the install folder and counts decoded bytes; a
// background download only brings the encoded data into the container and counts those. A file of
// 100 encoded and 250 decoded bytes adds 250 to missingBytes in the first case and 100 in the
// second. The resident count is given as 1, where TrackLooseFileAsMissing gives 0.
void veskAsyncBuildUpdateInitState::TrackLooseFileAsPartiallyResident(veskLooseFile* file) {
    const veskFileInfo& f = file->file;
    if (!m_backgroundDownload) {
        m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, f.encodedSize, f.decodedSize, 0, 1,
                                  false);
        m_workingSet->partialLooseFiles.EmplaceBack(file);
        m_workingSet->missingBytes += f.decodedSize;
    } else {
        m_progress->TrackContainerFile(0, f, f.encodedSize, f.encodedSize, 1, false);
        veskUpdatePartiallyResidentFile record;
        record.fileInfo = f;
        // The span covers the whole encoded file, so the make-resident queue works out what is
        // still absent.
        record.span = veskSpan{0, f.encodedSize};
        m_workingSet->lists[0].partiallyResidentFiles.EmplaceBack(std::move(record));
        m_workingSet->missingBytes += f.encodedSize;
    }
    ++m_workingSet->partialLooseFileCount;
    ++m_workingSet->missingFiles;
}

// Same split as for partially resident files, but the file goes to a list that a batch download
// reads: missingLooseFiles for the install folder, containerFiles of priority 0 for the container.
void veskAsyncBuildUpdateInitState::TrackLooseFileAsMissing(veskLooseFile* file) {
    const veskFileInfo& f = file->file;
    if (!m_backgroundDownload) {
        m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, f.encodedSize, f.decodedSize, 0, 0,
                                  false);
        m_workingSet->missingLooseFiles.EmplaceBack(file);
        m_workingSet->missingBytes += f.decodedSize;
    } else {
        m_progress->TrackContainerFile(0, f, f.encodedSize, f.encodedSize, 0, false);
        m_workingSet->lists[0].containerFiles.EmplaceBack(f);
        m_workingSet->missingBytes += f.encodedSize;
    }
    ++m_workingSet->missingFiles;
}

void veskAsyncBuildUpdateInitState::TrackLooseFileAsExtractable(veskLooseFile* file) {
    const veskFileInfo& f = file->file;
    // The data is already in the container, which is all a background download wants: it is
    // tracked as fully resident and put on no list.
    if (m_backgroundDownload) {
        m_progress->TrackContainerFile(0, f, 0, f.encodedSize, f.encodedSize, false);
        return;
    }
    m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, 0, f.decodedSize, 0, 0, false);
    m_workingSet->extractableLooseFiles.EmplaceBack(file);
    // Nothing is downloaded, yet the file must still be written: extractBytes counts the encoded
    // bytes to read and missingBytes the decoded bytes to write. For 100 encoded and 250 decoded
    // bytes they grow by 100 and 250.
    ++m_workingSet->extractFileCount;
    m_workingSet->extractBytes += f.encodedSize;
    ++m_workingSet->missingFiles;
    m_workingSet->missingBytes += f.decodedSize;
}

// Tracks the target, then the header it may need, registers the patch, and last tracks or queues
// the patch data. Without a usable patch the file is downloaded whole, as a missing one.
void veskAsyncBuildUpdateInitState::TrackLooseFileAsPatchable(veskLooseFile* file, bool patchKnown,
                                                              bool patchResident) {
    if (!patchKnown) return TrackLooseFileAsMissing(file);
    const veskFileInfo& f = file->file;
    veskLooseFileStorage& storage = *m_workingSet->looseStorage;
    // The target is planned with no download of its own, as the patch produces it. A background
    // download writes no target and tracks only the patch's inputs.
    if (!m_backgroundDownload) {
        m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, 0, f.decodedSize, 0, 0, false);
        ++m_workingSet->missingFiles;
        m_workingSet->missingBytes += f.decodedSize;
    }
    bool waitForHeader = false;
    if (file->patchKind == veskBuildUpdatePatcher::KindBlockDiff && IsZero(file->patchFile.encodingKey)) {
        // Made of base blocks and CDN ranges alone: the target's header says which are which.
        veskFileInfo header{};
        header.encodingKey = f.encodingKey;
        header.eKeySize = f.eKeySize;
        // The stand-alone header entry is planned at secondPatchValue bytes under the target's
        // key, and the update completes it with that same number (LooseHeaderSize).
        header.encodedSize = file->secondPatchValue;
        header.decodedSize = file->secondPatchValue;
        if (storage.IsEHeaderResident(f.encodingKey)) {
            m_progress->TrackContainerFile(0, header, 0, header.encodedSize, header.encodedSize, false);
        } else {
            m_progress->TrackContainerFile(0, header, header.encodedSize, header.encodedSize, 0, false);
            // Fetched with the priority 0 work as a header-only request; its completion tells the
            // patcher, under the target's key, that the wait is over.
            m_workingSet->looseEHeaderFiles.EmplaceBack(file);
            waitForHeader = true;
        }
    }
    veskBuildUpdatePatcher& patcher = *m_workingSet->patchers[0];
    // When the patcher does not take the patch, its data file is neither tracked nor downloaded.
    if (!patcher.RegisterLooseFilePatch(file, waitForHeader)) return;
    const veskFileInfo& patch = file->patchFile;
    if (patchResident) {
        m_progress->TrackContainerFile(0, patch, 0, patch.encodedSize, patch.encodedSize, false);
        // No download will report data that is already there, so the patcher is told here.
        if (!m_backgroundDownload) patcher.PatchFileIsReady(patch.encodingKey);
    } else {
        m_progress->TrackContainerFile(0, patch, patch.encodedSize, patch.encodedSize, 0, false);
        m_workingSet->lists[0].patchFiles.EmplaceBack(patch);
    }
}

// Turns each file's action into progress entries and work lists. The first pass may change
// actions, so it has to finish before the second reads them. In a check the first file that needs
// work ends the loop with veskNeedsUpdate.
veskResult veskAsyncBuildUpdateInitState::ProcessLooseFileFilterResults() {
    if (m_result != veskSuccess) return m_result;
    veskLooseFileStorage& storage = *m_workingSet->looseStorage;
    const veskInstallFolder* folder = storage.GetInstallFolder();
    // The folder is the build's even when the build has no file.
    if (!m_checkOnly && !m_backgroundDownload && folder != nullptr && folder->Text()[0] != '\0') {
        veskResult made = veskSuccess;
        if (folder->Descriptor(true, made) < 0) return made;
    }
    const ocVector<veskLooseFile*>& files = storage.LooseFiles();
    // A half-written file whose data the container can supply is extracted instead, which spares
    // its download.
    for (veskLooseFile* file : files)
        if (file->file.decodedSize != 0 && file->action == veskLooseFileAction::kResume && !m_backgroundDownload &&
            storage.IsExtractable(file))
            file->action = veskLooseFileAction::kExtract;
    for (veskLooseFile* file : files) {
        const veskFileInfo& f = file->file;
        // Still waiting for identification (none ran): fetched again.
        const veskLooseFileAction state =
            file->action == veskLooseFileAction::kVerify ? veskLooseFileAction::kDownload : file->action;
        // An empty file has no data to fetch, patch or extract, so it is settled here whatever its
        // action says. A background download leaves the install folder alone and skips it.
        if (f.decodedSize == 0) {
            if (m_backgroundDownload) continue;
            if (folder == nullptr) return veskInvalidParameter;
            const veskResult r = PlaceEmptyFile(*folder, file->path, m_checkOnly);
            if (r != veskSuccess) return r;
            continue;
        }
        if (m_checkOnly) {
            // In the foreground any action but kNothing means work. In the background extractable
            // data is already in the container, so only data to download counts; a patch is judged
            // in its own case below, once its residency is known.
            if (!m_backgroundDownload && state != veskLooseFileAction::kNothing) return veskNeedsUpdate;
            if (m_backgroundDownload &&
                (state == veskLooseFileAction::kResume || state == veskLooseFileAction::kDownload))
                return veskNeedsUpdate;
        }
        switch (state) {
            case veskLooseFileAction::kNothing:
                // Counted as already complete: nothing to download, and the whole decoded size as
                // present.
                m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, 0, f.decodedSize, 0,
                                          f.decodedSize, false);
                break;
            case veskLooseFileAction::kResume:
                TrackLooseFileAsPartiallyResident(file);
                break;
            case veskLooseFileAction::kExtract:
                TrackLooseFileAsExtractable(file);
                break;
            case veskLooseFileAction::kPatch: {
                // Patches of the binary-diff and block-diff kinds need their data file, if any.
                const bool patchKnown =
                    file->replaceable != 0 && file->patchKind <= veskBuildUpdatePatcher::KindBlockDiff;
                // Without a container no patch data can be resident, so it is planned as a
                // download.
                const bool patchResident = patchKnown && m_instance->container != nullptr &&
                                           m_instance->container->IsFileResident(file->patchFile.encodingKey);
                if (m_checkOnly && m_backgroundDownload && patchKnown && !patchResident) return veskNeedsUpdate;
                TrackLooseFileAsPatchable(file, patchKnown, patchResident);
                break;
            }
            case veskLooseFileAction::kDownload:
                TrackLooseFileAsMissing(file);
                break;
            default:
                break;
        }
    }
    SetCurrentStage(StageBatches);
    return veskSuccess;
}
