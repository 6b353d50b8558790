// File manifest reader. The header's tables are checked to lie inside the data; every node, entry
// and record is then checked against its table (or enclosing folder) before it is read.
#include <vesk/file_manifest.h>
#include <vesk/memory.h>
#include "common/log.h"

#include <cstring>
#include <new>

namespace {

// Reads n bytes as one big-endian number, so 01 02 gives 0x102. The result has room for four
// bytes, so n must not exceed 4.
uint32_t BE(const unsigned char* p, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Gives the fewest bytes that can hold size itself: 0xFF needs 1, 0x100 needs 2, and 0 still gets
// 1. Initialize uses it to learn how wide the stored offsets into a table are.
uint8_t WidthFor(uint32_t size) {
    return size < 0x100 ? 1 : size < 0x10000 ? 2 : size < 0x1000000 ? 3 : 4;
}

// Returns -1 for anything but a hex digit, the terminating NUL included, so a caller that tests
// the first digit before reading the second cannot run past the end of the text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Top bit of the four-byte word that follows a 0xFF marker in the path table. When it is set, the
// low 31 bits are the folder's length, counting the word itself; when it is clear, the word is an
// offset into the file table.
constexpr uint32_t kFolderBit = 0x80000000u;
constexpr const char* kPatchESpec = "n";

}  // namespace

veskFileManifestScanner::veskFileManifestScanner()
    : frames(g_veskPersistentMemoryAllocator), path(g_veskPersistentMemoryAllocator) {}

// Puts the reader and its data in one block, with the data starting at the object size rounded up
// to 16; a 100-byte object would put it at 112. The caller must not free data separately, as it
// goes with the reader. On failure both data and the result are null.
ocRefCountPtr<veskFileManifestReader> veskFileManifestReader::Allocate(uint32_t size, unsigned char*& data) {
    data = nullptr;
    const size_t header = (sizeof(veskFileManifestReader) + 15) & ~size_t{15};
    void* block = g_veskPersistentMemoryAllocator.Alloc(header + (size ? size : 1), 16);
    if (block == nullptr) return nullptr;
    auto* reader = new (block) veskFileManifestReader();
    data = static_cast<unsigned char*>(block) + header;
    return ocRefCountPtr<veskFileManifestReader>(reader);
}

// The reader sits at the start of the block made by Allocate, so freeing its address gives back
// the data behind it as well.
void veskFileManifestReader::FreeObject() const {
    this->~veskFileManifestReader();
    g_veskPersistentMemoryAllocator.Free(const_cast<veskFileManifestReader*>(this));
}

// The data is kept by pointer and not copied, so it must stay in place for as long as the reader
// is used. m_data is cleared first and set only after the last check; after a failure the lookups
// see null and find nothing, even though other fields may already hold header values.
bool veskFileManifestReader::Initialize(const void* data, uint32_t size) {
    m_data = nullptr;
    m_dataSize = 0;
    const unsigned char* d = static_cast<const unsigned char*>(data);
    if (d == nullptr || size < kMinimumHeaderSize) {
        VESK_LOG_ERROR("Detected truncated file manifest. Only got %u bytes, but minimum header size is %u bytes.",
                       size, kMinimumHeaderSize);
        return false;
    }
    if (std::memcmp(d, "VVFS", 4) != 0) {
        VESK_LOG_ERROR("Invalid magic string in file manifest.");
        return false;
    }
    if (d[4] != 1) {
        VESK_LOG_ERROR("Unsupported file manifest version: %u. This client only supports non-zero versions <= %u",
                       unsigned{d[4]}, 1u);
        return false;
    }
    m_version = d[4];
    m_eKeySize = d[6];
    m_patchKeySize = d[7];
    m_flags = BE(d + 8, 4);
    m_pathTableOffset = BE(d + 12, 4);
    m_pathTableSize = BE(d + 16, 4);
    m_fileTableOffset = BE(d + 20, 4);
    m_fileTableSize = BE(d + 24, 4);
    m_containerTableOffset = BE(d + 28, 4);
    m_containerTableSize = BE(d + 32, 4);
    m_maxDepth = static_cast<uint16_t>(BE(d + 36, 2));
    // Without the e-spec flag these stay zero, which lets the e-spec table pass the bounds check
    // below and adds no index bytes to a container entry.
    m_especTableOffset = m_especTableSize = 0;
    m_especIndexWidth = 0;
    if (m_flags & kFlagESpecs) {
        if (size < kHeaderSizeWithESpecs) {
            VESK_LOG_ERROR(
                "Detected truncated file manifest. Only got %u bytes, but minimum header size is %u bytes.", size,
                kHeaderSizeWithESpecs);
            return false;
        }
        m_especTableOffset = BE(d + 38, 4);
        m_especTableSize = BE(d + 42, 4);
        m_especIndexWidth = WidthFor(m_especTableSize);
    } else {
        VESK_LOG_WARNING(
            "File manifest is missing encoding specifiers. Reads of block encoded files may be slower, and non-block "
            "encoded files will fail to load.");
    }
    // ReadContainerEntry and GetFilePatchRecords copy this many bytes into key fields without
    // testing the length again, so the limit has to be enforced here.
    if (m_eKeySize > 16 || m_patchKeySize > 16) {
        VESK_LOG_ERROR("Invalid key size in file manifest header. EKey: %u PatchKey: %u", unsigned{m_eKeySize},
                       unsigned{m_patchKeySize});
        return false;
    }
    const struct {
        const char* name;
        uint32_t offset, size;
    } tables[] = {{"path", m_pathTableOffset, m_pathTableSize},
                  {"file", m_fileTableOffset, m_fileTableSize},
                  {"container file", m_containerTableOffset, m_containerTableSize},
                  {"e-spec", m_especTableOffset, m_especTableSize}};
    for (const auto& t : tables) {
        // The sum is made in 64 bits; in 32 bits an offset of 0xFFFFFFF0 and a size of 0x20 would
        // wrap to 0x10 and pass.
        if (uint64_t{t.offset} + t.size > size) {
            VESK_LOG_ERROR("Invalid %s table in file manifest: offset %u and size %u reach past %u bytes.", t.name,
                           t.offset, t.size, size);
            return false;
        }
    }
    // File entries store their container offset in this many bytes. A container table of 0x12345
    // bytes gives 3, and so file entries of 12 bytes.
    m_containerOffsetWidth = WidthFor(m_containerTableSize);
    m_data = d;
    m_dataSize = size;
    return true;
}

// Returns the position just after the node at pos, or -1 if the node does not end within bound. A
// node is a run of name fragments and separators closed by a 0xFF value; fragments are stepped
// over by their length byte. The wide return type keeps -1 apart from every 32-bit position.
int64_t veskFileManifestReader::SkipNode(uint32_t pos, uint32_t bound) const {
    while (pos < bound) {
        const unsigned char b = m_data[pos];
        if (b == 0xFF) {
            if (bound - pos < 5) return -1;
            const uint32_t word = BE(m_data + pos + 1, 4);
            if (!(word & kFolderBit)) return pos + 5;
            const uint32_t length = word & ~kFolderBit;
            // The length counts its own word but not the marker, so 4 is an empty folder. With pos
            // 10 and length 20 the node ends at 31.
            if (length < 4 || length > bound - pos - 1) return -1;
            return int64_t{pos} + 1 + length;
        }
        pos += 1 + b;  // a separator counts as length 0
    }
    return -1;
}

// Compares the path text with one stored fragment and returns how many bytes agreed; the caller
// takes anything below length as a mismatch. A partial match still moves path and hex, so the
// caller has to restore both. The hex state is passed in and out because a hex section may run on
// into the next fragment.
uint32_t veskFileManifestReader::MatchComponent(const char*& path, bool& hex, const unsigned char* fragment,
                                               uint32_t length) const {
    uint32_t matched = 0;
    while (matched < length && *path != '\0') {
        // Work on copies until the byte is known to match. For the text #2f#a the first round
        // turns hex on and reads 0x2F, and the second turns it off and reads 'a'.
        const char* p = path;
        bool h = hex;
        char c = *p;
        if (c == '#') {
            h = !h;
            c = *++p;
            if (c == '\0') break;
        }
        unsigned char byte;
        if (h) {
            int hi = HexValue(p[0]);
            int lo = hi < 0 ? -1 : HexValue(p[1]);
            if (hi < 0 || lo < 0) return 0;
            byte = static_cast<unsigned char>(hi << 4 | lo);
            p += 2;
        } else {
            if (c == ':' || c == '/') break;
            byte = static_cast<unsigned char>(c);
            // Folding applies to the plain characters of the path alone: the fragment is compared
            // as stored, and a hex pair such as 41 stays 0x41.
            if ((m_flags & kFlagFoldCase) && byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte + 32);
            p += 1;
        }
        if (byte != fragment[matched]) break;
        path = p;
        hex = h;
        ++matched;
    }
    // Take the closing mark now, so that the caller finds the separator or the end of the text at
    // *path.
    if (hex && *path == '#') {
        ++path;
        hex = false;
    }
    return matched;
}

// Walks the path table with path as its cursor and returns a position in the data, or -1. For a
// file this is the word behind its 0xFF marker, with path left at ':' or at the end. For text
// ending in '/' it is what follows the folder boundary, with path left on that '/', which is how
// callers tell the two apart.
int64_t veskFileManifestReader::FindPathNode(const char*& path) const {
    if (m_data == nullptr || m_pathTableSize == 0) return -1;
    const uint32_t start = m_pathTableOffset;
    if (path == nullptr || *path == '\0') return start;
    uint32_t pos = start, bound = start + m_pathTableSize;
    bool hex = false;
    while (pos < bound) {
        const unsigned char b = m_data[pos];
        if (b == 0x00) {
            if (*path == '/') {
                ++path;
                ++pos;
            } else {
                // The text has no '/' here, so this whole branch cannot match and the search moves
                // to the next sibling.
                int64_t next = SkipNode(pos, bound);
                if (next < 0) return -1;
                pos = static_cast<uint32_t>(next);
            }
        } else if (b == 0xFF) {
            if (bound - pos < 5) return -1;
            const uint32_t word = BE(m_data + pos + 1, 4);
            // Entering a folder narrows bound to the folder's end, so a search that fails inside
            // cannot run on into the nodes behind it.
            if (word & kFolderBit) {
                const uint32_t length = word & ~kFolderBit;
                if (length < 4 || length > bound - pos - 1) return -1;
                bound = pos + 1 + length;
            }
            pos += 5;
        } else {
            if (bound - pos - 1 < b) return -1;
            const char* saved = path;
            const bool savedHex = hex;
            // A partial match, such as the text "dart" against the fragment "data", has already
            // moved the cursor by two characters, so it is put back before the next sibling is
            // tried.
            if (MatchComponent(path, hex, m_data + pos + 1, b) < b) {
                path = saved;
                hex = savedHex;
                int64_t next = SkipNode(pos, bound);
                if (next < 0) return -1;
                pos = static_cast<uint32_t>(next);
                continue;
            }
            const uint32_t next = pos + 1 + b;
            if (next >= bound) return -1;
            const unsigned char nb = m_data[next];
            const char c = *path;
            // The value after the name, and its first child when it is a folder.
            auto folderChild = [&](uint32_t at) -> int64_t {
                // Six bytes are the marker, the word and at least one byte of a child. As the
                // length counts the word, 5 is the least a folder with a child can have.
                if (bound - at < 6) return -1;
                const uint32_t word = BE(m_data + at + 1, 4);
                if (!(word & kFolderBit) || (word & ~kFolderBit) < 5 || (word & ~kFolderBit) > bound - at - 1)
                    return -1;
                return at + 5;
            };
            // The text ends in '/', so a folder is wanted. Its boundary can be a stored separator,
            // a separator that is the first child of a folder value, or implied by a fragment
            // directly following this one.
            if (c == '/' && path[1] == '\0') {
                if (nb == 0x00) return next + 1;
                if (nb == 0xFF) {
                    int64_t child = folderChild(next);
                    if (child >= 0 && m_data[child] == 0x00) return child + 1;
                    return -1;
                }
                return next;
            }
            // More text follows the '/'. It is consumed here for a stored or implied separator,
            // but kept when a value comes next, because a separator node inside that folder has to
            // match it.
            if (c == '/') {
                if (nb == 0x00) {
                    ++path;
                    pos = next + 1;
                } else if (nb != 0xFF) {
                    ++path;
                    pos = next;
                } else {
                    pos = next;
                }
            } else if (c == ':' || c == '\0') {
                // The name is complete, so a value must follow. If that is a folder, the file can
                // still be its first child without a name of its own, as when "ab" is a file and
                // "abc" shares its start.
                if (nb != 0xFF || bound - next < 5) return -1;
                const uint32_t word = BE(m_data + next + 1, 4);
                if (!(word & kFolderBit)) return next + 1;
                int64_t child = folderChild(next);
                if (child >= 0 && m_data[child] == 0xFF && bound - child >= 5) return child + 1;
                return -1;
            } else {
                // The text goes on within the same component, so the rest must lie in a folder
                // that splits the name: "ab" may hold the children "c" and "d". A full match is
                // not rewound, so names with a common start have to be stored this way.
                if (nb != 0xFF || folderChild(next) < 0) return -1;
                pos = next;
            }
        }
        // The '/' just consumed may have been the last character, as in a path of "/" alone, and
        // then nothing is left to match.
        if (*path == '\0') return -1;
    }
    return -1;
}

// An entry is nine fixed bytes, of which bytes 1 to 4 are not read, and then the container offset.
// The room is found by subtraction once offset is known to be within the table, so the test cannot
// wrap.
bool veskFileManifestReader::ReadFileEntry(uint32_t offset, FileEntry& entry) const {
    const uint32_t size = 9u + m_containerOffsetWidth;
    if (offset > m_fileTableSize || m_fileTableSize - offset < size) return false;
    const unsigned char* p = m_data + m_fileTableOffset + offset;
    entry.type = p[0];
    entry.spanSize = BE(p + 5, 4);
    entry.containerOffset = BE(p + 9, m_containerOffsetWidth);
    return true;
}

// Returns 0 when the entry does not fit, which is unambiguous because a real entry has at least
// its two four-byte sizes. With 16-byte keys of both kinds, a one-byte e-spec index, no content
// keys and two patch records, the size is 25 + 1 + 2 * 41 = 108.
uint32_t veskFileManifestReader::ContainerEntrySize(uint32_t offset) const {
    uint64_t size = uint64_t{m_eKeySize} + 8 + m_especIndexWidth + ((m_flags & kFlagContentKeys) ? 16 : 0);
    if (offset > m_containerTableSize) return 0;
    const uint64_t room = m_containerTableSize - offset;
    if (m_flags & kFlagPatchRecords) {
        // The count byte itself must lie in the table before it can be read to size the records.
        if (room < size + 1) return 0;
        const unsigned count = m_data[m_containerTableOffset + offset + size];
        size += 1 + uint64_t{count} * (uint64_t{m_eKeySize} + m_patchKeySize + 9);
    }
    return size <= room ? static_cast<uint32_t>(size) : 0;
}

// The size check up front covers the fixed reads below, which follow the stored order. The result
// is built in a local, so info is untouched on failure and keys shorter than the field end in zero
// bytes. espec and patchId point into the manifest data and are valid only as long as it is.
bool veskFileManifestReader::ReadContainerEntry(uint32_t offset, veskFileInfo& info) const {
    if (ContainerEntrySize(offset) == 0) return false;
    const unsigned char* p = m_data + m_containerTableOffset + offset;
    veskFileInfo out{};
    std::memcpy(out.encodingKey.bytes, p, m_eKeySize);
    p += m_eKeySize;
    out.encodedSize = BE(p, 4);
    p += 4;
    if (m_flags & kFlagESpecs) {
        const uint32_t index = BE(p, m_especIndexWidth);
        p += m_especIndexWidth;
        if (index >= m_especTableSize) return false;
        const char* text = reinterpret_cast<const char*>(m_data + m_especTableOffset);
        // The string has to end inside the table, or whoever reads espec would run on into the
        // bytes behind it.
        if (std::memchr(text + index, 0, m_especTableSize - index) == nullptr) return false;
        out.espec = text + index;
    }
    out.decodedSize = BE(p, 4);
    p += 4;
    if (m_flags & kFlagContentKeys) {
        std::memcpy(out.contentKey.bytes, p, 16);
        p += 16;
    }
    out.eKeySize = m_eKeySize;
    if (m_flags & kFlagPatchRecords) {
        out.patchRecordCount = *p;
        // This is the address of the count byte, from which GetFilePatchRecords later finds the
        // records.
        out.patchId = p;
    }
    info = out;
    return true;
}

bool veskFileManifestReader::GetFileInfo(int64_t fileTableOffset, veskFileInfo& info) const {
    // The range is tested before the value is narrowed; otherwise 0x100000000 would be taken for
    // offset 0.
    if (m_data == nullptr || fileTableOffset < 0 || fileTableOffset > 0xFFFFFFFF) return false;
    FileEntry entry;
    if (!ReadFileEntry(static_cast<uint32_t>(fileTableOffset), entry)) return false;
    if (entry.type != 1) {
        VESK_LOG_ERROR("Encountered unsupported file type in file manifest: %u", unsigned{entry.type});
        return false;
    }
    return ReadContainerEntry(entry.containerOffset, info);
}

// On success path is left at ':' or at the end of the text, so the caller can see whether a nested
// part follows; it may have moved on failure too. Folders are refused twice, by the trailing '/'
// and by the folder bit.
bool veskFileManifestReader::GetFileInfo(const char*& path, veskFileInfo& info) const {
    int64_t pos = FindPathNode(path);
    if (pos < 0 || *path == '/') return false;
    const uint32_t end = m_pathTableOffset + m_pathTableSize;
    if (end - pos < 4) return false;
    const uint32_t word = BE(m_data + pos, 4);
    if (word & kFolderBit) return false;
    return GetFileInfo(int64_t{word}, info);
}

// Entries vary in size, so the walk has to start at the first and add up sizes. An entry that does
// not fit or cannot be read ends the walk without a report, as does a callback that returns false.
// The info passed to the callback lives only for that call.
void veskFileManifestReader::ForEachContainerFile(ContainerFileCallback callback, void* context) const {
    if (m_data == nullptr || callback == nullptr) return;
    for (uint32_t offset = 0; offset < m_containerTableSize;) {
        const uint32_t size = ContainerEntrySize(offset);
        veskFileInfo info;
        if (size == 0 || !ReadContainerEntry(offset, info)) return;
        if (!callback(context, info)) return;
        offset += size;
    }
}

bool veskFileManifestReader::OwnsPatchId(const void* id) const {
    if (m_data == nullptr || id == nullptr) return false;
    const unsigned char* p = static_cast<const unsigned char*>(id);
    const unsigned char* begin = m_data + m_containerTableOffset;
    // The test excludes the first byte because a count byte has at least the two size words of its
    // entry before it.
    return p > begin && p < begin + m_containerTableSize;
}

// Returns the record count even when capacity is too small, and then writes nothing, so a call
// with capacity 0 asks for the count. A result of 0 means either no records or an id that was not
// accepted.
uint32_t veskFileManifestReader::GetFilePatchRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                                     const void* patchId) const {
    if (!(m_flags & kFlagPatchRecords) || !OwnsPatchId(patchId)) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(patchId);
    const uint32_t count = *p++;
    const uint64_t recordSize = uint64_t{m_eKeySize} + m_patchKeySize + 9;
    const unsigned char* end = m_data + m_containerTableOffset + m_containerTableSize;
    if (uint64_t(end - p) < count * recordSize) return 0;
    if (count > capacity) return count;
    for (uint32_t i = 0; i < count; ++i) {
        veskFileBsDiffPatchRecord r{};
        std::memcpy(r.sourceKey.bytes, p, m_eKeySize);
        p += m_eKeySize;
        r.sourceDecodedSize = BE(p, 4);
        p += 4;
        std::memcpy(r.patchKey.bytes, p, m_patchKeySize);
        p += m_patchKeySize;
        r.patchDecodedSize = r.patchEncodedSize = BE(p, 4);
        // Four of these bytes are the size just read and the fifth is skipped. The one stored size
        // fills both the decoded and the encoded field.
        p += 5;
        r.patchESpec = kPatchESpec;
        r.sourceKeySize = m_eKeySize;
        r.patchKeySize = m_patchKeySize;
        records[i] = r;
    }
    return count;
}

