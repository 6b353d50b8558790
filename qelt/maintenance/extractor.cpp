// The extractor: hands out stored files archive by archive, applies what the caller reports for
// each, and compacts every archive once its keys are in, with at most a given number of archives
// in flight.
#include <qelt/extractor.h>
#include <qelt/extractor_compactor.h>
#include <qelt/log.h>
#include <qelt/reconstruction_header.h>

#include <oc/murmur.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Works through an exclusively opened container one archive at a time. Starting sorts the index
// mappings into a set per archive, queues again the archives an earlier run left listed in the
// backup file, and then keys go out set by set. The caller reports each key back, which deletes,
// shortens or keeps its file, and the last report of a set queues that archive for compaction. The
// compactor's callback frees the slot and tells the caller to ask again. A recursive mutex guards
// this shared state, and stopping waits until compactions and callbacks have ended.
constexpr uint32_t kUnknownIndex = 0xFFFFFFFFu;
// As the keep argument of a report, 0 deletes the file, 100 keeps 100 bytes of its data, and this
// value keeps all of it.
constexpr uint32_t kKeepWhole = 0xFFFFFFFFu;
constexpr uint32_t kMinimumMemory = 268435456u;

// Meant as a temporary inside a log call: the buffer belongs to the object, so the text pointer is
// valid only until the full expression ends.
struct ResultText {
    explicit ResultText(qelResult r) { ocToString(text, sizeof text, r); }
    char text[256];
};

struct KeyText {
    explicit KeyText(const qelKey128& key) { ocToString(text, sizeof text, key); }
    char text[33];
};

struct Key72Hash {
    size_t operator()(const qelKey72& k) const { return ocMurmurHashData32(k.bytes, 9, 0); }
};

}  // namespace

// The parts refer to each other by pointer: a KeyEntry to its set, the compactor to the record
// inside a set. Sets therefore sit behind unique_ptr and must not be erased once keys or
// compactions refer to them.
struct qelDynamicExtractor {
    struct ArchiveSet {
        explicit ArchiveSet(ocMemoryAllocator& a) : record(a) {}
        uint32_t state = 0;  // 0 keys to extract, 1 resume
        // Counted in the first index pass, then lowered by each report; reaching zero is what
        // triggers compaction.
        uint32_t toExtract = 0;
        uint32_t otherKeys = 0;
        // Cleared when the index may still map bytes that the record does not list; the set is
        // then never queued, as compaction could lose them.
        bool compactable = true;
        std::vector<qelKey128> extractionKeys;
        qelCompactionArchive record;
        // The lowest-addressed file that was shortened in this archive, for
        // FixUpFirstRetainedSpan. A size of 0 means there is none.
        qelKey128 firstRetainedKey{};
        uint64_t firstRetainedAddress = 0;
        uint64_t firstRetainedSize = 0;
    };
    struct KeyEntry {
        qelKey128 key;
        // Stays null when the index has no mapping for the requested key. Such a key is never
        // handed out, and a report for it is refused.
        ArchiveSet* set = nullptr;
        uint32_t keyIndex = kUnknownIndex;
    };

    explicit qelDynamicExtractor(qelDynamicContainer* c)
        : container(c), compactor(c, &OnArchiveCompacted, this) {
        settings.minimumEfficiency = 0.0;
        sets.reserve(128);
    }

    static void OnArchiveCompacted(void* context, qelCompactionArchive* archive);
    void Combine(qelResult r) { result = qelCompactionPrioritizeError(result, r); }
    void FixUpFirstRetainedSpan(ArchiveSet& set);
    void RetainWhole(ArchiveSet& set, const KeyEntry& entry);
    void RetainFirst(ArchiveSet& set, const KeyEntry& entry, uint32_t n);
    bool DeleteKey(ArchiveSet& set, const qelKey128& key, qelFileSpanT<unsigned int>* previous);
    qelResult GatherArchives();
    void SetUpQueue();
    bool HandOut(qelKey128& key);

