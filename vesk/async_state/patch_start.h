// Starting the patch operations without their states' headers, for the build update's patch queue.
// Each registers a new operation, writes its id to op, then starts it: the id is in place before
// the operation can complete.
#pragma once

#include <vesk/async_op.h>
#include <vesk/file_info.h>

#include <cstdint>

// Lets a caller launch re-encode, block and bsdiff patch operations while knowing the types below
// by name only, so it compiles without the operations' classes. Each function takes the completion
// callback and its context first, then the target, the patch record, a memory limit with a place
// to report memory, a progress hook and a scheduler. Hooks are plain function pointers, each
// paired with an untyped context that has to match it. The loose variants name their target by
// storage and loose file instead of by file info.
struct veskInstance;
struct veskLooseFile;
struct veskUpdateProgress;
// The records are passed by const reference, so a declaration is enough here; code that fills one
// in needs the full definition.
struct veskFileReEncodePatchRecord;
struct veskFileBlockDiffPatchRecord;
struct veskFileBsDiffPatchRecord;
class veskLooseFileStorage;
class veskTaskScheduler;

using veskReEncodeProgressFunc = void (*)(void* context, uint64_t done, uint64_t total);
using veskBlockPatchProgressFunc = void (*)(void* context, const veskFileInfo& file,
                                            const veskUpdateProgress& progress);
using veskBsDiffProgressFunc = void (*)(void* userData, uint64_t patchDownloaded, uint64_t patchTotal,
                                        uint64_t targetDone, uint64_t targetTotal);
using veskLooseFileDeleteCallback = bool (*)(void* context, veskInstance* instance, const char* path);

// As veskAsyncFileReEncodePatchState::StartReEncodePatch.
void veskAsyncStartReEncodePatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                                 const veskFileInfo& targetInfo, const veskFileReEncodePatchRecord& record,
                                 uint32_t readPriority, veskReEncodeProgressFunc progress, void* progressContext,
                                 uint32_t budget, uint32_t* reserved, veskTaskScheduler* scheduler);

// As veskAsyncFileBlockPatchState::Start, and StartLoose for an install-folder target.
void veskAsyncStartBlockPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                              const veskFileInfo& targetInfo, const veskFileBlockDiffPatchRecord& record,
                              uint32_t budget, uint32_t* reserved, veskBlockPatchProgressFunc progress,
                              void* progressContext, bool noDownload, veskTaskScheduler* scheduler);
// The delete callback and its context come before the budget here, but at the end of the bsdiff
// counterpart's list, so arguments can't be carried over from one call to the other by position.
void veskAsyncStartLooseBlockPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                                   veskLooseFileStorage* storage, veskLooseFile* looseFile,
                                   const veskFileBlockDiffPatchRecord& record,
                                   veskLooseFileDeleteCallback deleteCallback, void* deleteContext, uint32_t budget,
                                   uint32_t* reserved, veskBlockPatchProgressFunc progress, void* progressContext,
                                   bool noDownload, veskTaskScheduler* scheduler);

// As veskAsyncFileBsDiffPatchState::StartPatch, and StartLooseFilePatch for an install-folder target.
void veskAsyncStartBsDiffPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                               void* outputBuffer, const veskFileInfo& targetInfo,
                               const veskFileBsDiffPatchRecord& record, uint32_t priority,
                               veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                               uint32_t* memoryUsed, bool noDownload, veskTaskScheduler* scheduler);
// The callback context, outputBuffer, userData and deleteContext are all void pointers. The
// compiler accepts them in a wrong order, so check each one against the function pointer it
// belongs to.
void veskAsyncStartLooseBsDiffPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                                    veskLooseFileStorage* storage, veskLooseFile* looseFile, void* outputBuffer,
                                    const veskFileBsDiffPatchRecord& record, uint32_t priority,
                                    veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                                    uint32_t* memoryUsed, bool noDownload, veskLooseFileDeleteCallback deleteCallback,
                                    void* deleteContext, veskTaskScheduler* scheduler);
