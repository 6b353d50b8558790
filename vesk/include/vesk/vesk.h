// The public calls of the content-transfer library. Everything takes the instance (or an object
// made from one) first; a null instance, or one whose initialisation has not succeeded, is logged
// on channel "vesk" and answered with a neutral value (0, null, false or veskInvalidParameter).
#pragma once

#include <vesk/async_op.h>
#include <vesk/build_size_params.h>
#include <vesk/build_update_params.h>
#include <vesk/config.h>
#include <vesk/file_handle.h>
#include <vesk/file_info.h>
#include <vesk/file_manifest.h>
#include <vesk/file_metadata.h>
#include <vesk/instance_params.h>
#include <vesk/key.h>
#include <vesk/read_flags.h>
#include <vesk/result.h>

#include <cstdint>

struct aioPipelineGPUBuffer;
struct aioPipelineGPUTextureRegion;
struct aioPipelineGPUTextureSubresource;
struct veskReadBatch;

// The metadata query bits (veskFileMetaDataField): vesk/file_metadata.h.


// Progress of a make-resident operation: two byte counts; answering false asks it to stop.
using veskFileMakeResidentProgressCallback = bool (*)(void* context, veskInstance* instance, uint64_t done,
                                                      uint64_t total);

// ---- Instance ----------------------------------------------------------------------------------

// Creates the instance and runs its initialisation to the end. On failure the partial instance is
// destroyed and null returned; the result goes to *result when given.
veskInstance* veskInstanceCreate(const veskInstanceParams& params, veskResult* result);
// Stores the new instance in *instance at once and returns the initialisation operation; its
// failures are that operation's result. The caller destroys the instance whatever the result.
veskAsyncOp veskInstanceCreateAsync(veskInstance** instance, const veskInstanceParams& params,
                                    veskAsyncCallback callback, void* context);
// veskInstanceDestroy, veskInstanceInitializeAio: vesk/instance_params.h.
// veskAsyncOpGetResult, veskAsyncOpIsComplete, veskAsyncOpCancel: vesk/async_op.h.

// ---- Build -------------------------------------------------------------------------------------

veskAsyncOp veskBuildUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                 veskAsyncCallback callback, void* context);
// Resolves with veskNeedsUpdate when the build needs work, veskSuccess when it does not.
veskAsyncOp veskBuildNeedsUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                      veskAsyncCallback callback, void* context);
veskAsyncOp veskBuildGetSizeAsync(veskInstance* instance, const veskBuildSizeParams& params,
                                  veskAsyncCallback callback, void* context);
// Reads (or downloads) the build configuration named by key into *config. 0 with a static container.
veskAsyncOp veskBuildConfigReadAsync(veskInstance* instance, const veskKey& key, veskBuildConfig* config,
                                     veskAsyncCallback callback, void* context, uint32_t readFlags);
const veskBuildConfig* veskBuildConfigGet(veskInstance* instance);
// Pointers to at most capacity metadata strings of the build configuration; returns how many there are.
uint32_t veskBuildGetMetaData(veskInstance* instance, const char** strings, uint32_t capacity);
// 0 with the root key, 6 when the build has none.
veskResult veskBuildGetRootManifestKey(veskInstance* instance, veskKey& key);

// ---- Reads -------------------------------------------------------------------------------------
// Flag 0x20 tries the read at once on the caller's thread first. The callback runs once, on the
// thread that resolves the read (possibly the caller's, inside the call).

veskAsyncOp veskFileReadAsync(veskInstance* instance, const char* path, void* buffer, uint32_t size,
                              veskAsyncCallback callback, void* context, veskReadPriority priority,
                              uint32_t readFlags);
