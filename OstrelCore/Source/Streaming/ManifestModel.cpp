// The process-wide manifest object: its stores, loading and linking, paths of files, server choice
// by time of day, the read-only queries, and the download of partial manifests.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Ostrel/File.h"
#include "Ostrel/Manifest.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/PathString.h"
#include "Ostrel/StreamingStatistics.h"
#include "Ostrel/Time.h"
#include "StreamingInternal.h"

namespace Ostrel {

namespace Streaming {

// A bound of zero or less yields 0, so the modulo is never taken by zero. For n = 150 the result
// lies between 0 and 149. The sequence is the one seeded by std::srand in the ManifestInfo
// constructor.
int ManifestRandomNumberGenerator::RandomGenerator(int n) {
    return n > 0 ? std::rand() % n : 0;
}

namespace {

void Push(const char* text, int32_t code = 0, int32_t category = 20) {
    Ostrel::Storage::PushError(code, text, category);
}

// Case-insensitive test that url begins with location. The length compared is that of location, so
// an empty location matches any url.
bool PrefixOf(const std::string& location, const char* url) {
    return strncasecmp(location.c_str(), url, location.size()) == 0;
}

// A character that is not a hex digit counts as 0 and gives the caller no sign of it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

ManifestInfo::ManifestInfo() : m_serverList(new Ostrel::URL::ServerList), m_random(new ManifestRandomNumberGenerator) {
    // The object holds this one reference for its whole life and gives it back in the destructor;
    // Clear empties the list but keeps it.
    m_serverList->AddRef();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_downloadBuffer = std::make_shared<Ostrel::URL::StringBuffer>();
    // The callback is built around m_downloadBuffer, so received text is picked up from that
    // buffer. Both are reused from one partial manifest to the next, which is why ReadIndirectFile
    // resets the callback before a download.
    m_httpCallback = Ostrel::URL::HttpCallback::CreateHttpCallback("GET", nullptr, nullptr, m_downloadBuffer, 60000);
}

ManifestInfo::~ManifestInfo() {
    delete m_random;
    m_serverList->Release();
}

// Creates the object on first use. After Shutdown the next call makes a new, empty one, so a
// pointer from an earlier call must not be kept across Shutdown without a reference of its own.
ManifestInfo* ManifestInfo::Get() {
    if (!s_ManifestInfo.Get()) {
        auto* made = new ManifestInfo;
        made->AddRef();
        s_ManifestInfo.Reset(made);
    }
    return static_cast<ManifestInfo*>(s_ManifestInfo.Get());
}

// cachePath has two roles: after a good load of manifestPath the result is written there, and
// after a failed one it is the source to load instead. A null manifestPath loads nothing and
// returns true. A failed cache write does not change the result. The extra reference keeps the
// object alive during the load even if the global pointer is reset meanwhile.
bool ManifestInfo::Initialize(const char* manifestPath, const char* localRoot, const char* cachePath) {
    ManifestInfo* manifest = Get();
    manifest->AddRef();
    bool ok = true;
    if (manifestPath) {
        if (manifest->Initialize(manifestPath, localRoot, false)) {
            if (cachePath) manifest->WriteManifestFile(cachePath);
        } else {
            manifest->Clear();
            ok = cachePath ? manifest->Initialize(cachePath, localRoot, true) : false;
        }
    }
    manifest->Release();
    return ok;
}

void ManifestInfo::Shutdown() {
    s_ManifestInfo.Reset(nullptr);
}

// The steps build on each other: read, link the items, then start the storage tracker. A failure
// at any of them clears the stores, so no half-linked manifest stays behind. That also wipes
// m_localRoot, so a second attempt has to pass localRoot again.
bool ManifestInfo::Initialize(const char* path, const char* localRoot, bool isCachedCopy) {
    if (!path) return true;
    if (localRoot) m_localRoot = localRoot;
    if (!ReadManifestFile(path) || !FinalizeManifestItems()) {
        Clear();
        return false;
    }
    if (!m_storageTracker.Initialize()) {
        Clear();
        return false;
    }
    if (isCachedCopy) m_cachedVersion = true;
    return true;
}

// Pointers handed out by GetFileItem or GetTransportItem are dead after this.
// FileItem::m_transport points into m_transports, so files and transports have to be emptied
// together.
void ManifestInfo::Clear() {
    m_servers.clear();
    m_timeslots.clear();
    m_serverPaths.clear();
    m_parameters.clear();
    m_transports.clear();
    m_files.clear();
    m_httpCallback->Reset();
    m_version = 0;
    m_md5List.clear();
    m_md5ListText.clear();
    m_serverList->Clear();
    m_localRoot.clear();
}

void ManifestInfo::CreateServerListFromItems() {
    for (const auto& [id, server] : m_servers) m_serverList->Add(server.m_location);
}

// Turns the ids found in the manifest into direct links: a path id becomes the path text, a
// transport id a pointer, and timeslot ids become schedule entries. It must run once per load,
// because m_path is replaced in place and a second pass would look up the resolved path as an id.
// A missing reference does not stop the loops; it makes the result false.
bool ManifestInfo::FinalizeManifestItems() {
    bool ok = true;
    CreateServerListFromItems();
    for (auto& [inode, file] : m_files) {
        // Files of size 0 stay unlinked, so an unknown id on one of them does not fail the load.
        // The listings leave them out as well.
        if (file.m_size == 0) continue;
        if (!file.m_path.empty()) {
            auto it = m_serverPaths.find(file.m_path);
            if (it != m_serverPaths.end()) file.m_path = it->second.m_path;
            else ok = false;
        }
        if (!file.m_transportId.empty()) {
            auto it = m_transports.find(file.m_transportId);
            if (it != m_transports.end()) {
                file.m_transport = &it->second;
            } else {
                file.m_transport = nullptr;
                // Up to version 1 a file may name an unknown transport and is then left without
                // one; from version 2 on that fails the load.
                if (m_version > 1) ok = false;
            }
        }
    }
    for (auto& [id, server] : m_servers) {
        for (const std::string& slotId : server.m_timeslotIds) {
            auto it = m_timeslots.find(slotId);
            if (it != m_timeslots.end()) server.InsertTimeslot(it->second);
            else ok = false;
        }
    }
    if (ok) m_inodeTracker.SetFrozen(true);
    return ok;
}

// An absolute name is used as it stands, without the GetLocalPath conversion. Other names are
// joined to m_localRoot first, in a buffer of 1025 bytes.
void ManifestInfo::CreateLocalPath(const char* name, std::string& out) const {
    if (!name) name = "";
    if (Ostrel::File::IsAbsolutePath(name)) {
        out = name;
        return;
    }
    char joined[1025];
    Ostrel::String::JoinPath(joined, sizeof joined, m_localRoot.c_str(), name);
    System_File::CoreString local = System_File::GetLocalPath(System_File::CoreString(joined));
    out.assign(local.c_str(), local.size());
}

// A disabled file is reported like a missing one, so GetRemotePath, DeactivateServer and
// GetServerItemMaxRetry treat it as absent. The pointer refers to the stored item and is valid
// until RemoveFileItem or Clear.
Manifests::FileItem* ManifestInfo::GetFileItem(int32_t inode) {
    auto it = m_files.find(inode);
    return it != m_files.end() && it->second.m_enabled ? &it->second : nullptr;
}

Manifests::FileItem* ManifestInfo::GetFileItem(const char* name) {
    return GetFileItem(m_inodeTracker.GetInode(name));
}

Manifests::FileItem* ManifestInfo::GetDisabledFileItem(int32_t inode) {
    auto it = m_files.find(inode);
    return it != m_files.end() && !it->second.m_enabled ? &it->second : nullptr;
}

Manifests::FileItem* ManifestInfo::GetDisabledFileItem(const char* name) {
    return GetDisabledFileItem(m_inodeTracker.GetInode(name));
}

// Scans the files and ignores case. The first match settles the result: if that file is disabled,
// nullptr comes back even when a later file carries the same identifier.
Manifests::FileItem* ManifestInfo::GetFileItemById(const char* identifier) {
    if (!identifier) return nullptr;
    for (auto& [inode, file] : m_files) {
        if (strcasecmp(file.m_identifier.c_str(), identifier) == 0) return file.m_enabled ? &file : nullptr;
    }
    return nullptr;
}

// Looks in m_files directly, since GetFileItem hides disabled files and they could then not be
// enabled again.
void ManifestInfo::EnableFileItem(int32_t inode, bool enabled) {
    auto it = m_files.find(inode);
    if (it != m_files.end()) it->second.m_enabled = enabled;
}

void ManifestInfo::RemoveFileItem(int32_t inode) {
    m_files.erase(inode);
}

void ManifestInfo::RemoveFileItem(const char* name) {
    RemoveFileItem(m_inodeTracker.GetInode(name));
}

void ManifestInfo::SetFileItem(const char* name, const Manifests::FileItem& item) {
    // The tracker is unfrozen just long enough to give a new name its inode, and its mutex is held
    // throughout so that other users of the mutex do not meet it unfrozen. It ends up frozen
    // whatever its state was before. A negative inode stores nothing.
    std::lock_guard<std::recursive_mutex> hold(m_inodeTracker.Mutex());
    m_inodeTracker.SetFrozen(false);
    std::string local;
    CreateLocalPath(name, local);
    const int32_t inode = m_inodeTracker.GetInode(name, local.c_str());
    if (inode >= 0) {
        Manifests::FileItem& stored = m_files[inode];
        stored = item;
        if (m_transports.count(item.m_identifier)) stored.m_transportId = item.m_identifier;
        if (m_serverPaths.count(item.m_identifier)) stored.m_path = item.m_identifier;
    }
    m_inodeTracker.SetFrozen(true);
}

void ManifestInfo::UpdateFilePath(const char* name, const char* path) {
    if (Manifests::FileItem* f = GetFileItem(name)) f->m_path = path ? path : "";
}

void ManifestInfo::UpdateFileTransport(const char* name, const char* transportId) {
    if (Manifests::FileItem* f = GetFileItem(name)) f->m_transportId = transportId ? transportId : "";
}

void ManifestInfo::FilterFileList(const std::vector<std::string>& tags) {
    for (auto& [inode, file] : m_files) file.FilterOnTags(tags);
}

// Does not look at m_enabled, unlike GetFileItem, so a disabled file still yields its transport.
// nullptr means either an unknown inode or a file with no linked transport.
Manifests::TransportItem* ManifestInfo::GetTransportItem(int32_t inode) {
    auto it = m_files.find(inode);
    return it == m_files.end() ? nullptr : it->second.m_transport;
}

Manifests::TransportItem* ManifestInfo::GetTransportItemById(const char* identifier) {
    auto it = m_transports.find(identifier ? identifier : "");
    return it == m_transports.end() ? nullptr : &it->second;
}

void ManifestInfo::SetTransportInfo(const char* identifier, const Manifests::TransportItem& item) {
    const std::string id = identifier ? identifier : "";
    // An existing entry is changed in place, so files whose m_transport points to it see the new
    // sizes at once.
    Manifests::TransportItem& stored = m_transports[id];
    stored.m_identifier = id;
    stored.m_md5Size = item.m_md5Size;
    stored.m_splitSize = item.m_splitSize;
}

void ManifestInfo::SetServerItem(const char* identifier, const Manifests::ServerItem& item) {
    const std::string id = identifier ? identifier : "";
    m_servers[id] = item;
    // The built-in download picks from m_serverList rather than m_servers, so the location has to
    // be added there too.
    m_serverList->Add(item.m_location);
}

void ManifestInfo::SetServerPathItem(const char* identifier, const char* path) {
    const std::string id = identifier ? identifier : "";
    Manifests::ServerPathItem& stored = m_serverPaths[id];
    stored.m_identifier = id;
    stored.m_path = path ? path : "";
}

// An unknown name and a parameter with an empty value both give an empty string.
std::string ManifestInfo::GetParameter(const char* name) {
    auto it = m_parameters.find(name ? name : "");
    return it == m_parameters.end() ? std::string() : it->second.m_value;
}

void ManifestInfo::SetParameter(const char* name, const char* value) {
    const std::string id = name ? name : "";
    Manifests::ParameterItem& stored = m_parameters[id];
    stored.m_identifier = id;
    stored.m_value = value ? value : "";
}

void ManifestInfo::SetParameter(const char* name, int value) {
    // The longest int text, -2147483648, takes 11 characters and a terminator, so 16 bytes
    // suffice.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    SetParameter(name, text);
}

// With no usable server the location is empty and the file's own remote path comes back alone. A
// new draw is made per call, so two calls for one inode may name different servers and each raises
// a use count.
std::string ManifestInfo::GetRemotePath(int32_t inode) {
    Manifests::FileItem* file = GetFileItem(inode);
    if (!file) return {};
    return GetRandomServerLocation(file->m_validServers) + file->GetRemotePath();
}

// Server choice.

void Manifests::ServerItem::InsertTimeslot(const TimeslotItem& t) {
    const int32_t u = t.m_usage;
    // Equal start and end mean the whole day and replace what was scheduled before. A start later
    // than the end runs over midnight and is split: 22:00 to 06:00 becomes 00:00 to 06:00 and
    // 22:00 to midnight, the latter passed with an end of 0.
    if (t.m_start == t.m_end) {
        m_schedule.clear();
        InsertUsageSlot({0, u}, 0);
    } else if (t.m_start < t.m_end) {
        InsertUsageSlot({t.m_start, u}, t.m_end);
    } else {
        InsertUsageSlot({0, u}, t.m_end);
        InsertUsageSlot({t.m_start, u}, 0);
    }
}

// The schedule is a step function: a slot holds from its time until the time of the next one.
// GetUsage relies on ascending times.
void Manifests::ServerItem::InsertUsageSlot(const UsageSlot& s, int64_t end) {
    auto p = m_schedule.begin();
    while (p != m_schedule.end() && p->time < s.time) ++p;
    // Nothing is scheduled at or after the new start. On an empty schedule, 08:00 to 12:00 with
    // usage 40 gives {8h, 40} and {12h, 100}, so usage goes to 100 at noon. An end of 0 is
    // midnight and needs no closing slot.
    if (p == m_schedule.end()) {
        m_schedule.push_back(s);
        if (end != 0) m_schedule.push_back({end, 100});
        return;
    }
    // p must still name the old slot after the insertion, because it is changed next; the
    // container therefore has to keep iterators valid, as a linked list does.
    m_schedule.insert(p, s);
    p->time = end;  // p is the end slot now
    auto next = std::next(p);
    // Slots the new one covers are dropped, and the last of them hands its usage to the closing
    // slot. With {0, 50} and {6h, 100}, inserting usage 30 from 0 to 8h first gives {0, 30}, {8h,
    // 50}, {6h, 100}, then {0, 30}, {8h, 100}.
    while (next != m_schedule.end() && next->time <= p->time) {
        p->usage = next->usage;
        next = m_schedule.erase(next);
    }
}

// The usage of the last slot that has started. With {8h, 40} and {12h, 100}: 0 at 07:00, 40 at
// 09:00, 100 at 13:00. An inactive server gives 0, which keeps it out of GetRandomServerLocation.
int32_t Manifests::ServerItem::GetUsage(int64_t time) const {
    if (m_schedule.empty() || !m_active || time < m_schedule.front().time) return 0;
    int32_t usage = 0;
    for (const UsageSlot& slot : m_schedule) {
        if (slot.time > time) break;
        usage = slot.usage;
    }
    return usage;
}

// The stamp counts nanoseconds from 2000-01-01 00:00 UTC, whose Unix time is 946,684,800. The
// result is the UTC time of day in nanoseconds, cut to the full minute.
int64_t ManifestInfo::TimeOfDay(int64_t stamp) {
    int64_t seconds = stamp / 1'000'000'000LL;
    // Division rounds toward zero, so stamps before the epoch need one second less: -1 ns must
    // fall in second -1, which is 23:59 of the day before, and not in second 0.
    if (stamp % 1'000'000'000LL < 0) --seconds;
    const time_t unix = static_cast<time_t>(seconds + 946'684'800LL);
    tm broken{};
    gmtime_r(&unix, &broken);
    return (static_cast<int64_t>(broken.tm_hour) * 3600 + broken.tm_min * 60) * 1'000'000'000LL;
}

// Draws a server with a chance proportional to its usage at the current time of day. An empty list
// of valid ids admits the whole server map; ids that are not in the map are skipped. The result is
// empty when no server has a positive weight.
std::string ManifestInfo::GetRandomServerLocation(const std::vector<std::string>& valid) {
    const int64_t now = TimeOfDay(Ostrel::Time::GetTimestamp());
    std::vector<Manifests::ServerItem*> look;
    if (valid.empty()) {
        for (auto& [id, server] : m_servers) look.push_back(&server);
    } else {
        for (const std::string& id : valid) {
            auto it = m_servers.find(id);
            if (it != m_servers.end()) look.push_back(&it->second);
        }
    }
    Manifests::ServerItem* candidates[5];
    int32_t sums[5];
    int count = 0;
    int32_t total = 0;
    for (Manifests::ServerItem* server : look) {
        // Collecting stops at five servers with a positive weight, the size of the two arrays.
        // Later servers in look get no chance in this draw.
        if (count == 5) break;
        const int32_t weight = server->GetUsage(now);
        if (weight <= 0) continue;
        total += weight;
        candidates[count] = server;
        sums[count] = total;
        ++count;
    }
    if (total <= 0) return {};
    const int r = m_random->RandomGenerator(total);
    for (int i = 0; i < count; ++i) {
        // sums holds running totals, so the first one above r wins. Weights 100 and 50 give sums
        // 100 and 150: r from 0 to 99 takes the first server, 100 to 149 the second.
        if (sums[i] > r) {
            ++candidates[i]->m_useCount;
            return candidates[i]->m_location;
        }
    }
    return {};
}

// Switches off the servers whose location is a prefix of url, provided they allow it through
// m_mayDeactivate. GetUsage then reports 0 for them. An unknown or disabled file changes nothing.
void ManifestInfo::DeactivateServer(const char* url, int32_t inode) {
    if (!GetFileItem(inode) || !url) return;
    for (auto& [id, server] : m_servers) {
        if (PrefixOf(server.m_location, url) && server.m_mayDeactivate > 0) server.m_active = false;
    }
}

// The first server whose location is a prefix of url decides; 10 is the answer when none matches
// or the file, url or server map gives nothing to go by.
int32_t ManifestInfo::GetServerItemMaxRetry(const char* url, int32_t inode) {
    if (!GetFileItem(inode) || m_servers.empty() || !url) return 10;
    for (const auto& [id, server] : m_servers) {
        if (PrefixOf(server.m_location, url)) return server.m_retryLimit;
    }
    return 10;
}

// Gives the download speed, then id, use count and active flag of the servers used so far. Speed
// 1200 and one active server "eu" used three times give "b,1200,eu,3,1".
std::string ManifestInfo::GetBandwidthDataString() {
    char piece[1024];
    std::snprintf(piece, sizeof piece, "b,%d", static_cast<int>(StreamingX::Statistics::ms_stats.GetDownloadSpeed()));
    std::string text = piece;
    for (const auto& [id, server] : m_servers) {
        if (server.m_useCount <= 0) continue;
        std::snprintf(piece, sizeof piece, ",%s,%d,%d", id.c_str(), server.m_useCount, server.m_active ? 1 : 0);
        text += piece;
    }
    return text;
}

// Queries.

bool ManifestInfo::IterateAll(FileManifest::IterateFunction function, void* userData) {
    for (auto& [inode, file] : m_files) {
        if (!file.m_enabled || file.m_size == 0) continue;
        // The remote path is stored back into the item so that the pointer put in the record
        // refers to a string that outlives this statement. It carries no server location. A
        // callback that returns false ends the walk and makes the result false.
        file.m_remotePath = file.GetRemotePath();
        const FileManifest::FileItem record{file.m_localPath.c_str(), file.m_remotePath.c_str(), file.m_flags,
                                            file.m_size, file.m_fileVersion};
        if (function && !function(userData, record)) return false;
    }
    return true;
}

std::vector<FileManifest::FileItem> ManifestInfo::GetFileListInfo() {
    std::vector<FileManifest::FileItem> records;
    // A lambda without captures converts to the plain function pointer IterateAll wants, so the
    // vector travels through userData.
    IterateAll(
        [](void* user, const FileManifest::FileItem& record) {
            static_cast<std::vector<FileManifest::FileItem>*>(user)->push_back(record);
            return true;
        },
        &records);
    return records;
}

std::vector<std::string> ManifestInfo::GetFileListWithPath() {
    std::vector<std::string> paths;
    for (const auto& [inode, file] : m_files) {
        if (file.m_enabled && file.m_size > 0) paths.push_back(file.m_localPath);
    }
    return paths;
}

namespace {

// The directory argument of the listings: absolute, '/' separators, one trailing separator.
std::string PrepareDirectory(const char* directory) {
    char absolute[1024];
    // A null directory or a failed conversion continues as an empty path, which the steps below
    // turn into "/".
    if (!directory || !Ostrel::File::MakeAbsolutePath(directory, absolute, sizeof absolute, false)) absolute[0] = '\0';
    size_t length = std::strlen(absolute);
    const char* firstSep = std::strpbrk(absolute, "/\\");
    const char sep = firstSep ? *firstSep : '/';
    const char other = sep == '/' ? '\\' : '/';
    // A trailing separator of the other kind is replaced rather than doubled: "/a/b\" drops the
    // backslash and gets "/". The cap of 1022 leaves room for the separator and the terminator in
    // 1024 bytes.
    if (length == 0 || absolute[length - 1] != sep) {
        if (length > 0 && absolute[length - 1] == other) --length;
        if (length > 1022) length = 1022;
        absolute[length++] = sep;
        absolute[length] = '\0';
    }
    std::string out(absolute, length > 1023 ? 1023 : length);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

}  // namespace

// Lists the files that lie directly in the directory, by bare name. The directory part of a path
// keeps its trailing separator so that it can be compared whole, ignoring case, with the prepared
// one; files in subdirectories do not match.
std::vector<std::string> ManifestInfo::GetFileList(const char* directory) {
    const std::string dir = PrepareDirectory(directory);
    std::vector<std::string> names;
    for (const auto& [inode, file] : m_files) {
        if (!file.m_enabled || file.m_size <= 0) continue;
        const size_t cut = file.m_localPath.find_last_of("/\\");
        const std::string part = cut == std::string::npos ? std::string() : file.m_localPath.substr(0, cut + 1);
        const std::string name = cut == std::string::npos ? file.m_localPath : file.m_localPath.substr(cut + 1);
        if (part.size() > 1023 || name.size() > 1023) continue;
        if (strcasecmp(part.c_str(), dir.c_str()) == 0) names.push_back(name);
    }
    return names;
}

// Lists directories below the given one, relative to it, as far as files lie directly in them.
// With "/d/" and a file "/d/a/b/x.bin" the entry is "a/b/"; "a/" appears only if a file sits in
// it. Duplicates are dropped by a case-sensitive comparison.
std::vector<std::string> ManifestInfo::GetDirList(const char* directory) {
    const std::string dir = PrepareDirectory(directory);
    std::vector<std::string> dirs;
    for (const auto& [inode, file] : m_files) {
        if (!file.m_enabled || file.m_size == 0) continue;
        if (strncasecmp(file.m_localPath.c_str(), dir.c_str(), dir.size()) != 0) continue;
        const std::string rest = file.m_localPath.substr(dir.size());
        const size_t cut = rest.find_last_of("/\\");
        if (cut == std::string::npos) continue;
        const std::string sub = rest.substr(0, cut + 1 > 1023 ? 1023 : cut + 1);
        bool known = false;
        for (const std::string& d : dirs) known = known || d == sub;
        if (!known) dirs.push_back(sub);
    }
    return dirs;
}

// This and the static functions after it go through ManifestInfo::Get, so a call before loading
// creates the manifest and finds no files.
bool FileManifest::IterateAll(IterateFunction function, void* userData) {
    return ManifestInfo::Get()->IterateAll(function, userData);
}
std::vector<FileManifest::FileItem> FileManifest::GetFileListInfo() {
    return ManifestInfo::Get()->GetFileListInfo();
}
std::vector<std::string> FileManifest::GetFileListWithPath() {
    return ManifestInfo::Get()->GetFileListWithPath();
}
std::vector<std::string> FileManifest::GetFileList(const char* directory) {
    return ManifestInfo::Get()->GetFileList(directory);
}
std::vector<std::string> FileManifest::GetDirList(const char* directory) {
    return ManifestInfo::Get()->GetDirList(directory);
}
std::string FileManifest::GetBandwidthDataString() {
    return ManifestInfo::Get()->GetBandwidthDataString();
}
const char* FileManifest::GetManifestMd5String() {
    return ManifestInfo::Get()->GetMd5ListString().c_str();
}

// Partial manifests.

void ManifestInfo::DisableReadIndirectFile() {
    // ReadIndirectFile asks ShouldCancelDownload before it starts and again after a transfer in
    // its retry loop.
    m_httpCallback->SetCancel(true);
}

// Compares the MD5 of the data with the 32 hex digits after the last dash in the last component of
// url. Dashes in directory names do not count, since the search starts behind the last separator.
// A name without such digits is not compared: a warning is pushed and the result is true.
bool ManifestInfo::ValidateMD5(const char* url, const void* data, uint32_t length) {
    const char* text = url ? url : "";
    const char* last = text;
    for (const char* p = text; *p; ++p) {
        if (*p == '/' || *p == '\\') last = p + 1;
    }
    const char* dash = std::strrchr(last, '-');
    if (!dash || std::strlen(dash + 1) < 32) {
        char message[1400];
        std::snprintf(message, sizeof message, "%s - Warning, failed to find MD5 from %.1300s", "ValidateMD5", text);
        Push(message);
        return true;
    }
    Ostrel::Util::Digest<16> named;
    // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167. The last pair is
    // dash[31] and dash[32], which the length check above guarantees.
    for (int i = 0; i < 16; ++i)
        named.bytes[i] = static_cast<uint8_t>(HexValue(dash[1 + 2 * i]) << 4 | HexValue(dash[2 + 2 * i]));
    Ostrel::Util::Digest<16> actual;
    Ostrel::Util::MD5::Hash(actual, data, data ? length : 0);
    return named == actual;
}

bool ManifestInfo::ReadIndirectFile(const char* url) {
    // The cancel state is asked before Reset touches the callback.
    if (m_httpCallback->ShouldCancelDownload()) return false;
    m_httpCallback->Reset();
    bool ok;
    const Transport::DownloadCallback download = Transport::GetDownloadCallback();
    if (download) ok = download(url, m_serverList, m_httpCallback);
    else ok = ReadIndirectFile(m_serverList, url);
    if (ok) {
        if (s_processUrlFunc) s_processUrlFunc(url);
        // The text is copied because m_downloadBuffer serves all downloads of this object; a
        // nested partial manifest fetched during parsing would overwrite the text being read.
        std::string copy = m_downloadBuffer->Target();
        // The depth is raised just for the parse and lowered whether or not it succeeds.
        ++m_downloadedDepth;
        const bool read = ReadDirectFileFromBuffer(copy.data(), static_cast<uint32_t>(copy.size()));
        --m_downloadedDepth;
        return read;
    }
    char message[1400];
    const int32_t status = m_httpCallback->GetStatus();
    if (status != 0) {
        std::snprintf(message, sizeof message, "FileManifest::ReadIndirectFile - DownloadURL failed - %.1300s",
                      url ? url : "");
        Push(message, status);
    } else {
        Push("FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    }
    return false;
}

// Tries up to ten times, with a pause of 100 ms after a failed attempt. On success the text stays
// in m_downloadBuffer for the caller, which is why that path returns before the Reset at the end
// of the loop.
bool ManifestInfo::ReadIndirectFile(Ostrel::URL::ServerList* list, const char* url) {
    char message[1400];
    for (int attempt = 0; attempt < 10; ++attempt) {
        const bool sent = !list || list->Empty() ? Ostrel::URL::DownloadURL(url, m_httpCallback)
                                                 : Ostrel::URL::DownloadURL(list, url, m_httpCallback, 1000);
        const int32_t status = m_httpCallback->GetStatus();
        if (sent) {
            if (m_httpCallback->ShouldCancelDownload()) {
                Push("FileManifest::ReadIndirectFile - DownloadURL canceled");
                return false;
            }
            if (status != 0) {
                std::snprintf(message, sizeof message, "%s - HTTP Download failed for %.1300s. Error Code: %d",
                              "ReadIndirectFile", url ? url : "", status);
                Push(message, status, 21);
            } else {
                const std::string& text = m_downloadBuffer->Target();
                // A transfer with a wrong digest counts as a failed attempt and is repeated.
                if (ValidateMD5(url, text.data(), static_cast<uint32_t>(text.size()))) return true;
                std::snprintf(message, sizeof message, "%s - MD5 validation failed for %.1300s", "ReadIndirectFile",
                              url ? url : "");
                Push(message);
            }
        }
        if (status == Ostrel::URL::k_TimedOut) {
            const uint32_t t = m_httpCallback->GetTimeout();
            // A timeout doubles the limit, for example from 60000 to 120000; above 0x7FFFFFFF
            // doubling would overflow 32 bits, so the largest value is used.
            m_httpCallback->SetTimeout(t > 0x7FFFFFFF ? 0xFFFFFFFF : t * 2);
        }
        m_httpCallback->Reset();
        usleep(100 * 1000);
    }
    return false;
}

}  // namespace Streaming
}  // namespace Ostrel