    qelDynamicContainer* container;
    // Recursive: a compaction that ends at once reports back on the thread that queued it.
    std::recursive_mutex mutex;
    std::condition_variable_any changed;
    qelCompactionCommonConfig settings;
    bool pageCache = false;
    qelExtractorCompactorFileBackup backup;
    uint32_t maximumDuplicates = 0;
    uint32_t memoryLimit = 0;
    void (*onKeysReady)(void*) = nullptr;
    void* context = nullptr;
    bool started = false;
    bool stopped = false;
    std::unordered_map<qelKey72, KeyEntry, Key72Hash> keys;
    std::map<uint32_t, std::unique_ptr<ArchiveSet>> archives;
    // Holds a key for every mapping seen, extracted or not, because compaction spans name their
    // key by its position here and an extracted file may yet be retained.
    std::vector<qelKey128> keyTable;
    qelResult result = qelResult::Success;
    std::vector<ArchiveSet*> sets;
    // Archives holding a slot: the one being handed out, those awaiting reports and those
    // compacting. With maximumDuplicates 2 and no leftovers, Start makes this 1, moving to the
    // second set makes it 2, and the third set waits for a slot.
    uint32_t inFlight = 0;
    uint32_t currentSet = 0;
    uint32_t nextKey = 0;
    // Extraction keys not yet reported, including those not handed out so far.
    uint32_t outstanding = 0;
    // Compactions queued whose callback has not arrived; Stop waits for zero.
    uint32_t pending = 0;
    // Declared after the settings, key table and sets it works on, so it is destroyed before them.
    qelExtractorCompactor compactor;
    uint32_t callbacksInProgress = 0;
};

// Leaves out null on every failure. The object lives in memory from the container's allocator, so
// it must be released through qelDynamicExtractorDestroy and not with delete.
qelResult qelDynamicExtractorCreate(qelDynamicContainer* container, qelDynamicExtractor*& out) {
    out = nullptr;
    if (container == nullptr) return qelResult::InvalidParam;
    if (!qelDynamicIsOpen(container) || container->mode != qelDynamicOpenReadWriteExclusive) {
        QEL_LOG_ERROR("Cannot create extractor for non-exclusive container.");
        return qelResult::Unsupported;
    }
    void* block = container->allocator->Alloc(sizeof(qelDynamicExtractor), alignof(qelDynamicExtractor));
    if (block == nullptr) return qelResult::UnspecifiedError;
    qelDynamicExtractor* e = ::new (block) qelDynamicExtractor(container);
    // Moved data must never be served from pages cached before the move.
    qel::ArchiveFileAccessor& accessor = container->storage->Accessor();
    // The previous setting is remembered so that Destroy turns caching back on only if it was on
    // before.
    e->pageCache = accessor.IsPageCacheEnabled();
    accessor.DisableCachePages();
    out = e;
    return qelResult::Success;
}

void qelDynamicExtractorDestroy(qelDynamicExtractor*& extractor) {
    if (extractor == nullptr) return;
    qelDynamicExtractor* e = extractor;
    // Running compactions call back into the extractor: they must end before it goes.
    if (e->started && !e->stopped) qelDynamicExtractorStop(e, true);
    if (e->pageCache) e->container->storage->Accessor().EnableCachePages();
    e->backup.Close();
    // Fetched before the destructor runs, since e cannot be read afterwards.
    ocMemoryAllocator* allocator = e->container->allocator;
    e->~qelDynamicExtractor();
    allocator->Free(e);
    extractor = nullptr;
}

namespace {

struct CountVisit {
    qelDynamicExtractor* e;
    bool second;
    qelResult failure;
    // Second pass: each set's extraction keys with their offsets in the archive.
    std::unordered_map<const void*, std::vector<std::pair<uint32_t, qelKey128>>> keysAt;
};

}  // namespace