veskAsyncOp veskFileReadWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                     void* buffer, uint32_t size, veskAsyncCallback callback, void* context,
                                     veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskFileSpanReadAsync(veskInstance* instance, const char* path, void* buffer, uint64_t offset,
                                  uint32_t size, veskAsyncCallback callback, void* context,
                                  veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskFileSpanReadWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                         void* buffer, uint64_t offset, uint32_t size, veskAsyncCallback callback,
                                         void* context, veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskFileHandleSpanReadAsync(veskFileHandle* handle, void* buffer, uint64_t offset, uint32_t size,
                                        veskAsyncCallback callback, void* context, veskReadPriority priority,
                                        uint32_t readFlags);
// 0 when op is a file read whose priority changed, else 3.
veskResult veskFileReadSetPriority(veskInstance* instance, veskAsyncOp op, veskReadPriority priority);

// ---- Read batches ------------------------------------------------------------------------------
// Reads added to a batch are prepared only; Submit starts them together and frees the batch,
// Destroy cancels them, waits for each and frees the batch.

veskReadBatch* veskReadBatchCreate(veskInstance* instance);
veskAsyncOp veskReadBatchFileReadAsync(veskReadBatch* batch, const char* path, void* buffer, uint32_t size,
                                       veskAsyncCallback callback, void* context, veskReadPriority priority,
                                       uint32_t readFlags);
veskAsyncOp veskReadBatchFileReadWithKeyAsync(veskReadBatch* batch, const veskKey& contentKey, uint8_t keySize,
                                              void* buffer, uint32_t size, veskAsyncCallback callback,
                                              void* context, veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskReadBatchFileSpanReadAsync(veskReadBatch* batch, const char* path, void* buffer, uint64_t offset,
                                           uint32_t size, veskAsyncCallback callback, void* context,
                                           veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskReadBatchFileSpanReadWithKeyAsync(veskReadBatch* batch, const veskKey& contentKey,
                                                  uint8_t keySize, void* buffer, uint64_t offset, uint32_t size,
                                                  veskAsyncCallback callback, void* context,
                                                  veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskReadBatchFileReadGpuBufferAsync(veskReadBatch* batch, const char* path,
                                                const aioPipelineGPUBuffer* target, veskAsyncCallback callback,
                                                void* context, veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskReadBatchFileReadGpuTextureRegionAsync(veskReadBatch* batch, const char* path,
                                                       const aioPipelineGPUTextureRegion* target,
                                                       veskAsyncCallback callback, void* context,
                                                       veskReadPriority priority, uint32_t readFlags);
veskAsyncOp veskReadBatchFileReadGpuTextureSubresourceAsync(veskReadBatch* batch, const char* path,
                                                            const aioPipelineGPUTextureSubresource* target,
                                                            veskAsyncCallback callback, void* context,
                                                            veskReadPriority priority, uint32_t readFlags);
void veskReadBatchSubmit(veskReadBatch* batch);
void veskReadBatchDestroy(veskReadBatch* batch);
// False on this platform.
bool veskFileIsGPUBatchSupported(veskInstance* instance, const veskFileMetaData& file);

// ---- File metadata and patch records -----------------------------------------------------------

veskResult veskFileGetMetaDatas(veskInstance* instance, const char* const* paths, uint32_t count,
                                veskFileMetaData* out, uint32_t fields);
veskResult veskFileGetMetaDataWithKeys(veskInstance* instance, const veskKey* contentKeys, uint32_t count,
                                       uint8_t keySize, veskFileMetaData* out, uint32_t fields);
// Not found: flags 0 and veskSuccess.
veskResult veskFileGetMetaData(veskInstance* instance, const char* path, veskFileMetaData& out, uint32_t fields);
veskResult veskFileGetMetaDataWithKey(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                      veskFileMetaData& out, uint32_t fields);
// Records written (0 on any failure); the look-up result goes to *result when given.
uint32_t veskFileGetPatchRecords(veskInstance* instance, veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                 const char* path, veskResult* result);
uint32_t veskFileGetPatchRecordsWithKey(veskInstance* instance, veskFileBsDiffPatchRecord* records,
                                        uint32_t capacity, const veskKey& contentKey, uint8_t keySize,
                                        veskResult* result);

// ---- Residency and make-resident ---------------------------------------------------------------

void veskChunkMarkResident(veskInstance* instance, uint64_t chunk);
bool veskChunkIsResident(veskInstance* instance, uint64_t chunk);
// The look-up's failure, else 0 when the container holds the whole file and 7 when not.
veskResult veskFileIsResident(veskInstance* instance, const char* path);
veskResult veskFileIsResidentWithKey(veskInstance* instance, const veskKey& contentKey, uint8_t keySize);
// Residency of a decoded span; no callback: poll and collect the operation.
veskAsyncOp veskFileSpanIsResidentAsync(veskInstance* instance, const char* path, uint64_t offset, uint32_t size);
veskAsyncOp veskFileSpanIsResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                               uint64_t offset, uint32_t size);
veskAsyncOp veskFileMakeResidentAsync(veskInstance* instance, const char* path,
                                      veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                      void* context);
veskAsyncOp veskFileMakeResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                             veskFileMakeResidentProgressCallback progress,
                                             veskAsyncCallback callback, void* context);
veskAsyncOp veskFileHandleMakeResidentAsync(veskFileHandle* handle, veskFileMakeResidentProgressCallback progress,
                                            veskAsyncCallback callback, void* context);
veskAsyncOp veskFileSpanMakeResidentAsync(veskInstance* instance, const char* path, uint64_t offset, uint32_t size,
                                          veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                          void* context);
veskAsyncOp veskFileSpanMakeResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                                 uint64_t offset, uint32_t size,
                                                 veskFileMakeResidentProgressCallback progress,
                                                 veskAsyncCallback callback, void* context);
veskAsyncOp veskFileHandleSpanMakeResidentAsync(veskFileHandle* handle, uint64_t offset, uint32_t size,
                                                veskFileMakeResidentProgressCallback progress,
                                                veskAsyncCallback callback, void* context);

// ---- File manifests and maintenance ------------------------------------------------------------

veskResult veskFileManifestLoad(veskInstance* instance, const char* path);
veskResult veskFileManifestUnload(veskInstance* instance, const char* path);
void veskFileManifestUnloadAll(veskInstance* instance);
// Null (and 6) without a loaded root file manifest.
veskFileManifestScanner* veskFileManifestScanStart(veskInstance* instance, const char* path, uint32_t scanFlags,
                                                   veskResult* result);
bool veskFileManifestScanNext(veskFileManifestScanner* scanner, veskFileManifestScanEntry& entry);
void veskFileManifestScanEnd(veskFileManifestScanner* scanner);
// For an initialised instance, in kilobytes (1000 bytes) per second.
void veskDownloaderSetThroughputLimit(veskInstance* instance, uint32_t kiloBytesPerSecond);
veskResult veskOptimizeContainerMetadata(veskInstance* instance);

// ---- Storage -----------------------------------------------------------------------------------

// False where a dynamic container cannot live (a network folder); needs no instance.
bool veskContainerCanCreateAt(const char* directory);
