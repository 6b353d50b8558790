// Pipe-separated value tables: the event-driven line reader, the typed reader that maps named columns
// onto a fixed table of fields, the field conversions and the line writer.
#pragma once

#include <oc/allocator.h>
#include <oc/sort.h>
#include <oc/vector.h>
#include <vesk/bytebuffer.h>
#include <vesk/key.h>
#include <vesk/memory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

enum veskPsvColumnType : uint8_t {
    veskPsvColumnUnknown = 0,
    veskPsvColumnDec = 1,
    veskPsvColumnHex = 2,
    veskPsvColumnString = 3,
};

// Indexed by veskPsvColumnType.
extern const char* const _veskColTypeStrings[4];

inline constexpr uint32_t veskPsvUnmappedField = 0xFFFFFFFFu;

struct veskPsvManifestHeader {
    const char* name = "";  // into the reader's text copy
    veskPsvColumnType type = veskPsvColumnUnknown;
    uint32_t width = 0;
    uint32_t fieldIndex = veskPsvUnmappedField;  // row of the fields table this column feeds
};

struct veskPsvManifestMetadata {
    const char* key;
    const char* value;
};

class veskPsvReader {
public:
    explicit veskPsvReader(ocMemoryAllocator& allocator);
    virtual ~veskPsvReader();
    veskPsvReader(const veskPsvReader&) = delete;
    veskPsvReader& operator=(const veskPsvReader&) = delete;

    // A reader that answers false fills its header records itself before the first data line.
    virtual bool ShouldParseHeader() { return true; }
    virtual bool OnHeaders() = 0;
    virtual bool OnEntry() = 0;
    // text is the field's NUL-terminated, writable text inside the reader's copy.
    virtual bool OnField(char* text, uint32_t length, const veskPsvManifestHeader& header) = 0;
    virtual bool OnEnd() = 0;

    // Copies the text, then handles it line by line; the result is OnEnd() unless a line failed.
    bool Read(const char* text, size_t length);
    // One line from start up to its terminating NUL at end (writable), without OnEnd().
    bool ReadLine(char* start, char* end);

    bool ReadMetaLine(char* text, size_t length);
    bool ReadHeaderLine(char* text, size_t length);
    bool ReadEntryLine(char* text, size_t length);

    const ocVector<veskPsvManifestHeader>& Headers() const { return m_headers; }
    const ocVector<veskPsvManifestMetadata>& Metadata() const { return m_metadata; }
    uint32_t LineNumber() const { return m_lineNumber; }

protected:
    ocMemoryAllocator* m_allocator;
    ocVector<veskPsvManifestHeader> m_headers;
    ocVector<veskPsvManifestMetadata> m_metadata;
    ocVector<char> m_text;
    uint32_t m_lineNumber = 0;
};

// Field conversions. Parsers take the field's text and length; serializers behave like snprintf.
bool veskPsvManifestFieldParse(const char* text, uint32_t length, const char*& value);
bool veskPsvManifestFieldParse(const char* text, uint32_t length, uint32_t& value);
bool veskPsvManifestFieldParse(const char* text, uint32_t length, veskKey& value);
bool veskPsvManifestFieldParse(const char* text, uint32_t length, bool& value);
size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, const char* value);
size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, uint32_t value);
size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, const veskKey& value);
size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, bool value);

template <class T>
bool _veskPsvManifestFieldParse(const char* text, uint32_t length, void* destination) {
    return veskPsvManifestFieldParse(text, length, *static_cast<T*>(destination));
}
template <class T>
size_t _veskPsvManifestFieldSerialize(char* buffer, size_t size, const void* source) {
    return veskPsvManifestFieldSerialize(buffer, size, *static_cast<const T*>(source));
}

enum : uint32_t {
    veskPsvFieldOptional = 1u << 0,
    veskPsvFieldList = 1u << 1,
    veskPsvFieldString = 1u << 2,
};

// One row of a fields traits table.
struct veskPsvManifestField {
    const char* name;
    uint64_t valueSize;
    uint64_t valueAlignment;
    uint64_t valueOffset;  // inside the entry record
    uint64_t countOffset;  // of the u32 element count, list rows only
    bool (*parse)(const char* text, uint32_t length, void* destination);
    size_t (*serialize)(char* buffer, size_t size, const void* source);
    uint32_t flags;
    uint32_t type;  // veskPsvColumnType
    uint32_t width;
};

// The published, read-only result of a typed read; owner holds all of its memory.
template <class EntryT>
struct veskPsvManifest {
    using Entry = EntryT;
    const veskPsvManifestHeader* headers;
    uint32_t headerCount;
    const veskPsvManifestMetadata* metadata;
    uint32_t metadataCount;
    const Entry* entries;
    uint32_t entryCount;
    veskPsvReader* owner;
};