// Walks the index twice with the same visitor: the first pass counts keys per archive so that
// storage can be reserved, the second fills the key table, the extraction lists and the compaction
// records.
qelResult qelDynamicExtractor::GatherArchives() {
    CountVisit visit{this, false, qelResult::Success, {}};
    auto visitor = [](void* c, const qelKey72& key, const qelFileSpanT<unsigned int>& allocation, qelResidencyState,
                      const qelFileSpanT<unsigned int>&, qelResidencyState) -> bool {
        CountVisit& v = *static_cast<CountVisit*>(c);
        qelDynamicExtractor& e = *v.e;
        // The low 30 bits are the position inside an archive and the rest is its number:
        // 0x80000010 gives archive 2, offset 16.
        const uint64_t archive = allocation.offset >> 30;
        const uint64_t offset = allocation.offset & 0x3FFFFFFFu;
        // A file must lie wholly within its 1 GiB archive; a mapping that breaks this stops the
        // walk and fails the start.
        if (archive > kQelDynamicMaxArchive || offset + allocation.size > (uint64_t(1) << 30)) {
            v.failure = qelResult::NeedsRepair;
            return false;
        }
        auto found = e.keys.find(key);
        auto& slot = e.archives[uint32_t(archive)];
        if (!slot) {
            slot = std::make_unique<ArchiveSet>(*e.container->allocator);
            slot->record.archive = uint32_t(archive);
        }
        ArchiveSet& set = *slot;
        if (!v.second) {
            if (found != e.keys.end()) {
                ++set.toExtract;
            } else {
                ++set.otherKeys;
            }
            return true;
        }
        const uint32_t p = uint32_t(e.keyTable.size());
        e.keyTable.push_back(qelKey128FromKey72(key));
        if (found != e.keys.end()) {
            found->second.set = &set;
            found->second.keyIndex = p;
            v.keysAt[&set].emplace_back(uint32_t(offset), found->second.key);
        } else {
            // Files that are not extracted go into the record at once. Extracted ones are added
            // later, and only if the caller keeps them.
            set.record.spans.EmplaceBack(qelCompactionFileSpan{uint32_t(offset), allocation.size, p});
            set.record.usedBytes += allocation.size;
        }
        return true;
    };
    for (int pass = 0; pass < 2; ++pass) {
        visit.second = pass == 1;
        if (pass == 1) {
            size_t total = 0;
            for (auto& [number, set] : archives) {
                set->extractionKeys.reserve(set->toExtract);
                set->record.spans._GrowToSize(set->otherKeys);
                total += set->toExtract + set->otherKeys;
            }
            keyTable.reserve(total);
        }
        const qelResult r = container->index.IterateAllKeyMappings(visitor, &visit);
        // The visitor's own failure is checked separately, as it is stored in visit; the
        // iterator's error wins when both are set.
        if (r != qelResult::Success || visit.failure != qelResult::Success) {
            const qelResult failure = r != qelResult::Success ? r : visit.failure;
            QEL_LOG_ERROR("Failed to iterate key mappings for extraction. Error(%u) : %s", unsigned(failure),
                          ResultText(failure).text);
            return failure;
        }
    }
    // The index enumerates in hash order; handed out in address order, an archive is read front
    // to back instead of at random.
    for (auto& [number, set] : archives) {
        std::vector<std::pair<uint32_t, qelKey128>>& keys = visit.keysAt[set.get()];
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [offset, key] : keys) set->extractionKeys.push_back(key);
    }
    return qelResult::Success;
}