// Prepares a walk over the one node that path leads to; a null or empty path takes the node at the
// start of the table. Returns null on failure, and a scanner that is returned has to be handed to
// EndScan. It holds a reference to the reader for the length of the scan.
veskFileManifestScanner* veskFileManifestReader::StartScan(const char* path, uint32_t flags) const {
    const char* cursor = path;
    int64_t pos = FindPathNode(cursor);
    if (pos < 0) return nullptr;
    // A path with text must name a folder by its closing '/': "data" is refused even if it is a
    // file, while "data/" can be scanned.
    if (path != nullptr && *path != '\0' && std::strcmp(cursor, "/") != 0) return nullptr;
    int64_t end = SkipNode(static_cast<uint32_t>(pos), m_pathTableOffset + m_pathTableSize);
    if (end < 0) return nullptr;
    auto* scanner = g_veskPersistentMemoryAllocator.New<veskFileManifestScanner>();
    if (scanner == nullptr) return nullptr;
    scanner->reader = ocRefCountPtr<veskFileManifestReader>(const_cast<veskFileManifestReader*>(this));
    scanner->flags = flags;
    if (path != nullptr) scanner->path.Assign(path, static_cast<uint32_t>(std::strlen(path)));
    // A level can take two frames, one pushed at its separator and one at its folder value, so a
    // depth of 3 reserves 8.
    scanner->frames._GrowToSize(uint64_t{m_maxDepth} * 2 + 2);
    scanner->frames.EmplaceBack(veskFileManifestScanner::Frame{static_cast<uint32_t>(pos),
                                                               static_cast<uint32_t>(end), scanner->path.Length()});
    return scanner;
}

