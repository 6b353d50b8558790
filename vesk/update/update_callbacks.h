// What a build update's per-file work reports to its owner, shared by the patchers, the queues and
// the working set that hands them on.
#pragma once

#include <vesk/result.h>

struct veskFileInfo;
struct veskLooseFile;
struct veskUpdateProgress;

using veskUpdateFileProgressFunc = void (*)(void* context, const veskFileInfo& file,
                                            const veskUpdateProgress& progress);
using veskUpdateFileCompleteFunc = void (*)(void* context, const veskFileInfo& file, veskResult result);
using veskUpdateLooseCompleteFunc = void (*)(void* context, veskLooseFile* file, veskResult result);