// Merges the archives listed by an earlier run with those that have keys now, orders them, and
// queues the leftovers that need no extraction.
void qelDynamicExtractor::SetUpQueue() {
    uint32_t queued[kQelExtractorBackupCapacity];
    const uint32_t n =
        std::min(backup.GetQueuedArchiveIds(queued, kQelExtractorBackupCapacity), kQelExtractorBackupCapacity);
    std::unordered_set<uint32_t> inRecord(queued, queued + n);
    // Listed archives without any key left have nothing to compact; their entries would never clear.
    for (uint32_t a : inRecord)
        if (archives.find(a) == archives.end()) backup.ArchiveCompleted(a);
    for (auto it = archives.begin(); it != archives.end();) {
        ArchiveSet& set = *it->second;
        if (!set.extractionKeys.empty()) {
            // HandOut lists this archive again with its first key, and ArchiveCompleted removes
            // one entry per call, so the old entry goes first to avoid a duplicate.
            if (inRecord.count(it->first)) backup.ArchiveCompleted(it->first);
            outstanding += uint32_t(set.extractionKeys.size());
            sets.push_back(&set);
        } else if (inRecord.count(it->first)) {
            set.state = 1;
            sets.push_back(&set);
        } else {
            // Nothing to extract and nothing left over. No KeyEntry points here, since only
            // mappings being extracted set that pointer.
            it = archives.erase(it);
            continue;
        }
        ++it;
    }
    // Leftovers come first, then higher archive numbers before lower: leftover 5 with extraction
    // archives 3 and 7 gives 5, 7, 3.
    std::sort(sets.begin(), sets.end(), [](const ArchiveSet* a, const ArchiveSet* b) {
        if (a->state != b->state) return a->state > b->state;
        return a->record.archive > b->record.archive;
    });
    uint32_t resume = 0;
    while (resume < sets.size() && sets[resume]->state == 1) ++resume;
    currentSet = resume;
    nextKey = 0;
    for (uint32_t i = 0; i < resume; ++i) {
        ArchiveSet& set = *sets[i];
        // Both counters rise before queueing because the compaction may finish inside QueueArchive
        // and its callback lowers them. When queueing does not succeed, they are lowered here
        // instead.
        ++inFlight;
        ++pending;
        const qelResult r = compactor.QueueArchive(&set.record);
        if (r == qelResult::Success) continue;
        // With nothing to move, the archive counts as finished and leaves the backup list. After a
        // real error it stays listed, so a later run picks it up.
        if (r == qelResult::NoWork) {
            FixUpFirstRetainedSpan(set);
            backup.ArchiveCompleted(set.record.archive);
        } else {
            Combine(r);
        }
        --inFlight;
        --pending;
    }
}

// Runs under the lock to the end, so callbacks on other threads wait for it. A leftover that
// compacts at once can still call onKeysReady on this thread before Start returns.
qelResult qelDynamicExtractorStart(qelDynamicExtractor* e, const qelKey128* keys, uint32_t count,
                                   uint32_t maximumDuplicateSize, uint32_t memoryLimit,
                                   void (*onKeysReady)(void* context), void* context) {
    if (e == nullptr) return qelResult::InvalidParam;
    std::unique_lock<std::recursive_mutex> hold(e->mutex);
    if (e->started) {
        QEL_LOG_ERROR("Cannot restart extractor.");
        return qelResult::Unsupported;
    }
    if (maximumDuplicateSize == 0) {
        QEL_LOG_ERROR("Maximum duplicate size is too small for extraction.");
        return qelResult::InvalidParam;
    }
    if (memoryLimit < kMinimumMemory) {
        QEL_LOG_ERROR("Memory limit is too small for extraction.");
        return qelResult::InvalidParam;
    }
    if (onKeysReady == nullptr) {
        QEL_LOG_ERROR("OnKeysReady callback is required for extraction.");
        return qelResult::InvalidParam;
    }
    if (count == 0 || keys == nullptr) {
        QEL_LOG_ERROR("Extraction operation requires at least one key.");
        return qelResult::InvalidParam;
    }
    // A repeated key is ignored, and so is one that shares its 72-bit form with an earlier key;
    // the first one given stays.
    for (uint32_t i = 0; i < count; ++i)
        e->keys.try_emplace(qelKey72FromKey128(keys[i]), qelDynamicExtractor::KeyEntry{keys[i]});
    e->maximumDuplicates = maximumDuplicateSize;
    e->memoryLimit = memoryLimit;
    e->onKeysReady = onKeysReady;
    e->context = context;

    qelResult r = e->GatherArchives();
    if (r != qelResult::Success) return r;
    // Failure here only costs the crash record: the backup's methods do nothing while it is not
    // open, and extraction goes on.
    r = e->backup.Open(e->container->directory);
    if (r != qelResult::Success)
        QEL_LOG_WARNING("Failed to setup extractor backup file. Error(%u) : %s", unsigned(r), ResultText(r).text);
    const qelCompactionAlgorithmType defrag = qelCompactionAlgorithmType::Defrag;
    r = e->compactor.Initialize(&e->settings, {e->keyTable.data(), e->keyTable.size()}, &defrag, 1, memoryLimit);
    if (r != qelResult::Success) return r;
    e->started = true;
    e->SetUpQueue();
    // Takes the slot of the first extraction set, which GetNextKey hands out without taking one
    // itself.
    ++e->inFlight;
    return qelResult::Success;
}

