// Key allocation: space for new keys, alone or in batches, and the header keys of each new
// archive segment.
#include "dynamic/container_index_internal.h"

#include <qelt/dynamic_container.h>
#include <qelt/log.h>

#include <oc/md5.h>
#include <oc/thread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

using namespace qel::index;

// Segment headers.

qelResult qelContainerIndex::GenerateSegmentHeaderKeys(uint32_t archive, qelKey72 keys72[16],
                                                       qelKey128 keys128[16]) const {
    // The keys are derived, not random: an MD5 over the computer name and, when set, the container
    // directory seeds them. The same machine, path and archive number give the same 16 keys again,
    // which is what lets ReconstructSegmentHeaderKeys and the open-time header check regenerate
    // them.
    char name[1024] = {};
    (void)ocGetComputerName(name, sizeof name - 1);
    ocMD5 md5;
    md5.Data(name, std::strlen(name));
    if (m_directory) md5.Data(m_directory, std::strlen(m_directory));
    ocHash128 digest;
    md5.Done(digest);
    // The limit in whole GiB, one archive per GiB. A limit of 5 GiB gives 5; 1024 GiB or more is
    // refused, with an error that depends on the open mode.
    const uint64_t archives = m_maxSize >> 30;
    if (archives >= 1024) {
        QEL_LOG_ERROR("Invalid maximum container size '%llu' detected.", (unsigned long long)m_maxSize);
        return m_mode == qelDynamicOpenToolReadWrite ? qelResult::UnspecifiedError : qelResult::NeedsRepair;
    }
    for (uint32_t i = 0; i < 16; ++i) {
        qelKey128 k;
        std::memcpy(k.bytes, digest.bytes, 16);
        // The low byte of the archive number sets one archive's keys apart from another's. Above
        // 256 archives one byte is not enough, so the high byte goes into the next position:
        // archive 300 is 0x12C, stored as 0x2C and 0x01.
        k.bytes[1] = uint8_t(archive & 0xFF);
        if (archives > 256) k.bytes[2] = uint8_t(archive >> 8);
        // Byte 0 is varied until the key hashes to bucket i in the segment-header channel. Callers
        // rely on key i belonging to bucket i: they pass the loop index straight to
        // UpdateKeyMapping as the bucket.
        for (uint32_t c = 0; c < 256; ++c) {
            k.bytes[0] = uint8_t(c);
            if (BucketOf(k, qelIndexChannelSegmentHeader) == i) break;
        }
        keys128[i] = k;
        keys72[i] = qelKey72FromKey128(k);
    }
    return qelResult::Success;
}

// Logs the 16 header keys as resident allocations at the start of the archive. A caller that
// already holds the bucket mutexes must pass lockEach as false, because std::mutex cannot be
// locked twice by one thread. A failure part-way leaves the earlier keys logged.
qelResult qelContainerIndex::UpdateSegmentHeaderKeys(uint32_t archive, const qelKey72 keys[16], bool lockEach,
                                                     bool flush) {
    for (uint32_t i = 0; i < 16; ++i) {
        // Slot i starts 30 * i bytes into the archive. Archive 2, slot 3 is at 2147483648 + 90 =
        // 2147483738.
        const Span span{(uint64_t(archive) << 30) + 30ull * i, 30};
        // The lock lives for one iteration, so one bucket mutex at most is held here and none of
        // them is still held by this method when FlushAll runs.
        std::unique_lock<std::mutex> hold(m_bucketMutex[i], std::defer_lock);
        if (lockEach) hold.lock();
        const qelResult r = UpdateKeyMapping(i, keys[i], qelIndexUpdateAllocateResident, &span, nullptr);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to update segment header key for segment %u. Error (%u): %s", archive, unsigned(r),
                          Text(r));
            return r;
        }
    }
    if (flush) {
        qelResult r = FlushAll();
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to flush key mapping table after the creation of a new segment. Error (%u): %s",
                          unsigned(r), Text(r));
            return r;
        }
        // The header written next names these keys: a header whose keys a power cut took back
        // would leave the container needing repair.
        r = m_indexTables.SyncFolder();
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Puts a segment's header keys back into the index and returns the 128-bit keys to the caller; the
// header itself is not written here. It takes the writer lock on its own, unlike
// PrepareNewSegment, which runs under the lock its caller took.
qelResult qelContainerIndex::ReconstructSegmentHeaderKeys(uint32_t archive, qelKey128 keys[16]) {
    qelKey72 keys72[16];
    qelResult r = GenerateSegmentHeaderKeys(archive, keys72, keys);
    if (r != qelResult::Success) return r;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    return UpdateSegmentHeaderKeys(archive, keys72, true, true);
}