// Shared, non-template part of the typed reader.
class _veskPsvTypedReaderBase : public veskPsvReader {
public:
    static constexpr uint32_t kMaxFields = 64;

    _veskPsvTypedReaderBase(ocMemoryAllocator& allocator, const veskPsvManifestField* fields,
                            uint32_t fieldCount);
    ~_veskPsvTypedReaderBase() override;

    bool OnHeaders() override;
    bool OnField(char* text, uint32_t length, const veskPsvManifestHeader& header) override;

protected:
    // The entry record that fields go into.
    virtual unsigned char* CurrentEntry() = 0;
    bool ParseArrayField(char* text, uint32_t length, const veskPsvManifestField& row);

    const veskPsvManifestField* m_fields;
    uint32_t m_fieldCount;
    ocVector<void*> m_arrays;  // one per non-empty list field
};

template <class ManifestT, class Traits>
class veskPsvManifestReader : public _veskPsvTypedReaderBase {
public:
    using Manifest = ManifestT;
    using Entry = typename Traits::Entry;
    using Comparator = bool (*)(const Entry& a, const Entry& b);

    explicit veskPsvManifestReader(ocMemoryAllocator& allocator, Comparator comparator = nullptr)
        : _veskPsvTypedReaderBase(allocator, Traits::Fields,
                                  sizeof(Traits::Fields) / sizeof(Traits::Fields[0])),
          m_entries(allocator),
          m_manifest{},
          m_comparator(comparator) {
        static_assert(sizeof(Traits::Fields) / sizeof(Traits::Fields[0]) <= kMaxFields);
    }

    bool OnEntry() override {
        m_entries.EmplaceBack();
        return true;
    }

    bool OnEnd() override {
        if (m_comparator != nullptr && m_entries.Size() > 1) SortEntries();
        m_manifest.headers = m_headers.Data();
        m_manifest.headerCount = m_headers.Size();
        m_manifest.metadata = m_metadata.Data();
        m_manifest.metadataCount = m_metadata.Size();
        m_manifest.entries = m_entries.Data();
        m_manifest.entryCount = m_entries.Size();
        m_manifest.owner = this;
        return true;
    }

    Manifest* GetManifest() { return &m_manifest; }

protected:
    unsigned char* CurrentEntry() override { return reinterpret_cast<unsigned char*>(&m_entries.Back()); }

private:
    void SortEntries();

    ocVector<Entry> m_entries;
    Manifest m_manifest;
    Comparator m_comparator;
};

// Reads text into a manifest owned by a reader on the persistent allocator; null when the text is
// not a valid table (the reason is logged). Destroy with veskPsvDestroyManifest.
template <class Reader>
typename Reader::Manifest* veskPsvCreateManifest(const char* text, size_t length) {
    void* memory =
        g_veskPersistentMemoryAllocator.Alloc(sizeof(Reader), alignof(Reader) < 16 ? 16 : alignof(Reader));
    if (memory == nullptr) return nullptr;
    Reader* reader = new (memory) Reader(g_veskPersistentMemoryAllocator);
    if (!reader->Read(text, length)) {
        reader->~Reader();
        g_veskPersistentMemoryAllocator.Free(memory);
        return nullptr;
    }
    return reader->GetManifest();
}

template <class Manifest>
void veskPsvDestroyManifest(Manifest* manifest) {
    if (manifest == nullptr) return;
    veskPsvReader* owner = manifest->owner;
    owner->~veskPsvReader();
    g_veskPersistentMemoryAllocator.Free(owner);
}

template <class ManifestT, class Traits>
void veskPsvManifestReader<ManifestT, Traits>::SortEntries() {
    Comparator less = m_comparator;
    ocSort(m_entries.begin(), m_entries.end(), [less](const Entry& a, const Entry& b) { return less(a, b); });
}

class veskPsvWriter {
public:
    explicit veskPsvWriter(ocMemoryAllocator& allocator);
    veskPsvWriter(ocMemoryAllocator& allocator, uint32_t initialCapacity, uint32_t growthStep);
    virtual ~veskPsvWriter();

    void WriteCommentLine(const char* text);
    void WriteMetadataLine(const veskPsvManifestMetadata& metadata);
    void WriteHeaderLine(const veskPsvManifestHeader* headers, uint32_t count);

    veskBufferWriter& Buffer() { return m_buffer; }
    const unsigned char* Data() const { return m_buffer.Data(); }
    uint32_t Size() const { return m_buffer.Size(); }

protected:
    veskBufferWriter m_buffer;
};