// The caller must have checked that the current set has a key at nextKey.
bool qelDynamicExtractor::HandOut(qelKey128& key) {
    ArchiveSet& set = *sets[currentSet];
    // Listed before its first key goes out, so that a crash after any deletion compacts it later.
    if (nextKey == 0) backup.ArchiveQueued(set.record.archive);
    key = set.extractionKeys[nextKey++];
    return true;
}

// Returns 0 with a key, 1 when the caller should wait and ask again, and 2 when no more keys will
// come, through completion or error.
uint8_t qelDynamicExtractorGetNextKey(qelDynamicExtractor* e, qelKey128& key) {
    if (e == nullptr) return 2;
    std::unique_lock<std::recursive_mutex> hold(e->mutex);
    if (!e->started || e->result != qelResult::Success || e->sets.empty()) return 2;
    // Leftovers sort first, so a leftover in last place means there is nothing to extract and only
    // compactions to wait for.
    if (e->sets.back()->state == 1) return e->pending > 0 ? 1 : 2;
    if (e->currentSet < e->sets.size() && e->nextKey < e->sets[e->currentSet]->extractionKeys.size()) {
        e->HandOut(key);
        return 0;
    }
    // The limit is tested only when moving on to another archive, so a set already begun can
    // always be handed out completely.
    if (e->inFlight >= e->maximumDuplicates) return 1;
    // Reports or compactions still open may yet change the result, so the end is announced only
    // after both counts reach zero.
    if (e->currentSet + 1 >= e->sets.size()) return (e->outstanding > 0 || e->pending > 0) ? 1 : 2;
    ++e->inFlight;
    ++e->currentSet;
    e->nextKey = 0;
    e->HandOut(key);
    return 0;
}

bool qelDynamicExtractor::DeleteKey(ArchiveSet& set, const qelKey128& key, qelFileSpanT<unsigned int>* previous) {
    const qelResult r = container->index.DeleteKey(key, qelIndexChannelFileData, previous);
    if (r == qelResult::Success) return true;
    QEL_LOG_ERROR("Failed to delete extracted key %s. Error(%u) : %s", KeyText(key).text, unsigned(r),
                  ResultText(r).text);
    Combine(r);
    set.compactable = false;
    return false;
}

// Adds the file to the record so that compaction treats its bytes as in use. If its mapping cannot
// be read, the key is deleted instead.
void qelDynamicExtractor::RetainWhole(ArchiveSet& set, const KeyEntry& entry) {
    qelFileSpanT<unsigned int> allocation{};
    const qelResult r = container->index.GetKeyMappingForRead(entry.key, qelIndexChannelFileData, allocation);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Unable to retain data for key %s. Error(%u) :%s", KeyText(entry.key).text, unsigned(r),
                      ResultText(r).text);
        DeleteKey(set, entry.key, nullptr);
        return;
    }
    set.record.spans.EmplaceBack(
        qelCompactionFileSpan{uint32_t(allocation.offset & 0x3FFFFFFFu), allocation.size, entry.keyIndex});
    set.record.usedBytes += allocation.size;
}