// Opens a new archive for allocation. The order matters: header space is reserved, the keys are
// flushed and synced, and then the header that names them is written. Stopping between the last
// two steps leaves keys without a header, a state that WriteMissingSegmentHeader completes at a
// later open.
qelResult qelContainerIndex::PrepareNewSegment(uint32_t archive) {
    qelKey72 keys72[16];
    qelKey128 keys128[16];
    qelResult r = GenerateSegmentHeaderKeys(archive, keys72, keys128);
    if (r != qelResult::Success) return r;
    for (uint32_t i = 0; i < 16; ++i) {
        // The mutex covers both the refresh and the lookup, and is dropped before the next
        // bucket's is taken. UpdateSegmentHeaderKeys locks the same mutexes again below, so none
        // may still be held by then.
        std::lock_guard<std::mutex> hold(m_bucketMutex[i]);
        r = Refresh(i);
        if (r != qelResult::Success) return r;
        Span existing;
        if (m_tables[i].GetAllocatedSpan(keys72[i], existing) == qelResult::Success) {
            if (m_metrics)
                m_metrics->Report(qelMetricCounter, "dynamic_container.index.segment_header.key_exists", 1, 1.0f);
            QEL_LOG_ERROR("Generated segment header key already exists.");
            return qelResult::Success;
        }
    }
    r = m_control.freeSpaceTable->AllocateSegmentHeader(archive);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to allocate space for segment header. Error (%u): %s", unsigned(r), Text(r));
        return r;
    }
    r = UpdateSegmentHeaderKeys(archive, keys72, true, true);
    if (r != qelResult::Success) return r;
    // The callback receives the 128-bit keys, since the header stores full keys while the index
    // works with the 72-bit form. Without a callback the segment counts as ready once its keys are
    // flushed.
    if (m_newSegment) {
        r = m_newSegment(m_newSegmentContext, archive, keys128);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to write segment headers to storage.");
            return r;
        }
    }
    return qelResult::Success;
}

// Allocation.

qelResult qelContainerIndex::AllocateSpan(uint32_t size, Span& span) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    // The free-space mutex comes before the bucket mutexes, which PrepareNewSegment takes below. A
    // caller that entered with a bucket mutex held would block on itself or invert that order.
    std::lock_guard<std::mutex> hold(m_freeSpaceMutex);
    // Reclaimed space is tried first. A miss in the cache is not an error; the shared table is
    // asked next.
    if (m_reclamation && m_freeSpaceCache.AllocateFileSpan(size, span) == qelResult::Success) return qelResult::Success;
    qelResult r = m_control.freeSpaceTable->AllocateFileSpan(size, span);
    // On ArchiveFull the table has left the position of the archive to open in span.offset. An
    // offset of 3221225472 shifted right by 30 gives archive 3. Once its header is in place the
    // same request is tried a second time.
    if (r == qelResult::ArchiveFull) {
        r = PrepareNewSegment(uint32_t(span.offset >> 30));
        if (r != qelResult::Success) return r;
        r = m_control.freeSpaceTable->AllocateFileSpan(size, span);
    }
    if (r == qelResult::Success) return r;
    QEL_LOG_ERROR("Failed to allocate space for key mapping. Error (%u): %s", unsigned(r), Text(r));
    // ArchiveFull here comes from the second try, after a new segment was prepared, so the caller
    // is told that the container is full.
    return r == qelResult::ArchiveFull ? qelResult::QeltFull : r;
}

// Reserves space for one key and records it as not yet resident. An existing key gives FileExists
// together with its present allocation; on other failures the output span is left untouched.
qelResult qelContainerIndex::AllocateKeyMapping(const qelKey128& key, qelIndexChannel channel, uint32_t size,
                                                Span& allocation) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    {
        // The inner block ends this lock before AllocateSpan is called, because that call may open
        // a segment and lock the 16 bucket mutexes in turn, this one included.
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        Span existing;
        if (m_tables[b].GetAllocatedSpan(k, existing) == qelResult::Success) {
            allocation = existing;
            return qelResult::FileExists;
        }
    }
    Span span;
    qelResult r = AllocateSpan(size, span);
    if (r != qelResult::Success) return r;
    std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
    // The key is logged without a flush of its own, and the caller's span is filled in after the
    // update has succeeded.
    r = UpdateKeyMapping(b, k, qelIndexUpdateAllocateNonResident, &span, nullptr);
    if (r == qelResult::Success) allocation = span;
    return r;
}

