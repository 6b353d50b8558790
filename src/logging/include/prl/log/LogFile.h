// The run's log file: started in a folder, older files pruned, closed at the end of the run.
#pragma once

#include <string>
#include <vector>

namespace prl::log {

// Starts logging into a new file in the directory, named after fileName with the run's UTC time.
// The directory is not created; without it entries are discarded.
void InitializeLogging(const std::string& directory, const std::string& fileName);
// Deletes ".log" files of the prefixes that are older than 14 days or beyond the 15 newest.
void PruneLoggingPath(const std::string& directory, const std::vector<std::string>& prefixes);
// Stops and deletes every sink, closing the file, and frees the calling thread's log buffers.
void ShutdownLogging();

}  // namespace prl::log