// Shortens a file by deleting its mapping and creating a smaller one at the same address. The span
// is n plus the 30 bytes before the data: from 1030 allocated bytes, n = 100 keeps 130, while n =
// 1001 exceeds the 1000 available and keeps nothing. Residency is checked first because the
// deletion removes the mapping it needs.
void qelDynamicExtractor::RetainFirst(ArchiveSet& set, const KeyEntry& entry, uint32_t n) {
    qelFileSpanT<unsigned int> allocation{};
    const bool known = container->index.GetKeyMappingForRead(entry.key, qelIndexChannelFileData, allocation) ==
                       qelResult::Success;
    // More than the file holds (or a size that wraps) keeps nothing rather than a bogus mapping.
    if (!known || allocation.size < 30 || n > allocation.size - 30 ||
        container->index.CheckResidency(entry.key, qelIndexChannelFileData, {30, n}) != qelResult::Success) {
        QEL_LOG_WARNING("Unable to retain non-resident data for key %s.", KeyText(entry.key).text);
        n = 0;
    }
    qelFileSpanT<unsigned int> old{};
    if (!DeleteKey(set, entry.key, &old)) return;
    if (n == 0 || old.size == 0 || old.offset < 31) return;
    const qelFileSpanT<unsigned int> kept{old.offset, n + 30};
    const qelResult r = container->index.ReconstructKeyMapping(entry.key, qelIndexChannelFileData, kept, true);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to retain extracted key data %s. Error(%u) : %s", KeyText(entry.key).text, unsigned(r),
                      ResultText(r).text);
        // After a lesser error the key simply stays deleted, and the archive can still be
        // compacted without it.
        if (qelResultIsCriticalError(r)) {
            Combine(r);
            set.compactable = false;
        }
        return;
    }
    set.record.spans.EmplaceBack(qelCompactionFileSpan{uint32_t(old.offset & 0x3FFFFFFFu), n + 30, entry.keyIndex});
    set.record.usedBytes += n + 30;
    if (set.firstRetainedSize == 0 || old.offset < set.firstRetainedAddress) {
        set.firstRetainedKey = entry.key;
        set.firstRetainedAddress = old.offset;
        set.firstRetainedSize = n + 30;
    }
}

// A shortened file that compaction left in place still has the header written for its old size, so
// a new one is written from the current mapping.
void qelDynamicExtractor::FixUpFirstRetainedSpan(ArchiveSet& set) {
    if (set.firstRetainedSize == 0) return;
    const qelKey128& key = set.firstRetainedKey;
    qelFileSpanT<unsigned int> mapping{};
    const qelResult r = container->index.GetKeyMappingForRead(key, qelIndexChannelFileData, mapping);
    if (r != qelResult::Success || mapping.offset < 31) {
        QEL_LOG_ERROR("Failed to get allocated span for retained file '%s'. Error(%u) : %s", KeyText(key).text,
                      unsigned(r), ResultText(r).text);
        return;
    }
    // Moved files had their header rewritten by the mover.
    if (mapping.offset != set.firstRetainedAddress) return;
    uint8_t header[kQelReconstructionHeaderSize];
    qelReconstructionHeaderSerialize(header, sizeof header, key, mapping, qelIndexChannelFileData);
    const qelResult w = container->storage->Write(header, mapping.offset, sizeof header);
    if (w != qelResult::Success)
        QEL_LOG_ERROR("Failed to write reconstruction header for retained key '%s'. Error (%u): %s", KeyText(key).text,
                      unsigned(w), ResultText(w).text);
}

