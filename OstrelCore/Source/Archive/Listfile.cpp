/*
 * Turns listfile text into an array of names and ties those names to an archive's blocks. Text and
 * added names live in a chain of arenas and the name pointers lead into them, so the arenas must
 * outlive any use of a name. AcquireListfile counts its users: the first loads the listfile and
 * builds the entries, by sorted check values for plain hash tables or through ListFileParser for
 * packed ones, and the last ReleaseListfile clears them. The entries borrow the listfile's name
 * pointers.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace System_SFile {

namespace {

const char* const k_special[3] = {"(listfile)", "(attributes)", "(signature)"};

Listfile::Arena* NewArena(uint64_t size) {
    Listfile::Arena* a = new Listfile::Arena{nullptr, size, size, nullptr};
    // calloc may return null for zero bytes, which would look like a failed allocation, so at
    // least one byte is asked for.
    a->data = static_cast<char*>(std::calloc(size ? size : 1, 1));
    if (!a->data) {
        delete a;
        throw std::bad_alloc();
    }
    return a;
}

// Either separator ends a component, and the comparison is case-sensitive:
// "maps\a/(patch_metadata)" matches because only the text after the last separator is compared.
bool LastComponentIsPatchMetadata(const char* name) {
    const char* last = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\') last = p + 1;
    }
    return std::strcmp(last, "(patch_metadata)") == 0;
}

}  // namespace

void Listfile::Destroy(Arena* arena) {
    while (arena) {
        Arena* next = arena->next;
        std::free(arena->data);
        delete arena;
        arena = next;
    }
}

Listfile::~Listfile() { Destroy(arenas); }

// Cuts the buffer in place, so the names stay valid as long as it does. For "a\r\nb\n", i = 1 ends
// "a", the '\n' at 2 is cleared with it, start becomes 3, and i = 4 ends "b".
void Listfile::SplitLines(char* buffer, uint64_t length, std::vector<const char*>& out) {
    uint64_t start = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const char c = buffer[i];
        if (c != '\r' && c != '\n') continue;
        buffer[i] = '\0';
        if (i + 1 < length && buffer[i + 1] == '\n') buffer[++i] = '\0';
        out.push_back(buffer + start);
        start = i + 1;
    }
}

bool Listfile::Init(const char* text, uint64_t length) {
    Destroy(arenas);
    arenas = nullptr;
    // The old names point into the arenas just freed, so they have to go as well.
    names.clear();
    // One byte more than the text, so that a name can always end in a terminator.
    Arena* a = NewArena(length + 1);
    if (length) std::memcpy(a->data, text, length);
    // With no free bytes left, Add opens a new arena instead of writing over the text.
    a->freeBytes = 0;
    arenas = a;
    SplitLines(a->data, length, names);
    return true;
}

// Adds to the names already held, unlike the text overload. An entry of size zero counts as
// success even when the read fails.
bool Listfile::Init(uint64_t archiveHandle) {
    HSFILERecord* file = nullptr;
    if (!SFileOpenFileEx(archiveHandle, "(listfile)", Ostrel::Util::Digest<16>{}, 16, &file)) return false;
    const int64_t size = file->GetFileSize();
    std::vector<uint8_t> text;
    // Grown as the bytes arrive: a damaged entry's size allocates nothing it cannot fill.
    bool ok = size >= 0 && ReadGrowing(file, static_cast<uint64_t>(size), text);
    SFileCloseFile(file);
    if (!ok) return size == 0;
    Arena* a = NewArena(text.size() + 1);
    a->next = arenas;
    arenas = a;
    if (!text.empty()) std::memcpy(a->data, text.data(), text.size());
    a->freeBytes = 0;
    SplitLines(a->data, text.size(), names);
    return true;
}

void Listfile::Add(const char* name) {
    const uint64_t need = std::strlen(name) + 1;
    // Only the newest arena is tried, so space left in older ones is given up. A name needing more
    // than 260000 bytes gets an arena of exactly its size. Arenas are never resized, which keeps
    // earlier name pointers valid.
    if (!arenas || arenas->freeBytes < need) {
        Arena* a = NewArena(std::max<uint64_t>(260000, need));
        a->next = arenas;
        arenas = a;
    }
    char* at = arenas->data + (arenas->capacity - arenas->freeBytes);
    std::memcpy(at, name, need);
    arenas->freeBytes -= need;
    names.push_back(at);
}

ListFileParser::ListFileParser(const Listfile& listfile) : m_listfile(listfile), m_pending{0, 1, 2} {}

// Steps forward as well as testing for the end, so it must be called once per name. Special names
// met in the list leave m_pending; those still in it are handed out after the list.
bool ListFileParser::EndOfFile() {
    if (m_cursor >= m_listfile.names.size()) {
        if (m_pending.empty()) return true;
        const int first = *m_pending.begin();
        m_pending.erase(m_pending.begin());
        m_current = k_special[first];
        m_special = true;
        return false;
    }
    m_current = m_listfile.names[m_cursor++];
    m_special = false;
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(m_current, k_special[i]) == 0) {
            m_special = true;
            m_pending.erase(i);
            return false;
        }
    }
    m_special = LastComponentIsPatchMetadata(m_current);
    return false;
}

void ListFileParser::Reset() {
    m_cursor = 0;
    m_special = false;
}

// Nameless entries come first, then names without regard to case, then block numbers: "A.txt" at
// block 5 sorts after "a.txt" at block 3.
bool ListfileEntry::operator<(const ListfileEntry& other) const {
    if (!name || !other.name) {
        if (!name && other.name) return true;
        if (name && !other.name) return false;
        return blockIndex < other.blockIndex;
    }
    if (name != other.name) {
        const int c = strcasecmp(name, other.name);
        if (c != 0) return c < 0;
    }
    return blockIndex < other.blockIndex;
}

bool ARCHIVEREC::AcquireListfileUncompressedBlockHash() {
    struct Collected {
        uint64_t check;
        uint32_t slot;
        bool found;
    };
    std::vector<Collected> collected;
    for (uint32_t i = 0; i < hashes.size(); ++i) {
        if (hashes[i].blockIndex <= 0xFFFFFFFDu)
            collected.push_back({(uint64_t(hashes[i].check2) << 32) | hashes[i].check1, i, false});
    }
    std::sort(collected.begin(), collected.end(),
              [](const Collected& a, const Collected& b) { return a.check < b.check; });
    size_t missing = collected.size();
    // Several slots can share one check, and each is counted off once, so a repeated name does not
    // lower missing twice. Null means that no slot has this check.
    auto markAll = [&](uint64_t check) -> Collected* {
        auto it = std::lower_bound(collected.begin(), collected.end(), check,
                                   [](const Collected& c, uint64_t v) { return c.check < v; });
        Collected* first = nullptr;
        for (; it != collected.end() && it->check == check; ++it) {
            if (!first) first = &*it;
            if (!it->found) {
                it->found = true;
                --missing;
            }
        }
        return first;
    };
    listfileEntries.reserve(4);
    static const char* const special[4] = {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"};
    for (const char* s : special) {
        if (markAll(ComputeHashCheck(s))) listfileEntries.push_back({s, 0xFFFFFFFFu});
    }
    if (listfile) {
        listfileEntries.reserve(listfileEntries.size() + listfile->names.size());
        for (const char* name : listfile->names) {
            Collected* c = markAll(ComputeHashCheck(name));
            if (!c) {
                std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
                continue;
            }
            listfileEntries.push_back({name, hashes[c->slot].blockIndex});
        }
    }
    std::sort(listfileEntries.begin(), listfileEntries.end());
    if (missing) {
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", path);
        listfileComplete = false;
    } else {
        listfileComplete = true;
    }
    return listfileComplete;
}

bool ARCHIVEREC::AcquireListfileCompressedBlockHash() {
    if (listfile) {
        ListFileParser parser(*listfile);
        while (!parser.EndOfFile()) {
            if (parser.IsSpecialFile()) continue;
            const char* name = parser.GetNextFile();
            listfileEntries.push_back(
                {name, packedHashes->GetEntry(HashEntryTable::CalculateHash(name), packedBlocks)});
        }
    }
    listfileComplete = true;
    return true;
}

bool ARCHIVEREC::AcquireListfile() {
    if (listfileUses++ > 0) return listfileComplete;
    // The choice between the two builders looks at hashes and packedHashes, so the tables must be
    // set up first.
    InitializeTables();
    if (!listfile) {
        listfile = new Listfile();
        listfile->Init(handle);
    }
    if (hashes.empty() && packedHashes) AcquireListfileCompressedBlockHash();
    else AcquireListfileUncompressedBlockHash();
    return listfileComplete;
}

// The listfile itself stays in memory, so a later AcquireListfile rebuilds the entries from the
// names already loaded.
void ARCHIVEREC::ReleaseListfile() {
    if (listfileUses-- <= 1) {
        listfileEntries.clear();
        listfileComplete = false;
    }
}

}  // namespace System_SFile