bool veskFileManifestReader::ScanNext(veskFileManifestScanner* scanner, veskFileManifestScanEntry& entry) {
    if (scanner == nullptr || !scanner->reader) return false;
    const veskFileManifestReader& r = *scanner->reader;
    const unsigned char* d = r.m_data;
    auto& frames = scanner->frames;
    ocString& path = scanner->path;
    auto cut = [&](uint32_t length) {
        if (path.Length() > length) path.Erase(length, path.Length() - length);
    };
    auto push = [&](uint32_t cursor, uint32_t end) {
        frames.EmplaceBack(veskFileManifestScanner::Frame{cursor, end, path.Length()});
    };
    char text[2 * 254 + 4];
    while (!frames.Empty()) {
        veskFileManifestScanner::Frame& top = frames[frames.Size() - 1];
        if (top.cursor >= top.end) {
            frames.PopBack();
            if (frames.Empty()) return false;
            // Drops the names added below the parent, so its next child is appended to the right
            // prefix.
            cut(frames[frames.Size() - 1].pathLength);
            continue;
        }
        const uint32_t start = top.cursor;
        const int64_t end64 = r.SkipNode(start, top.end);
        if (end64 < 0) {
            top.cursor = top.end;  // a node that does not fit ends its folder
            continue;
        }
        const uint32_t end = static_cast<uint32_t>(end64);
        top.cursor = end;  // frames pushed below may move, so top is not used again
        uint32_t q = start;
        bool boundary = false;
        if (d[q] == 0x00) {
            boundary = true;
            ++q;
        } else {
            // Takes one fragment, then looks at what follows: a separator or another fragment
            // makes it a folder name, and a value leaves the loop. Reading d[q] is in range
            // because SkipNode has followed this node to its value.
            while (d[q] != 0x00 && d[q] != 0xFF) {
                const unsigned length = d[q];
                uint32_t n = veskPathEncodeComponent(text, sizeof text, d + q + 1, d + q + 1 + length);
                path.Insert(path.Length(), text, n);
                q += 1 + length;
                if (d[q] == 0x00) {
                    boundary = true;
                    ++q;
                    break;
                }
                if (d[q] != 0xFF) {
                    boundary = true;
                    break;
                }
            }
        }
        if (boundary) {
            path.Insert(path.Length(), "/", 1);
            // The rest of this node is walked as a node of its own, under the longer path. Without
            // the descend flag an empty frame is pushed instead: the contents are passed over, but
            // popping it still trims the path.
            if (scanner->flags & veskFileManifestScanDescend)
                push(q, end);
            else
                push(end, end);
            if (scanner->flags & veskFileManifestScanFolders) {
                entry = veskFileManifestScanEntry{};
                entry.path = path.CStr();
                entry.isFolder = 1;
                return true;
            }
            continue;
        }
        // d[q] is the value; SkipNode has checked that it fits.
        const uint32_t word = BE(d + q + 1, 4);
        if (word & kFolderBit) {
            // A folder value only groups children that share the path so far, so nothing is
            // reported. With q at 40 and a length of 24 the children lie from 45 up to 65.
            push(q + 5, q + 1 + (word & ~kFolderBit));
            continue;
        }
        // This empty frame keeps the file's name in path until the next call pops it and cuts the
        // text back.
        push(end, end);
        if (scanner->flags & veskFileManifestScanFiles) {
            entry = veskFileManifestScanEntry{};
            entry.path = path.CStr();
            // The result is not tested: a file whose info cannot be read is still reported, with
            // info left as initialized above.
            r.GetFileInfo(int64_t{word}, entry.info);
            return true;
        }
    }
    return false;
}

void veskFileManifestReader::EndScan(veskFileManifestScanner* scanner) {
    if (scanner != nullptr) g_veskPersistentMemoryAllocator.Delete(scanner);
}
