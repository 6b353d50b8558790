// The streaming manifest text: its lines, base keys and item kinds, the reading of files and buffers
// and the flat copy written back.
#include "Ostrel/Manifest.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Ostrel/File.h"
#include "StreamingInternal.h"

namespace Ostrel::Streaming {

// Parses manifest text line by line, in place, into maps of items and writes them back as one flat
// text. GetItemTag cuts each line into key and value; ReadBufferLines offers the pair to the item
// being filled and, if that declines, lets HandleBaseTag start a new one. Included manifests come
// back through ReadDirectFileFromBuffer and fill the same maps, with m_includeDepth limiting the
// nesting. Text that came from a download is held to stricter rules for what its lines may name.
std::function<void(const char*)> s_processUrlFunc;
bool s_disableNetworkReads = false;

bool NetworkReadsDisabled() {
    return s_disableNetworkReads;
}

namespace {

void Push(const char* text, int32_t code = 0, int32_t category = 20) {
    Ostrel::Storage::PushError(code, text, category);
}

void AppendF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first pass only measures, the second writes. The extra byte is for the
// terminator that vsnprintf adds and is trimmed afterwards: "version=12\r\n" measures 12, so the
// string grows by 13 and shrinks by 1.
void AppendF(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Keys match without regard to case, so "Name" and "name" are the same tag.
bool Is(const char* key, const char* name) {
    return strcasecmp(key, name) == 0;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A name that leaves the local root: absolute, or with a ".." component.
bool EscapesRoot(const char* name) {
    // The second character is read only if the first is not the terminator, so an empty name is
    // fine. A drive prefix such as "c:" counts as absolute.
    if (name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':')) return true;
    const char* p = name;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') ++end;
        // Compares whole components: "a/../b" is caught, while "a..b" and "..." are not.
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

}  // namespace

namespace Manifests {

// False means the key is not one of these, and ReadBufferLines then treats the line as the start
// of a new item. "validserver" and "tag" may repeat and pile up; for the other keys the last line
// wins.
bool FileItem::HandleTag(const char* key, const char* value) {
    if (Is(key, "name")) m_name = value;
    else if (Is(key, "path")) m_path = value;
    else if (Is(key, "transportitem")) m_transportId = value;
    else if (Is(key, "size")) m_size = std::atoll(value);
    else if (Is(key, "flags")) m_flags = std::atoi(value);
    else if (Is(key, "fileversion")) m_fileVersion = std::atoi(value);
    else if (Is(key, "priority")) m_priority = std::atoi(value);
    else if (Is(key, "validserver")) m_validServers.emplace_back(value);
    else if (Is(key, "tag")) m_tags.emplace_back(value);
    else return false;
    return true;
}

void FileItem::Export(std::string& out) const {
    // Files without a positive size are left out of the written copy.
    if (m_size <= 0) return;
    AppendF(out, "file=%s\r\n", m_identifier.c_str());
    AppendF(out, "\tname=%s\r\n", m_name.c_str());
    AppendF(out, "\tsize=%lld\r\n", static_cast<long long>(m_size));
    AppendF(out, "\tfileversion=%d\r\n", m_fileVersion);
    AppendF(out, "\tflags=%d\r\n", m_flags);
    AppendF(out, "\tpath=%s\r\n", m_path.c_str());
    if (!m_transportId.empty()) AppendF(out, "\ttransportitem=%s\r\n", m_transportId.c_str());
    // A negative priority counts as not set and writes no line, so reading the text back leaves it
    // unset.
    if (m_priority >= 0) AppendF(out, "\tpriority=%d\r\n", m_priority);
    for (const std::string& tag : m_tags) AppendF(out, "\ttag=%s\r\n", tag.c_str());
}

// Every tag of the file must be in the given list: tags a and b against a alone disable it,
// against a, b and c enable it. A file without tags stays enabled. Unlike keys, tags are compared
// with case.
bool FileItem::FilterOnTags(const std::vector<std::string>& tags) {
    bool enabled = true;
    if (!m_tags.empty()) {
        if (tags.empty()) {
            enabled = false;
        } else {
            for (const std::string& mine : m_tags) {
                bool found = false;
                for (const std::string& t : tags) found = found || t == mine;
                if (!found) {
                    enabled = false;
                    break;
                }
            }
        }
    }
    m_enabled = enabled;
    return enabled;
}

bool ServerItem::HandleTag(const char* key, const char* value) {
    if (Is(key, "location")) m_location = value;
    else if (Is(key, "timeslotid")) m_timeslotIds.emplace_back(value);
    else if (Is(key, "candeactivate")) m_mayDeactivate = std::atoi(value);
    else if (Is(key, "maxretry")) m_retryLimit = std::atoi(value);
    else return false;
    return true;
}

// Writes the location only; time slots, retry limit and deactivation setting are not part of the
// flat copy.
void ServerItem::Export(std::string& out) const {
    AppendF(out, "server=%s\r\n", m_identifier.c_str());
    AppendF(out, "\tlocation=%s\r\n", m_location.c_str());
}

bool ServerPathItem::HandleTag(const char* key, const char* value) {
    if (!Is(key, "path")) return false;
    m_path = value;
    return true;
}

void ServerPathItem::Export(std::string& out) const {
    AppendF(out, "serverpath=%s\r\n", m_identifier.c_str());
    AppendF(out, "\tpath=%s\r\n", m_path.c_str());
}

bool TransportItem::HandleTag(const char* key, const char* value) {
    if (Is(key, "md5size")) m_md5Size = std::atoi(value);
    else if (Is(key, "splitsize")) m_splitSize = std::atoi(value);
    else return false;
    return true;
}

void TransportItem::Export(std::string& out) const {
    AppendF(out, "transport=%s\r\n", m_identifier.c_str());
    AppendF(out, "\tmd5size=%d\r\n", m_md5Size);
    AppendF(out, "\tsplitsize=%d\r\n", m_splitSize);
}

bool TimeslotItem::HandleTag(const char* key, const char* value) {
    if (Is(key, "starttime")) m_start = ParseTimestamp(value);
    else if (Is(key, "endtime")) m_end = ParseTimestamp(value);
    else if (Is(key, "usage")) m_usage = std::atoi(value);
    else return false;
    return true;
}

// Turns "H:M" into nanoseconds since midnight: "01:30" is 5400 seconds, so 5400000000000. Null or
// unreadable text gives 0, and "7" alone means seven hours, as the minutes keep their 0.
int64_t TimeslotItem::ParseTimestamp(const char* text) {
    int hours = 0;
    int minutes = 0;
    if (text) std::sscanf(text, "%d:%d", &hours, &minutes);
    // Calendar normalisation of 2000-01-01 H:M:00 is plain arithmetic on the seconds.
    int64_t seconds = static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60;
    // Keeps the product below within 64 bits: 9e9 seconds times 1e9 is 9e18, just under the
    // int64_t maximum of about 9.22e18.
    constexpr int64_t k_limit = 9'000'000'000LL;
    if (seconds > k_limit) seconds = k_limit;
    if (seconds < -k_limit) seconds = -k_limit;
    return seconds * 1'000'000'000LL;
}

bool ParameterItem::HandleTag(const char* key, const char* value) {
    if (!Is(key, "value")) return false;
    m_value = value;
    return true;
}

}  // namespace Manifests

// Trims inside the caller's buffer: the result points into the same text, and a terminator is
// written after the last character kept.
char* ManifestInfo::StripWhitespace(char* text) {
    if (!text) return text;
    while (IsSpace(*text)) ++text;
    char* end = text + std::strlen(text);
    while (end > text && IsSpace(end[-1])) --end;
    *end = '\0';
    return text;
}

// Cuts one line in place and reports how far to advance. The text must end in a zero byte, because
// the scan stops only there or at a line break. A blank line succeeds with a null key; other text
// without '=' fails.
bool ManifestInfo::GetItemTag(char* line, char*& value, char*& key, uint32_t& consumed) {
    if (!line || !*line) return false;
    key = nullptr;
    value = line;
    char* p = line;
    for (;;) {
        const char c = *p;
        if (c == '=') {
            *p++ = '\0';
            key = line;
            value = p;
        } else if (c == '\0') {
            break;
        } else if (c == '\r' || c == '\n') {
            while (*p == '\r' || *p == '\n') *p++ = '\0';
            break;
        } else {
            ++p;
        }
    }
    // Taken before the trimming and includes the whole run of line breaks: "name=x\r\n\r\n"
    // consumes 10, so empty lines in between cost no extra round.
    consumed = static_cast<uint32_t>(p - line);
    value = StripWhitespace(value);
    if (key) key = StripWhitespace(key);
    return key || *value == '\0';
}

// Starts an item and returns it so that the following lines can fill it; null means the kind is
// unknown or the file was refused. A repeated identifier replaces the earlier item with a fresh
// one.
Manifests::ManifestItem* ManifestInfo::HandleBaseTag(const char* kind, const char* identifier) {
    if (!kind) return nullptr;
    const std::string id = identifier ? identifier : "";
    if (Is(kind, "file")) {
        std::string local;
        CreateLocalPath(id.c_str(), local);
        const int32_t inode = m_inodeTracker.GetInode(id.c_str(), local.c_str());
        // The tracker gives -1 when this name is already bound to another local path.
        if (inode < 0) return nullptr;
        // Files are keyed by inode, not by name, so two names with the same local path share one
        // entry and the later one replaces the former.
        Manifests::FileItem& item = m_files[inode];
        item = Manifests::FileItem(id);
        item.m_localPath = std::move(local);
        item.m_flags = 0;
        item.m_enabled = true;
        return &item;
    }
    if (Is(kind, "server")) return &(m_servers[id] = Manifests::ServerItem(id));
    if (Is(kind, "serverpath")) return &(m_serverPaths[id] = Manifests::ServerPathItem(id));
    if (Is(kind, "timeslot")) return &(m_timeslots[id] = Manifests::TimeslotItem(id));
    if (Is(kind, "transport")) return &(m_transports[id] = Manifests::TransportItem(id));
    if (Is(kind, "parameter")) return &(m_parameters[id] = Manifests::ParameterItem(id));
    return nullptr;
}

bool ManifestInfo::RefusedInDownloadedText(const char* key, const char* value) const {
    // Lines of local manifests are not restricted; the checks below apply only while downloaded
    // text is being read.
    if (m_downloadedDepth <= 0) return false;
    // A server may name only files below the local root, servers it can be reached at, and other
    // downloads; never local files to read.
    if (Is(key, "file")) return EscapesRoot(value);
    if (Is(key, "location")) return strncasecmp(value, "file://", 7) == 0;
    if (Is(key, "manifest")) return strncasecmp(value, k_UNC_HTTP, 7) != 0;
    return false;
}

bool ManifestInfo::ReadDirectFileFromBuffer(char* buffer, uint32_t length) {
    Ostrel::Util::Digest<16> digest;
    // The digest has to be taken before parsing, since GetItemTag writes zero bytes into the
    // buffer. A manifest therefore comes before the ones it includes in m_md5List.
    Ostrel::Util::MD5::Hash(digest, buffer, buffer ? length : 0);
    m_md5List.push_back(digest);
    // Empty text is a valid manifest without items; its digest is still recorded.
    if (!buffer || length == 0 || buffer[0] == '\0') return true;
    // Stops a manifest that includes itself, directly or through others, from recursing without
    // end.
    if (m_includeDepth >= k_maxIncludeDepth) return false;
    ++m_includeDepth;
    const bool ok = ReadBufferLines(buffer, length);
    --m_includeDepth;
    return ok;
}

bool ManifestInfo::ReadBufferLines(char* buffer, uint32_t length) {
    // The item that following lines belong to; it stays current until a key it declines starts
    // another.
    Manifests::ManifestItem* current = nullptr;
    uint32_t position = 0;
    for (;;) {
        char* key = nullptr;
        char* value = nullptr;
        uint32_t consumed = 0;
        if (!GetItemTag(buffer + position, value, key, consumed)) {
            Push("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
            return false;
        }
        if (key) {
            if (RefusedInDownloadedText(key, value)) {
                Push("ManifestInfo::ReadDirectFileFromBuffer - Refused line of downloaded manifest");
                // Drops the current item too, so the lines below a refused entry do not change the
                // item before it.
                current = nullptr;
            } else if (Is(key, "version")) {
                m_version = std::atoi(value);
                // Version 1 is rejected outright, which fails the including manifests as well.
                if (m_version == 1) return false;
            } else if (Is(key, "manifest")) {
                if (!ReadManifestFile(value)) {
                    Push("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                    return false;
                }
            } else if (Is(key, "manifest_partial")) {
                // The server list is built from the items read so far if it is still empty, so
                // server lines have to come before the first partial manifest.
                if (m_serverList->Empty()) CreateServerListFromItems();
                if (!ReadIndirectFile(value)) {
                    Push("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                    return false;
                }
            } else if (!current || !current->HandleTag(key, value)) {
                // Reached when there is no current item or it declined the key. A line that starts
                // nothing is reported but does not stop the reading; the lines after it are then
                // tried as new items.
                current = HandleBaseTag(key, value);
                if (!current) Push("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
            }
        }
        position += consumed;
        // Ends at the given length or at a zero byte, whichever comes first.
        if (position >= length || buffer[position] == '\0') return true;
    }
}

bool ManifestInfo::ReadManifestFile(const char* path) {
    if (path && strncasecmp(path, k_UNC_HTTP, 7) == 0) return ReadIndirectFile(path);
    return ReadDirectFile(path);
}

bool ManifestInfo::ReadDirectFile(const char* path) {
    void* data = nullptr;
    unsigned size = 0;
    if (!path || !System_File::LoadFile(path, &data, &size, 0x4)) {
        Push("Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    const bool ok = ReadDirectFileFromBuffer(static_cast<char*>(data), size);
    // Unloaded whether or not parsing succeeded, as this function owns the loaded data.
    System_File::UnloadFile(data);
    if (!ok) Push("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return ok;
}

// Joins the digests with semicolons in reading order and keeps the text once built, so ask for it
// after the manifests have been read.
const std::string& ManifestInfo::GetMd5ListString() {
    if (m_md5ListText.empty()) {
        for (const Ostrel::Util::Digest<16>& d : m_md5List) {
            char text[33];
            if (d.ToAscii(text, sizeof text)) m_md5ListText += text;
            m_md5ListText += ';';
        }
        if (!m_md5ListText.empty()) m_md5ListText.pop_back();
    }
    return m_md5ListText;
}

// Writes items from included manifests into the same text, as they share the maps, so the copy
// needs no manifest lines. Time slots and parameters are not written.
bool ManifestInfo::WriteManifestFile(const char* path) {
    Ostrel::File::StreamRecord* stream = nullptr;
    if (!path || !Ostrel::File::Open(path, 0x403, stream)) return false;
    std::string text;
    AppendF(text, "version=%d\r\n", m_version);
    for (const auto& [id, item] : m_transports) item.Export(text);
    for (const auto& [id, item] : m_servers) item.Export(text);
    for (const auto& [id, item] : m_serverPaths) item.Export(text);
    for (const auto& [inode, item] : m_files) item.Export(text);
    bool ok = true;
    int64_t offset = 0;
    while (ok && offset < static_cast<int64_t>(text.size())) {
        const int64_t left = static_cast<int64_t>(text.size()) - offset;
        // Write takes a 32-bit count, so the text goes out in pieces of at most 1 GiB: 2.5 GiB
        // takes three writes.
        int32_t count = static_cast<int32_t>(left > (1 << 30) ? (1 << 30) : left);
        const int32_t wanted = count;
        // A short write counts as a failure: Write reports the bytes done in count, which is
        // compared with the request.
        ok = Ostrel::File::Write(stream, text.data() + offset, offset, &count, 0) && count == wanted;
        offset += wanted;
    }
    // Closed after a failed write too; only a failed open returns earlier.
    Ostrel::File::Close(stream);
    return ok;
}

}  // namespace Ostrel::Streaming