// Pulls keys from next until it returns false and passes a write handle for each reservation to
// reserved. Both callbacks run with the writer lock, the free-space mutex and the bucket mutexes
// held, so a callback that allocates from this index would deadlock. countHint sizes buffers and
// does not limit the batch.
qelResult qelContainerIndex::AllocateDataKeyMappings(uint32_t countHint, qelBatchNextFunc next,
                                                     qelBatchReservedFunc reserved, void* context, bool replace) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    if (!next || !reserved) return qelResult::InvalidParam;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    std::unique_lock<std::mutex> freeSpace(m_freeSpaceMutex);
    // Bucket mutexes follow the free-space mutex, as in AllocateSpan. The destructor gives them
    // back before the writer lock goes, because locals are destroyed in reverse order.
    AllBuckets all(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) all.Take(b);

    struct Segment {
        uint32_t archive;
        qelKey128 keys[16];
    };
    // Archives opened by this batch. Their headers wait until the keys have been flushed at the
    // end.
    std::vector<Segment> segments;
    segments.reserve(200);
    std::vector<qelKmtFlushEntry> entries[kQelIndexBucketCount];
    // A sixteenth of the hint plus a tenth of it as slack for uneven hashing: a hint of 1000
    // reserves 62 + 100 = 162 entries per bucket. Fuller buckets just grow.
    const size_t room = (countHint >> 4) + size_t(countHint * 0.1);
    for (auto& e : entries) e.reserve(room);
    // Keys given earlier in this batch: a second naming shares the first one's allocation.
    std::map<qelKey72, Span> named;

    // One flag fills both header fields of the handle. It is true just for an existing allocation
    // whose first 30 bytes the index reports as resident.
    auto handOut = [&](const qelKey128& key, const Span& allocation, bool headerResident) {
        qelDynamicWriteHandle handle;
        handle.key = key;
        handle.allocation = allocation;
        handle.headerWritten = headerResident;
        handle.headerResident = headerResident;
        reserved(context, key, std::move(handle));
    };

    qelResult result = qelResult::Success;
    bool removed = false;
    qelKey128 key{};
    uint32_t size = 0;
    // The result is tested first, so no further key is pulled from the caller after a failure.
    while (result == qelResult::Success && next(context, key, size)) {
        const qelKey72 k = qelKey72FromKey128(key);
        const uint32_t b = BucketOf(k, qelIndexChannelFileData);
        if (size > kQelMaxDynamicFileSize) {
            result = qelResult::FileTooBig;
            break;
        }
        // The allocation holds the 30-byte header as well as the data, so 100 bytes of data take
        // 130. The warnings subtract 30 again to report data sizes.
        const uint32_t allocationSize = size + 30;
        // New entries stay out of the bucket table until the final flush, so a table lookup would
        // miss a key given twice and allocate it again. This map catches the repeat.
        auto again = named.find(k);
        if (again != named.end()) {
            if (again->second.size != allocationSize) {
                KeyHex hex(key);
                QEL_LOG_WARNING("Key '%s' already exists in container with different size. Requested: %u Existing %u",
                                hex.text, size, again->second.size - 30);
                result = qelResult::FileExists;
                break;
            }
            handOut(key, again->second, false);
            continue;
        }
        result = Refresh(b);
        if (result != qelResult::Success) break;
        Span existing;
        if (m_tables[b].GetAllocatedSpan(k, existing) == qelResult::Success) {
            if (existing.size == allocationSize) {
                // Existing space of the right size is reused. A failed residency query counts as a
                // header that is not resident, so the handle asks for it to be written.
                const qelResult h = m_tables[b].CheckResidency(k, Span{0, 30});
                if (h != qelResult::Success && h != qelResult::NotResident)
                    QEL_LOG_WARNING("Failed to determine header residency of reserved key.");
                named[k] = existing;
                handOut(key, existing, h == qelResult::Success);
                continue;
            }
            KeyHex hex(key);
            QEL_LOG_WARNING("Key '%s' already exists in container with different size. Requested: %u Existing %u",
                            hex.text, size, existing.size - 30);
            if (!replace) {
                result = qelResult::FileExists;
                break;
            }
            // A different size cannot reuse the old space. The removal is logged now and noted in
            // removed, which makes the final flush put it on disk ahead of the new entries.
            result = UpdateKeyMapping(b, k, qelIndexUpdateRemove, nullptr, nullptr);
            if (result != qelResult::Success) {
                QEL_LOG_ERROR("Failed to remove key '%s' for batch reservation. Error (%u): %s", hex.text,
                              unsigned(result), Text(result));
                break;
            }
            removed = true;
        }
        Span span{0, 0};
        // The starting value stands for a cache miss, so with reclamation off the shared table is
        // asked directly.
        qelResult a = qelResult::QeltFull;
        if (m_reclamation) a = m_freeSpaceCache.AllocateFileSpan(allocationSize, span);
        if (a != qelResult::Success) {
            a = m_control.freeSpaceTable->AllocateFileSpan(allocationSize, span);
            if (a == qelResult::ArchiveFull) {
                Segment segment;
                segment.archive = uint32_t(span.offset >> 30);
                qelKey72 keys72[16];
                // The same steps as PrepareNewSegment, but without flushing or writing headers,
                // which are left to one round at the end. The bucket mutexes are already held, so
                // the keys are logged directly and not through the locking helper.
                a = GenerateSegmentHeaderKeys(segment.archive, keys72, segment.keys);
                if (a != qelResult::Success) {
                    result = a;
                    break;
                }
                a = m_control.freeSpaceTable->AllocateSegmentHeader(segment.archive);
                if (a != qelResult::Success) {
                    QEL_LOG_ERROR("Failed to allocate space for segment header. Error (%u): %s", unsigned(a), Text(a));
                    result = a;
                    break;
                }
                segments.push_back(segment);
                for (uint32_t i = 0; i < 16 && a == qelResult::Success; ++i) {
                    const Span header{(uint64_t(segment.archive) << 30) + 30ull * i, 30};
                    a = UpdateKeyMapping(i, keys72[i], qelIndexUpdateAllocateResident, &header, nullptr);
                    if (a != qelResult::Success)
                        QEL_LOG_ERROR("Failed to update segment header key for segment %u. Error (%u): %s",
                                      segment.archive, unsigned(a), Text(a));
                }
                if (a != qelResult::Success) {
                    result = a;
                    break;
                }
                a = m_control.freeSpaceTable->AllocateFileSpan(allocationSize, span);
                if (a != qelResult::Success) {
                    QEL_LOG_ERROR("Failed to allocate space for key mapping. Error (%u): %s", unsigned(a), Text(a));
                    result = a == qelResult::ArchiveFull ? qelResult::QeltFull : a;
                    break;
                }
            } else if (a != qelResult::Success) {
                result = a;
                break;
            }
        }
        // The entry waits in its bucket's list for the flush below, while the handle goes out at
        // once.
        entries[b].push_back(qelKmtFlushEntry{k, span});
        named[k] = span;
        handOut(key, span, false);
    }

    // What was handed out is published even when the batch stopped part-way.
    freeSpace.unlock();
    // Bit b of the mask marks a bucket with new entries: entries in buckets 0 and 3 give 1 + 8 =
    // 9. Empty buckets keep a null list and a zero count.
    uint32_t mask = 0, counts[kQelIndexBucketCount] = {};
    const qelKmtFlushEntry* lists[kQelIndexBucketCount] = {};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        if (entries[b].empty()) continue;
        std::sort(entries[b].begin(), entries[b].end(),
                  [](const qelKmtFlushEntry& x, const qelKmtFlushEntry& y) { return x.key < y.key; });
        mask |= 1u << b;
        lists[b] = entries[b].data();
        counts[b] = uint32_t(entries[b].size());
    }
    // The logged updates and the new entries are synced in one round, each sync a device commit,
    // unless a logged update must be durable before the entries are: a removal, whose space may
    // have been handed out again, or a new segment's header keys, whose headers are written between.
    bool ordered = removed || !segments.empty();
    uint32_t changed = 0;
    // The scan stops at the first bucket that needs ordering. The mask in changed may then be
    // incomplete, which does no harm because the ordered road does not use it.
    for (uint32_t b = 0; b < kQelIndexBucketCount && !ordered; ++b) {
        // A table that cannot be refreshed takes the ordered road, whose flush reports it.
        ordered = Refresh(b) != qelResult::Success || m_tables[b].HasLoggedRemovals();
        if (!ordered && m_tables[b].HasUpdates()) changed |= 1u << b;
    }
    if (!ordered) {
        const qelResult flushed = FlushBuckets(changed | mask, lists, counts);
        // An error from the batch itself takes precedence; a flush error is returned when the
        // batch had none.
        return result != qelResult::Success ? result : flushed;
    }
    // The ordered road has four steps: flush the logged updates, sync the folder, write the new
    // headers, then flush the new entries. A failed step skips those after it.
    qelResult flushed = FlushChangedBuckets();
    // What follows depends on these renames being on the device: the headers name the new keys,
    // and the entries may lie in space that a flushed removal freed.
    if (flushed == qelResult::Success) flushed = m_indexTables.SyncFolder();
    for (size_t s = 0; s < segments.size() && flushed == qelResult::Success; ++s) {
        if (!m_newSegment) break;
        flushed = m_newSegment(m_newSegmentContext, segments[s].archive, segments[s].keys);
        if (flushed != qelResult::Success) QEL_LOG_ERROR("Failed to write segment headers to storage.");
    }
    if (flushed == qelResult::Success) flushed = FlushBuckets(mask, lists, counts);
    return result != qelResult::Success ? result : flushed;
}
