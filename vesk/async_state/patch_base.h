// The base file of an in-place loose patch, once the patch has replaced it or has failed.
#pragma once

#include "common/log.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_storage.h"

// Drops the base's storage record. A failure only warns: the patch's result stands.
inline void veskPatchForgetBase(veskLooseFileStorage* storage, const veskLooseFile* file) {
    const veskResult removed = storage->RemoveFile(file->baseStorageKey);
    if (removed != veskSuccess)
        VESK_LOG_WARNING("Failed to remove base file from storage. Error(%u) : %s", unsigned{removed},
                         veskResultToString(removed));
}

// Deletes the base from the install folder and drops its storage record.
inline void veskPatchRemoveBase(veskInstance* instance, veskLooseFileStorage* storage,
                                const veskLooseFile* file, veskLooseFileDeleteCallback deleteCallback,
                                void* deleteContext) {
    const veskInstallFolder* folder = storage->GetInstallFolder();
    if (folder != nullptr &&
        veskLooseFileRemove(*folder, file->path, instance, deleteCallback, deleteContext) != veskSuccess)
        VESK_LOG_ERROR("Failed to remove base file at path %s.", file->path);
    veskPatchForgetBase(storage, file);
}
