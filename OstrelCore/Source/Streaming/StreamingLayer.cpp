// The streaming layer of the file-system stack: manifest-listed paths open as one shared record per
// file, served from the file's storage unit; existence, facts and listings come from the manifest;
// everything else goes to the layer below.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Ostrel/Manifest.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/StorageUnit.h"
#include "Ostrel/Streaming.h"
#include "StreamingInternal.h"

namespace System_File {
namespace Stacked {

using Ostrel::Storage::LinkOf;
using Ostrel::Storage::StorageUnit;
using Ostrel::Storage::StreamingLink;
using Ostrel::Streaming::ManifestInfo;
namespace Manifests = Ostrel::Streaming::Manifests;

// While this is false, stream_writep refuses writes to streamed records; plain streams are not
// affected.
bool g_callerGuaranteesStreamingWriteHasProperData = false;
// Counts only while the flag above is set: a write then marks its range in the store's bit field
// and leaves the caller's buffer unread.
bool g_streamingWritesUpdateLocalityOnly = false;

namespace {

// Also false when there is no layer below, as for the stand-alone layer that PopStreaming runs.
bool Forward(const FileSystemPtr& self, FileParms* p) {
    return self && self->next && Execute(self->next, p);
}

// The item of a listed path whose enabled flag is set, with its inode number.
Manifests::FileItem* ListedItem(const char* path, int32_t* inode = nullptr) {
    if (!path) return nullptr;
    ManifestInfo* manifest = ManifestInfo::Get();
    const int32_t number = manifest->m_inodeTracker.GetInode(path);
    // The number is handed out before the range check, so a caller may see a negative one. A null
    // path leaves it untouched.
    if (inode) *inode = number;
    return number < 0 ? nullptr : manifest->GetFileItem(number);
}

// Null both for a plain stream, which has no link, and for a link that holds no unit.
StorageUnit* UnitOf(Ostrel::File::StreamRecord* stream) {
    StreamingLink* link = LinkOf(stream);
    return link ? link->unit : nullptr;
}

void FillStreamFacts(Ostrel::File::FileInfo& info, const char* name, int64_t size) {
    info = Ostrel::File::FileInfo{};
    info.name = name;
    info.size = size;
    info.attributes = 0x20;
    info.type = 1;
    info.isRegular = 1;
}

// Per-file operations that have no meaning for a streamed record, which has no descriptor.
bool PlainOnly(const FileSystemPtr& self, FileParms* p) {
    if (LinkOf(p->stream)) return false;
    return Forward(self, p);
}

bool stream_close(const FileSystemPtr& self, FileParms* p) {
    Ostrel::File::StreamRecord* stream = p->stream;
    // This runs before the link is looked up, so with the flag set plain streams are flushed too.
    if (Ostrel::Streaming::s_StreamingFlush && stream) Ostrel::File::Flush(stream);
    StreamingLink* link = LinkOf(stream);
    if (!link) return Forward(self, p);
    // A record without a unit has no share to give back, so it is freed without touching the
    // table.
    if (!link->unit) {
        std::free(stream);
        return true;
    }
    LockAndMap* table = LockAndMap::Get();
    Ostrel::Lock::MutexEnter(table->mutex);
    // The count changes only under the table mutex, so an open of the same file cannot pick up the
    // record between the last close and its removal from the table.
    if (--link->openCount > 0) {
        Ostrel::Lock::MutexLeave(table->mutex);
        return true;
    }
    auto it = table->map.find(link->inode);
    // The entry goes only if it still points at this record; the inode may be absent or belong to
    // another one.
    if (it != table->map.end() && it->second == stream) table->map.erase(it);
    StorageUnit* unit = link->unit;
    link->unit = nullptr;
    Ostrel::Lock::MutexLeave(table->mutex);
    // The record is already out of the table, so the unit can be released without holding up other
    // opens. The single free also covers the link and the path, which stream_open put in the same
    // block.
    unit->Release();
    std::free(stream);
    return true;
}

bool stream_dirwalk_collect(const Ostrel::File::ProcessDirParms& entry) {
    auto* names = static_cast<std::map<std::string, bool>*>(entry.userData);
    (*names)[entry.name ? entry.name : ""] = entry.isDirectory != 0;
    return true;
}

bool stream_dirwalk(const FileSystemPtr& self, FileParms* p) {
    // The map merges both sources, drops duplicates and hands names out in sorted order. The
    // callback and userData are swapped in a copy of the parameters, so the caller's own stay
    // usable for the final loop.
    std::map<std::string, bool> names;
    FileParms below = *p;
    below.userData = &names;
    below.callback = &stream_dirwalk_collect;
    // The result is ignored: a directory known only to the manifest fails below but must still be
    // listed.
    Forward(self, &below);
    // emplace keeps an existing entry, so a name found below retains its own directory flag.
    for (const std::string& name : Ostrel::Streaming::FileManifest::GetFileList(p->name)) names.emplace(name, false);
    for (std::string name : Ostrel::Streaming::FileManifest::GetDirList(p->name)) {
        // Manifest directory names carry one trailing character, dropped here so that they merge
        // with the same names from below.
        if (!name.empty()) name.pop_back();
        names.emplace(name, true);
    }
    for (const auto& [name, isDirectory] : names) {
        char copy[1024];
        std::strncpy(copy, name.c_str(), sizeof copy - 1);
        copy[sizeof copy - 1] = '\0';
        const Ostrel::File::ProcessDirParms entry{p->name, copy, p->userData, static_cast<uint8_t>(isDirectory)};
        // A callback that returns false ends the walk and makes it fail. With no callback the walk
        // fails at the first name, while an empty listing succeeds.
        if (!p->callback || !p->callback(entry)) return false;
    }
    return true;
}

bool stream_exists(const FileSystemPtr& self, FileParms* p) {
    // The answer is in info->type, not in the return value. Callers that pass no info get the
    // storage inside the parameters.
    if (!p->info) p->info = &p->infoStorage;
    if (!p->name) {
        p->info->type = 0;
        return true;
    }
    if (Manifests::FileItem* item = ListedItem(p->name)) {
        // A listed file counts as existing whether or not any of its bytes have been fetched; an
        // empty one gets type 2 instead of 1.
        p->info->type = item->m_size != 0 ? 1 : 2;
        return true;
    }
    return Forward(self, p);
}

bool stream_flush(const FileSystemPtr& self, FileParms* p) {
    if (!LinkOf(p->stream)) return Forward(self, p);
    Ostrel::Storage::StorageUnitHandle unit(p->stream);
    // Fetched chunks still waiting for the storage thread go to the partial file now, so that closing
    // the last open of a file does not drop them.
    if (unit) unit->Flush();
    return true;
}

bool stream_getfileinfo(const FileSystemPtr& self, FileParms* p) {
    // With a name the facts are built from the manifest; without one they come from the open
    // record.
    if (p->name) {
        Manifests::FileItem* item = ListedItem(p->name);
        if (!item) return Forward(self, p);
        if (!p->info) p->info = &p->infoStorage;
        Ostrel::File::FileInfo& info = *p->info;
        info = Ostrel::File::FileInfo{};
        info.name = p->name;
        info.size = item->m_size;
        info.attributes = 0x20;
        info.type = item->m_size <= 0 ? 2 : 1;
        info.isRegular = 1;
        // The partial file below holds the bytes, not their size: only its times are taken.
        FileParms below = *p;
        below.info = &below.infoStorage;
        // A missing partial file is no error: the times then keep their cleared values.
        if (Forward(self, &below) && below.info && below.info->type == 1) {
            info.time = below.info->time;
            info.modifyTime = below.info->modifyTime;
        }
        return true;
    }
    StreamingLink* link = LinkOf(p->stream);
    if (!link) return Forward(self, p);
    // The size is read from the manifest again, so a record opened earlier follows a changed item.
    // Both copies of the facts are updated together.
    if (Manifests::FileItem* item = ManifestInfo::Get()->GetFileItem(link->inode)) {
        p->stream->info.size = item->m_size;
        link->info.size = item->m_size;
    }
    // This points into the shared record, so it is valid only until the record is freed by the
    // last close or by StreamingShutdown.
    p->info = &p->stream->info;
    return true;
}

// The table mutex is held from the lookup until the new record is in the table. Otherwise two
// threads opening the same file could each build a record and lose the sharing.
bool stream_open(const FileSystemPtr& self, FileParms* p) {
    if (!p->name) return false;
    int32_t inode = -1;
    Manifests::FileItem* item = ListedItem(p->name, &inode);
    if (!item) return Forward(self, p);
    const int64_t size = item->m_size;
    const int32_t version = item->m_fileVersion;
    LockAndMap* table = LockAndMap::Get();
    Ostrel::Lock::MutexEnter(table->mutex);
    auto it = table->map.find(inode);
    if (it != table->map.end()) {
        auto* shared = static_cast<Ostrel::File::StreamRecord*>(it->second);
        // Later opens get the same pointer and only raise the count; their mode and prealloc are
        // not looked at. Each needs its own close.
        ++LinkOf(shared)->openCount;
        Ostrel::Lock::MutexLeave(table->mutex);
        p->stream = shared;
        return true;
    }
    const size_t length = std::strlen(p->name);
    // One zeroed block holds the record, then the link, then the path with its terminator, so one
    // free releases all three. Anything added to the layout must be counted in this size.
    auto* record = static_cast<Ostrel::File::StreamRecord*>(
        std::calloc(1, sizeof(Ostrel::File::StreamRecord) + sizeof(StreamingLink) + length + 1));
    if (!record) {
        Ostrel::Lock::MutexLeave(table->mutex);
        return false;
    }
    auto* link = reinterpret_cast<StreamingLink*>(record + 1);
    record->path = reinterpret_cast<char*>(link + 1);
    std::memcpy(record->path, p->name, length + 1);
    Ostrel::Storage::StorageUnitHandle unit(p->name, false);
    // A store that matches name, size and version is kept, along with the bytes it already has. A
    // new version in the manifest fails the match and brings a new store.
    if (!unit->m_backingStore || !unit->m_backingStore->IsMatch(p->name, size, version)) {
        Ostrel::Storage::PartialFileBase* store = nullptr;
        // This mode bit chooses split storage over a single partial file, and only when a store
        // has to be created.
        if (p->mode & 0x8000)
            store = Ostrel::Storage::SplitPartialFile::CreateShared(self->next, p->name, size, version, p->prealloc);
        else
            store = Ostrel::Storage::PartialFile::CreateShared(self->next, p->name, size, version, p->prealloc);
        if (!store) {
            Ostrel::Storage::PushError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file", 20);
            // The handle is let go before the mutex. Nothing was put in the table, so the next
            // open starts afresh.
            unit.Release();
            std::free(record);
            Ostrel::Lock::MutexLeave(table->mutex);
            return false;
        }
        unit->SetBackingStore(store, size);
        unit->SetCacheSource();
        unit->SetHttpSource(inode, size);
    }
    // This reference belongs to the record and outlives the local handle; stream_close or
    // StreamingShutdown gives it back.
    unit->Acquire();
    link->unit = unit.Get();
    link->inode = inode;
    link->openCount = 0;
    // The record's own copy of the path is passed, so the facts do not depend on the caller's
    // string after the open returns.
    FillStreamFacts(record->info, record->path, size);
    link->info = record->info;
    record->infoValid = 1;
    record->streamUnit = link;
    table->map[inode] = record;
    link->openCount = 1;
    Ostrel::Lock::MutexLeave(table->mutex);
    p->stream = record;
    return true;
}

bool stream_read(const FileSystemPtr& self, FileParms* p) {
    // A streamed record keeps no file position, so only reads with an explicit offset, through
    // stream_readp, are served.
    if (LinkOf(p->stream)) return false;
    return Forward(self, p);
}

bool stream_readp(const FileSystemPtr& self, FileParms* p) {
    if (!UnitOf(p->stream)) return Forward(self, p);
    Ostrel::Storage::StorageUnitHandle unit(p->stream);
    // FetchData takes the count as a 64-bit in-out value. The caller's count is changed only on
    // success and may come back different from the request.
    int64_t count = p->count;
    const bool ok = unit->FetchData(p->offset, count, p->buffer);
    if (ok) p->count = static_cast<int32_t>(count);
    return ok;
}

bool stream_unlink(const FileSystemPtr& self, FileParms* p) {
    // Deleting a streamed file reports success without passing the call down, so its stored bytes
    // stay.
    if (Ostrel::Streaming::IsStreamedFile(p->name)) return true;
    return Forward(self, p);
}

bool stream_writep(const FileSystemPtr& self, FileParms* p) {
    StreamingLink* link = LinkOf(p->stream);
    if (!link) return Forward(self, p);
    if (!g_callerGuaranteesStreamingWriteHasProperData || !link->unit) return false;
    Ostrel::Storage::StorageUnitHandle unit(p->stream);
    if (!unit->m_backingStore) return false;
    if (g_streamingWritesUpdateLocalityOnly) {
        unit->m_backingStore->UpdateBitFieldUnaligned(p->offset, p->count);
        return true;
    }
    return unit->m_backingStore->WriteUnaligned(p->buffer, p->offset, p->count);
}

bool stream_shutdown(const FileSystemPtr& self, FileParms* p) {
    // The order matters: StreamingShutdown still locks and empties the table, so the table can be
    // released only afterwards.
    StreamingShutdown();
    LockAndMap::Release();
    return Forward(self, p);
}

}  // namespace

// Entries are matched by position, not by the names in the comments. Moving or dropping a line
// would send operations to the wrong handler.
const Functions s_streamstack = {{
    /* CheckSparseFileSupport */ &Forward,
    /* SetWorkingDirectory */ &Forward,
    /* Close */ &stream_close,
    /* Create */ &Forward,
    /* GetWorkingDirectory */ &Forward,
    /* ProcessDirFast */ &stream_dirwalk,
    /* Exists */ &stream_exists,
    /* Flush */ &stream_flush,
    /* GetFileInfo */ &stream_getfileinfo,
    /* GetFreeSpace */ &Forward,
    /* GetPos */ &PlainOnly,
    /* GetRootChars */ &Forward,
    /* IsAbsolutePath */ &Forward,
    /* IsReadOnly */ &Forward,
    /* MakeAbsolutePath */ &Forward,
    /* CreateDirectory */ &Forward,
    /* Move */ &Forward,
    /* Copy */ &Forward,
    /* Open */ &stream_open,
    /* Read */ &stream_read,
    /* ReadP */ &stream_readp,
    /* RemoveDirectory */ &Forward,
    /* SetCacheMode */ &PlainOnly,
    /* SetEOF */ &PlainOnly,
    /* SetAttributes */ &PlainOnly,
    /* SetPos */ &PlainOnly,
    /* SetSparseFile */ &PlainOnly,
    /* SetSparseRange */ &PlainOnly,
    /* Delete */ &stream_unlink,
    /* Write */ &PlainOnly,
    /* WriteP */ &stream_writep,
    /* Shutdown */ &stream_shutdown,
}};

void PushStreaming() {
    GetStack();
    Push(s_streamstack);
}

bool PopStreaming() {
    if (!Pop(s_streamstack)) return false;
    // A stand-alone layer of the table, with nothing below, closes what the layer still shares.
    FileSystemPtr alone(FileSystem::CreateFromTemplate(s_streamstack));
    FileParms p = MakeParms(kShutdown);
    // The result is ignored, because stream_shutdown ends by forwarding and there is no layer
    // below to answer.
    Execute(alone, &p);
    return true;
}

void StreamingShutdown() {
    Ostrel::Streaming::ShutdownStreaming();
    LockAndMap* table = LockAndMap::Get();
    Ostrel::Lock::MutexEnter(table->mutex);
    std::map<int32_t, void*> open;
    // The table is emptied under the mutex and the records are released outside it. A second call
    // finds an empty table and frees nothing twice.
    open.swap(table->map);
    Ostrel::Lock::MutexLeave(table->mutex);
    for (auto& [inode, entry] : open) {
        auto* record = static_cast<Ostrel::File::StreamRecord*>(entry);
        if (StreamingLink* link = LinkOf(record)) {
            // Records go whatever their openCount, so no stream of this layer may be used or
            // closed after this.
            if (link->unit) link->unit->Release();
            link->unit = nullptr;
        }
        std::free(record);
    }
}

}  // namespace Stacked
}  // namespace System_File