// Returns false when the call leaves no compaction behind that would trigger onKeysReady, so the
// caller should not wait for one. Null and unknown keys return true.
bool qelDynamicExtractorOnKeyExtracted(qelDynamicExtractor* e, const qelKey128& key, uint32_t keep) {
    if (e == nullptr) return true;
    std::unique_lock<std::recursive_mutex> hold(e->mutex);
    auto it = e->keys.find(qelKey72FromKey128(key));
    // The map compares only 72 bits, so the full key is compared as well.
    if (it == e->keys.end() || !(it->second.key == key) || it->second.set == nullptr) {
        QEL_LOG_ERROR("Unknown extraction key %s.", KeyText(key).text);
        return true;
    }
    // Copied because the erase below invalidates the iterator; erasing also makes a second report
    // of the same key unknown.
    const qelDynamicExtractor::KeyEntry entry = it->second;
    e->keys.erase(it);
    qelDynamicExtractor::ArchiveSet& set = *entry.set;
    --set.toExtract;
    // Only critical errors stop reports from being applied. After a lesser one no new keys go out,
    // but those already out are still processed and their archives compacted.
    if (qelResultIsCriticalError(e->result)) {
        --e->outstanding;
        return false;
    }
    if (keep == kKeepWhole) {
        e->RetainWhole(set, entry);
    } else if (keep == 0) {
        e->DeleteKey(set, entry.key, nullptr);
    } else {
        e->RetainFirst(set, entry, keep);
    }
    --e->outstanding;
    if (set.toExtract > 0) return true;

    if (!set.compactable) {
        --e->inFlight;
        return false;
    }
    ++e->pending;
    const qelResult r = e->compactor.QueueArchive(&set.record);
    if (r == qelResult::Success) return true;
    if (r == qelResult::NoWork) {
        e->FixUpFirstRetainedSpan(set);
        e->backup.ArchiveCompleted(set.record.archive);
    } else {
        e->Combine(r);
    }
    --e->pending;
    --e->inFlight;
    e->changed.notify_all();
    return false;
}

void qelDynamicExtractor::OnArchiveCompacted(void* context, qelCompactionArchive* archive) {
    qelDynamicExtractor& e = *static_cast<qelDynamicExtractor*>(context);
    std::unique_lock<std::recursive_mutex> hold(e.mutex);
    --e.pending;
    --e.inFlight;
    // A failed or canceled archive stays in the backup list, which lets the next run resume it.
    if (archive->result != qelResult::Success) {
        e.Combine(archive->result);
    } else {
        e.backup.ArchiveCompleted(archive->archive);
    }
    auto it = e.archives.find(archive->archive);
    if (it != e.archives.end()) e.FixUpFirstRetainedSpan(*it->second);
    if (!e.stopped) {
        // Counted so that Stop waits for a callback that is running without this lock.
        ++e.callbacksInProgress;
        hold.unlock();
        e.onKeysReady(e.context);
        hold.lock();
        --e.callbacksInProgress;
    }
    e.changed.notify_all();
}

// Must not be called from within onKeysReady: that callback is itself counted, so the wait below
// would never end.
qelResult qelDynamicExtractorStop(qelDynamicExtractor* e, bool cancel) {
    if (e == nullptr) return qelResult::InvalidParam;
    std::unique_lock<std::recursive_mutex> hold(e->mutex);
    if (e->stopped) return qelResult::InvalidParam;
    e->stopped = true;
    if (e->outstanding > 0 && e->result == qelResult::Success) e->result = qelResult::Canceled;
    if (cancel) {
        // Released because finishing compactions need this mutex to report back.
        hold.unlock();
        e->compactor.Cancel();
        hold.lock();
    }
    e->changed.wait(hold, [e] { return e->pending == 0 && e->callbacksInProgress == 0; });
    if (e->started) {
        const qelResult r = e->container->index.RefreshFreeSpaceTable();
        if (r != qelResult::Success && r != qelResult::Unsupported) {
            QEL_LOG_ERROR("Failed to refresh FST, container may be corrupt. Eror(%u) : %s", unsigned(r),
                          ResultText(r).text);
            e->result = qelResult::NeedsRepair;
        }
    }
    uint32_t none[1];
    // A capacity of 0 copies nothing and returns just the count. The file is kept only while
    // archives remain listed.
    if (!e->backup.IsOpen() || e->backup.GetQueuedArchiveIds(none, 0) == 0)
        e->backup.CloseAndRemoveFile(e->container->directory);
    return e->result;
}
