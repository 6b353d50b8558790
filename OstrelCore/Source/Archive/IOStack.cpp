/*
 * Builds layered I/O stacks and manages the counted records of open files that run through them. A
 * key selects the layers; a finished stack is kept in a process-wide list and shared by later
 * requests for the same key. Call enters a stack at its top, and a layer's operation uses PassOn
 * to reach the next one down. A file record is allocated as one block with its name, sector table
 * and handler room, and its last Release sends k_close through the stack before freeing it.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Ostrel/File.h"
#include "Ostrel/Module.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaRepair.h"
#include "Ostrel/StrovaSectors.h"

namespace System_Strova {

// Relies on Hoist having closed the gaps: the record directly below either has the next
// implementation or there is none further down, so one step is enough. A missing operation is
// reported as false.
bool PassOn(Svasystem* layer, SvaParams* params) {
    Svasystem* below = layer->below;
    if (!below || params->operation >= Ostrel::Strova::k_operationCount) return false;
    Ostrel::Strova::Operation op = below->ops[params->operation];
    return op ? op(below, params) : false;
}

bool Call(Svasystem* top, SvaParams* params) {
    if (!top || params->operation >= Ostrel::Strova::k_operationCount) return false;
    Ostrel::Strova::Operation op = top->ops[params->operation];
    return op ? op(top, params) : false;
}

// Moves the slot's whole column up by one when the top has no entry. With the top empty, then f,
// then g, the result is f, g, empty. Simply copying f to the top would leave it in two records,
// and its PassOn would then call f again. An operation can therefore run with a layer pointer
// other than the record it was defined in.
void Hoist(Svasystem* record, uint32_t slot) {
    if (record->ops[slot]) return;
    Svasystem* current = record;
    while (current->below) {
        current->ops[slot] = current->below->ops[slot];
        current = current->below;
    }
    current->ops[slot] = nullptr;
}

void HoistAll(Svasystem* record) {
    for (uint32_t s = 0; s < Ostrel::Strova::k_operationCount; ++s) Hoist(record, s);
}

// The top record keeps its address while its old contents move to a heap copy beneath it, so a
// pointer to the top of a stack stays valid as layers are added. The allocation comes first, so a
// failure throws with the stack unchanged.
void Push(Svasystem* top, const Svasystem& layer) {
    Svasystem* copy = static_cast<Svasystem*>(std::malloc(sizeof(Svasystem)));
    if (!copy) throw std::bad_alloc();
    *copy = *top;
    *top = layer;
    top->below = copy;
    // The top carries the union of the bits of all layers under it, so a test for a layer needs no
    // walk.
    top->bits = copy->bits | layer.bits;
    HoistAll(top);
}

// Frees the layers below but not the record itself, which is embedded in a list node.
void ClearStack(Svasystem* record) {
    Svasystem* r = record->below;
    while (r) {
        Svasystem* next = r->below;
        std::free(r);
        r = next;
    }
    record->below = nullptr;
}

// Layers are pushed from the bottom up, so the last one pushed sees an operation first. The first
// three keys exclude one another, with k_keyStrova winning. For example, k_keyBase | k_keyLock
// gives lock, userdata, base and the null stack, from top to bottom. Changing the order of these
// lines changes the order in which the layers handle every operation.
void InitStack(Svasystem* top, int32_t key) {
    if (key & k_keyStrova) Push(top, s_strovastack);
    else if (key & k_keyMemory) Push(top, s_memorystack);
    else if (key & k_keyBase) Push(top, s_basestack);
    // This bit works the other way round from the rest: the layer is present unless the key asks
    // to leave it out.
    if (!(key & k_keyNoUserdata)) Push(top, s_userdatastack);
    if (key & k_keyDelta) Push(top, s_deltastack);
    if (key & k_keyChecksum) Push(top, s_checksumstack);
    if (key & k_keyAlign) Push(top, s_alignstack);
    if (key & k_keyVerify) {
        Push(top, s_verifystack);
        Push(top, s_cachestack);
    }
    if (key & k_keyMetadata) Push(top, s_metadatastack);
    if (key & k_keyMD5Verify) Push(top, s_md5verifystack);
    if (key & k_keyLock) Push(top, s_lockstack);
}

}  // namespace System_Strova

using Ostrel::Strova::Svasystem;

// The list of built stacks: appended under the mutex, walked without it.
class SvaSystemList {
public:
    struct Node {
        int32_t key;
        Svasystem top;
        std::atomic<Node*> next;
    };
    struct Implementation {
        std::atomic<Node*> head{nullptr};
        Ostrel::Lock::Mutex mutex;
        // Counts builds, including those thrown away after a lost race, so it can exceed the
        // number of nodes in the list.
        std::atomic<int32_t> built{0};

        Implementation() { Ostrel::Lock::MutexCreate(mutex); }
        ~Implementation() {
            for (Node* n = head.load(); n;) {
                Node* next = n->next.load();
                System_Strova::ClearStack(&n->top);
                std::free(n);
                n = next;
            }
            Ostrel::Lock::MutexDestroy(mutex);
        }

        // Runs without the mutex, so two threads may build the same key at once. Publish keeps one
        // of the two nodes and discards the other.
        Node* Build(int32_t key) {
            Node* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
            if (!node) throw std::bad_alloc();
            node->key = key;
            node->top = System_Strova::s_nullstack;
            System_Strova::InitStack(&node->top, key);
            built.fetch_add(1);
            return node;
        }

        void Discard(Node* node) {
            System_Strova::ClearStack(&node->top);
            std::free(node);
        }

        // Can walk without the mutex because nodes are only appended, and are freed only by the
        // destructor. The acquire loads pair with the release store in Publish, so a node that is
        // seen here is completely built.
        Node* Find(int32_t key) const {
            for (Node* n = head.load(std::memory_order_acquire); n; n = n->next.load(std::memory_order_acquire)) {
                if (n->key == key) return n;
            }
            return nullptr;
        }

        // Publishes a node unless another thread published the key first; returns the published one.
        Node* Publish(Node* node) {
            Ostrel::Lock::MutexEnter(mutex);
            // The search is repeated under the mutex because another thread may have published the
            // key after the caller's own search missed. Without it the list could hold two stacks
            // for one key.
            Node* found = Find(node->key);
            if (found) {
                Discard(node);
            } else {
                std::atomic<Node*>* tail = &head;
                while (Node* n = tail->load()) tail = &n->next;
                // This store makes the node visible to readers, so nothing in its stack may be
                // changed afterwards without synchronisation.
                tail->store(node, std::memory_order_release);
                found = node;
            }
            Ostrel::Lock::MutexLeave(mutex);
            return found;
        }

        void InitializeNewStackAtHead(Node* node, int32_t key) {
            if (!node) node = Build(key);
            Publish(node);
        }

        // The returned pointer refers into a list node and is shared by all users of the key. It
        // becomes invalid when ShutdownProc deletes the list.
        Svasystem* FindStack(int32_t key) {
            if (!head.load(std::memory_order_acquire)) InitializeNewStackAtHead(nullptr, key);
            if (Node* n = Find(key)) return &n->top;
            return &Publish(Build(key))->top;
        }
    };

    static Implementation* Get();
    static void ShutdownProc();
    static int32_t Built() {
        Implementation* i = s_implementation.load();
        return i ? i->built.load() : 0;
    }

    static std::atomic<Implementation*> s_implementation;
};

std::atomic<SvaSystemList::Implementation*> SvaSystemList::s_implementation{nullptr};

namespace {
// Statically initialised, so Get can be called before any constructor has run.
pthread_mutex_t s_listCreate = PTHREAD_MUTEX_INITIALIZER;
}

SvaSystemList::Implementation* SvaSystemList::Get() {
    Implementation* i = s_implementation.load(std::memory_order_acquire);
    if (i) return i;
    pthread_mutex_lock(&s_listCreate);
    // Checked again under the mutex, since another thread may have created the list while this one
    // was waiting.
    i = s_implementation.load();
    if (!i) {
        i = new Implementation();
        s_implementation.store(i, std::memory_order_release);
        // Outlives the list: if Get creates a new one after ShutdownProc, the callback is not
        // registered a second time.
        static bool registered = false;
        if (!registered) {
            registered = true;
            Ostrel::Using::Register("System_Strova::IOStackManager", ShutdownProc);
            Ostrel::Using::StartUsing("Ostrel::Memory");
        }
    }
    pthread_mutex_unlock(&s_listCreate);
    return i;
}

void SvaSystemList::ShutdownProc() {
    pthread_mutex_lock(&s_listCreate);
    delete s_implementation.exchange(nullptr);
    pthread_mutex_unlock(&s_listCreate);
}

namespace System_Strova {

Svasystem* FindIOStackManager(int32_t key) { return SvaSystemList::Get()->FindStack(key); }

int32_t CountStacks(int32_t key) {
    SvaSystemList::Implementation* i = SvaSystemList::Get();
    int32_t n = 0;
    for (SvaSystemList::Node* node = i->head.load(); node; node = node->next.load()) n += node->key == key;
    return n;
}

// Handle records.

void InitializeHandle(SvaHandleRecord* record, SvaParams* params) {
    if (params->flags & 0x10000) return;
    if (params->block) record->block = *params->block;
    record->blockIndex = params->blockIndex;
    record->position = 0;
    // memmove allows params->name to point at the record's own name. The room behind Name() was
    // sized by GetPrealloc, so a longer name than the one given there would run into the next
    // part.
    if (params->name) std::memmove(record->Name(), params->name, std::strlen(params->name) + 1);
}

// Takes one reference on the archive that holds the file and, if the file was opened through a
// different handle, one on that archive as well. With flag 0x10000 it takes none and still
// succeeds.
bool AddArchiveRef(SvaHandleRecord* record, SvaParams* params) {
    if (params->flags & 0x10000) return true;
    if (!record->archive) return false;
    if (record->archiveHandle && record->archiveHandle != record->archive->handle) {
        if (!System_SFile::GetArchivePtr(record->archiveHandle, true)) return false;
    }
    record->archive->AddInternalArchiveRef();
    return true;
}

void RemoveArchiveRef(SvaHandleRecord* record) {
    System_SFile::ARCHIVEREC* archive = record->archive;
    const uint64_t opening = record->archiveHandle;
    record->archive = nullptr;
    record->archiveHandle = 0;
    if (!archive) return;
    // Read before the reference is dropped, because the archive may be gone afterwards.
    const uint64_t own = archive->handle;
    archive->RemoveInternalArchiveRef();
    if (opening && opening != own) {
        // Looked up without adding a reference, since the aim is to give back the one taken by
        // AddArchiveRef.
        if (System_SFile::ARCHIVEREC* other = System_SFile::GetArchivePtr(opening, false)) {
            other->RemoveInternalArchiveRef();
        }
    }
}

uint32_t SvaHandleRecordPrealloc::GetSvaHandleRecordSize_() {
    return static_cast<uint32_t>(sizeof(SvaHandleRecord));
}

uint32_t SvaHandleRecordPrealloc::GetFilenameSize_(const char* name) {
    return name ? static_cast<uint32_t>(std::strlen(name) + 1) : 1;
}

// Returns the bytes to reserve, or 0 when no table is needed. With a file size of 10000 and
// 4096-byte sectors, 9999 / 4096 is 2, so the size is 2 * 4 + 12 = 20. Entries with flag 0x1000000
// and files of a single sector get the minimum of 12.
uint32_t SvaHandleRecordPrealloc::GetSectorTableSize_(const System_SFile::ARCHIVEREC* archive,
                                                     const System_SFile::BLOCKENTRY* block, uint32_t openFlags) {
    if (!block || !(block->flags & 0xFF00)) return 0;
    uint64_t size = 12;
    if (!(block->flags & 0x1000000)) {
        const uint64_t sector = archive && archive->sectorSize ? archive->sectorSize : 4096;
        size = (block->fileSize ? (block->fileSize - 1) / sector : 0) * 4 + 12;
        // The size comes from the entry's file size; a table that cannot fit in the stored bytes is
        // refused when it is read, so no room is reserved for it.
        if (size - 4 > block->compressedSize) return 0;
    }
    // Open flag 0x20000 drops the table only when there is more than one sector; the 12-byte form
    // is still reserved.
    if ((openFlags & 0x20000) && size > 12) return 0;
    return size > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<uint32_t>(size);
}

uint32_t SvaHandleRecordPrealloc::GetIOHandlerSize_() {
    return k_handlerRoom;
}

uint32_t SvaHandleRecordPrealloc::GetErrHandlerSize_(uint32_t openFlags) {
    (void)openFlags;
    return Ostrel::Strova::k_errorHandlerRoom;
}

namespace {

// Gives the byte offset of a part, and for part 5 the size of the whole block. The table is
// aligned to 8 bytes and the handler to 16: if the name ends at 301, the table starts at 304, and
// with a 20-byte table the handler starts at 336. Allocation and later lookups must pass the same
// name, block and flags, or the offsets will not agree.
uint64_t PartOffset(int part, const char* name, const System_SFile::ARCHIVEREC* archive,
                    const System_SFile::BLOCKENTRY* block, uint32_t openFlags) {
    using P = SvaHandleRecordPrealloc;
    const uint64_t nameEnd = P::GetSvaHandleRecordSize_() + P::GetFilenameSize_(name);
    const uint64_t tableStart = (nameEnd + 7) & ~uint64_t(7);
    const uint64_t handlerStart = (tableStart + P::GetSectorTableSize_(archive, block, openFlags) + 15) & ~uint64_t(15);
    switch (part) {
        case 0: return 0;
        case 1: return P::GetSvaHandleRecordSize_();
        case 2: return tableStart;
        case 3: return handlerStart;
        case 4: return handlerStart + P::GetIOHandlerSize_();
        default: return handlerStart + P::GetIOHandlerSize_() + P::GetErrHandlerSize_(openFlags);
    }
}

}  // namespace

void* SvaHandleRecordPrealloc::GetPreallocPart(void* base, int part, const char* name,
                                               const System_SFile::ARCHIVEREC* archive,
                                               const System_SFile::BLOCKENTRY* block, uint32_t openFlags) {
    if (part < 0 || part > 4) return nullptr;
    return static_cast<uint8_t*>(base) + PartOffset(part, name, archive, block, openFlags);
}

SvaHandleRecord* SvaHandleRecordPrealloc::GetPrealloc(const char* name, const System_SFile::ARCHIVEREC* archive,
                                                      const System_SFile::BLOCKENTRY* block, uint32_t openFlags) {
    // Zeroed memory leaves an empty name when none is given.
    void* memory = std::calloc(1, static_cast<size_t>(PartOffset(5, name, archive, block, openFlags)));
    if (!memory) return nullptr;
    SvaHandleRecord* record = new (memory) SvaHandleRecord();
    if (name) std::memcpy(record->Name(), name, std::strlen(name) + 1);
    return record;
}

void SvaHandleRecordPrealloc::FreePrealloc(SvaHandleRecord* record) { std::free(record); }

}  // namespace System_Strova

namespace Ostrel::Strova {

SvaHandleRecord::SvaHandleRecord()
    : block{}, blockIndex(0), position(0), stream(nullptr), nameCopy(nullptr), checksumData(nullptr),
      lockMutex(nullptr), ioHandler(nullptr), errorHandler(nullptr), readFunction(nullptr),
      writeFunction(nullptr), stack(nullptr), archive(nullptr), archiveHandle(0), refCount(0), memory(nullptr),
      cacheData(nullptr), verifyData(nullptr), deltaData(nullptr), md5VerifyData(nullptr), userDataOffset(0),
      repaired(0), deltaSourceAvailable(1) {}

void SvaHandleRecord::Acquire() { __atomic_add_fetch(&refCount, 1, __ATOMIC_ACQ_REL); }

// The record must come from malloc or calloc, as it is released with free and no destructor runs.
// The close operation still needs the record's fields, so it goes first.
void SvaHandleRecord::Release() {
    if (__atomic_sub_fetch(&refCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    System_Strova::SvaParams params{};
    params.operation = k_close;
    params.record = this;
    System_Strova::Call(stack, &params);
    std::free(this);
}

bool SvaHandleRecord::Flush() { return stream && Ostrel::File::Flush(stream); }

Svasystem* InitializeStrovaStacks() { return System_Strova::FindIOStackManager(System_Strova::k_keyBase); }

}  // namespace Ostrel::Strova

// Counted handle records.

HSFILERecord::HSFILERecord(Ostrel::Strova::SvaHandleRecord* record) : m_record(record) {}

HSFILERecord::HSFILERecord(const HSFILERecord& other) : m_record(other.m_record) {
    if (m_record) m_record->Acquire();
}

HSFILERecord& HSFILERecord::operator=(const HSFILERecord& other) {
    // Acquiring before releasing keeps the record alive when an object is assigned to itself or to
    // another holder of the same record.
    if (other.m_record) other.m_record->Acquire();
    Release();
    m_record = other.m_record;
    return *this;
}

HSFILERecord::~HSFILERecord() { Release(); }

void HSFILERecord::Release() {
    if (m_record) m_record->Release();
    m_record = nullptr;
}

Ostrel::File::StreamRecord* HSFILERecord::GetArchiveFileHandle() const { return m_record ? m_record->stream : nullptr; }

bool HSFILERecord::GetIsDelta() const { return m_record && m_record->block.isDelta; }

int64_t HSFILERecord::GetFileSize() const {
    int64_t size = -1;
    if (!m_record || !m_record->stack || !System_Strova::GetFileSize(m_record, &size)) return -1;
    return size;
}

bool HSFILERecord::GetPhysicalAddressSpan(int64_t* start, int32_t* length, bool flag) const {
    return m_record && System_Strova::GetPhysicalSpan(m_record, start, length, flag);
}
