// The setup program's walk over a shared folder: which entries to repair, how deep to descend and
// what to skip, with every repair logged.
#pragma once

#include <functional>
#include <string>

namespace Bootstrapper {

using ExcludeFunction = std::function<bool(const char* name)>;

// Checks path and, as depth says (-1: no limit; 0: only below a folder that needed repair), what
// lies below it; force repairs even what looks accessible. exclude (ShouldFileBeExcluded when
// empty) skips files by name. False when a repair failed; a missing path is true.
bool RepairFileOrFolderPermissions(const std::string& path, int depth, bool force, ExcludeFunction exclude = {});

// Files ending in ".DS_Store" or ".log" (any letter case) are left alone.
bool ShouldFileBeExcluded(const char* name);

}  // namespace Bootstrapper
