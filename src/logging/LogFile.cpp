/*
 * Opens a run's log file under a name no earlier run holds, removes old log files and closes
 * logging down. InitializeLogging claims the name on disk before the sink opens it, so processes
 * starting together get separate files. PruneLoggingPath works in two passes: the directory walk
 * sorts files into expired ones and recent ones per prefix, then the surplus of each prefix joins
 * the expired and all are deleted. The sink made here belongs to the registry, which deletes it at
 * shutdown.
 */
#include "prl/log/LogFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <locale>
#include <map>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "CrashHandler/CrashHandler.h"
#include "LogInternal.h"
#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Time.h"
#include "prl/log/Log.h"
#include "prl/log/Sink.h"

namespace prl::log {

namespace {

constexpr int k_pathSize = 4096;
constexpr int64_t k_maxAgeMicroseconds = 1'209'600'000'000LL;  // 14 days
// Counts only files within the age limit; expired ones go whatever their number.
constexpr size_t k_keepPerPrefix = 15;
constexpr int k_maxNameTries = 1000;

// "-<n>" before the last dot, as the timestamp itself is placed: a.log -> a-2.log.
std::string WithCounter(const std::string& path, int n) {
    const std::string counter = "-" + std::to_string(n);
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path + counter;
    return path.substr(0, dot) + counter + path.substr(dot);
}

// A run started in the same second as another must not empty that run's file: the name is claimed
// by an exclusive create, and a taken name moves on to the next counter.
std::string ClaimFreeName(const std::string& path) {
    std::string candidate = path;
    for (int n = 2; n < k_maxNameTries; ++n) {
        // Mode "x" makes the open fail if the file exists, so checking and creating are one step.
        // The empty file left behind is the claim, and the sink later opens and truncates it.
        if (FILE* file = std::fopen(candidate.c_str(), "wx")) {
            std::fclose(file);
            return candidate;
        }
        // Anything but a taken name (no folder, no access) is left to the file sink, which then
        // discards the entries.
        if (errno != EEXIST) return candidate;
        candidate = WithCounter(path, n);
    }
    return candidate;
}

struct PruneCandidate {
    int64_t seconds;
    std::string name;
};

// Carries the state of one prune through the walk's user pointer. The directory and prefixes are
// borrowed from the caller and must outlive the walk.
struct PruneScan {
    const std::string* directory;
    const std::vector<std::string>* prefixes;
    int64_t cutoffMicroseconds;
    std::vector<PruneCandidate> doomed;
    std::map<size_t, std::vector<PruneCandidate>> recent;  // by prefix position
};

// Sorts one directory entry into doomed or recent and deletes nothing itself. Names are compared
// without regard to case.
bool PruneVisit(const Ostrel::File::ProcessDirParms& entry) {
    auto& scan = *static_cast<PruneScan*>(entry.userData);
    const std::string name = entry.name;
    if (!boost::algorithm::iends_with(name, ".log")) return true;
    const auto& prefixes = *scan.prefixes;
    const std::locale locale;
    // The first matching prefix takes the file, so it counts in one group only; reaching the end
    // of the list means no match, as with an empty list.
    size_t match = 0;
    while (match < prefixes.size() && !boost::algorithm::istarts_with(name, prefixes[match], locale)) ++match;
    if (match == prefixes.size()) return true;

    char path[k_pathSize];
    Ostrel::String::JoinPath(path, k_pathSize, scan.directory->c_str(), name.c_str());
    Ostrel::File::FileInfo info;
    // A file whose details cannot be read is left in place, since its age is unknown.
    if (!Ostrel::File::GetFileInfo(path, &info)) return true;
    const int64_t seconds = Ostrel::Time::ToUnixTime64(info.modifyTime);
    // The comparison is strict: a file exactly at the cut-off still counts as recent.
    if (seconds * 1'000'000 < scan.cutoffMicroseconds)
        scan.doomed.push_back({seconds, name});
    else
        scan.recent[match].push_back({seconds, name});
    return true;
}

}  // namespace

void InitializeLogging(const std::string& directory, const std::string& fileName) {
    // Must come before the first statement of the run, as Logger::Begin chooses where its flags
    // come from by this state.
    Startup();
    char joined[k_pathSize];
    Ostrel::String::JoinPath(joined, k_pathSize, directory.c_str(), fileName.c_str());
    const std::string path = ClaimFreeName(FileSink::GenerateNameWithTimestamp(joined));
    auto* sink = new FileSink(path, false);
    // Attaches the claimed path, which may carry a counter, rather than the requested name.
    Exception::CrashHandler::Get()->AddAttachment(path);
    RegisterSink(sink);
}

void PruneLoggingPath(const std::string& directory, const std::vector<std::string>& prefixes) {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    PruneScan scan{&directory, &prefixes, now - k_maxAgeMicroseconds, {}, {}};
    // A walk that stops early keeps what it gathered.
    Ostrel::File::ProcessDirFast(directory.c_str(), &scan, &PruneVisit, false);

    for (auto& [prefix, group] : scan.recent) {
        // Also keeps the iterator arithmetic below within the group.
        if (group.size() <= k_keepPerPrefix) continue;
        // Oldest first, with equal times ordered by name, so the choice does not depend on the
        // order in which the directory lists its files.
        std::sort(group.begin(), group.end(), [](const PruneCandidate& a, const PruneCandidate& b) {
            return a.seconds != b.seconds ? a.seconds < b.seconds : a.name < b.name;
        });
        // With 21 recent files the first 6 move to doomed and the 15 newest stay.
        scan.doomed.insert(scan.doomed.end(), std::make_move_iterator(group.begin()),
                           std::make_move_iterator(group.end() - k_keepPerPrefix));
    }

    // Deletion waits until the walk is over, so the directory does not change under it. The result
    // of a delete is not checked, and one failure does not stop the rest.
    for (const PruneCandidate& file : scan.doomed) {
        PRL_LOG(g_defaultSource, Level::Debug) << "Removing old/extra log file: " << file.name;
        char path[k_pathSize];
        Ostrel::String::JoinPath(path, k_pathSize, directory.c_str(), file.name.c_str());
        Ostrel::File::Delete(path);
    }
}

// Can be called twice: the second Shutdown returns at once and freeing an absent block does
// nothing. Other threads' blocks are freed when those threads end.
void ShutdownLogging() {
    Shutdown();
    internal::FreeThreadValues();
}

}  // namespace prl::log
