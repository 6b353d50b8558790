#include "loose_file/open_ahead.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"

#include <fcntl.h>
#include <unistd.h>

veskLooseFileOpenAhead::veskLooseFileOpenAhead() {
    ocCreateMutex(m_mutex);
    ocCreateConditionVariable(m_work);
}

veskLooseFileOpenAhead::~veskLooseFileOpenAhead() {
    Stop();
    ocDestroyConditionVariable(m_work);
    ocDestroyMutex(m_mutex);
}

bool veskLooseFileOpenAhead::Start(const char* installDir, const veskLooseFile* const* files, uint32_t count,
                                   uint32_t lanes) {
    Stop();
    m_ownFolder.reset();
    if (installDir == nullptr) return false;
    std::unique_ptr<veskInstallFolder> folder(new veskInstallFolder);
    if (folder->Open(installDir) != veskSuccess || !Start(folder.get(), files, count, lanes)) return false;
    m_ownFolder = std::move(folder);
    return true;
}

bool veskLooseFileOpenAhead::Start(const veskInstallFolder* folder, const veskLooseFile* const* files, uint32_t count,
                                   uint32_t lanes) {
    Stop();
    m_index._Destroy();
    m_entries.reset();
    m_count = 0;
    if (folder == nullptr || count == 0 || lanes == 0) return false;
    m_folder = folder;
    m_entries.reset(new Entry[count]);
    m_count = count;
    m_index.Reserve(count, count);
    for (uint32_t i = 0; i < count; ++i) {
        m_entries[i].file = files[i];
        m_index.InsertOrAssign(files[i], i);
    }
    m_lanes.Clear();
    m_lanes.Resize(lanes, ocDefaultInit);
    for (Lane& l : m_lanes) l = Lane{};
    m_stop = false;
    m_made.store(0, std::memory_order_relaxed);
    m_makerCount = 0;
    for (Maker& m : m_makers) {
        m.owner = this;
        if (ocCreateThread(m.thread, &Run, &m, 0) != ocResult::Success) break;
        ++m_makerCount;
    }
    if (m_makerCount == 0) {
        m_entries.reset();
        m_count = 0;
        return false;
    }
    m_running.store(true, std::memory_order_release);
    return true;
}

bool veskLooseFileOpenAhead::Settle(Entry& e, int state) {
    int expected = kNotMade;
    if (!e.state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) return false;
    e.state.notify_all();
    return true;
}

void veskLooseFileOpenAhead::SetLane(uint32_t lane, const uint32_t* indices, uint32_t count) {
    if (!m_running.load(std::memory_order_acquire) || lane >= m_lanes.Size()) return;
    ocAcquireLock(m_mutex);
    Lane& l = m_lanes[lane];
    // What the last download left unmade is no longer made here: a late streamer opens it itself.
    for (uint32_t i = l.next; i < l.count; ++i)
        if (l.indices[i] < m_count) Settle(m_entries[l.indices[i]], kSkipped);
    const uint32_t generation = l.generation + 1;
    l = Lane{indices, count, 0, 0, 0, generation};
    for (uint32_t i = 0; i < count; ++i) {
        if (indices[i] >= m_count) continue;
        m_entries[indices[i]].lane = lane;
        m_entries[indices[i]].generation = generation;
    }
    ocBroadcastConditionVariable(m_work);
    ocReleaseLock(m_mutex);
}

int veskLooseFileOpenAhead::Take(const veskLooseFile* file) {
    if (!m_running.load(std::memory_order_acquire)) return -1;
    const uint32_t* found = m_index.FindValue(file);
    if (found == nullptr) return -1;
    Entry& e = m_entries[*found];
    int state = e.state.load(std::memory_order_acquire);
    if (state == kNotMade) {
        ocAcquireLock(m_mutex);
        Lane* l = e.generation != 0 ? &m_lanes[e.lane] : nullptr;
        if (l != nullptr && l->generation != e.generation) l = nullptr;
        // A file of no running download is never made here.
        if (l == nullptr) {
            ocReleaseLock(m_mutex);
            Settle(e, kSkipped);
        } else {
            ++l->waiting;
            ocSignalConditionVariable(m_work);
            ocReleaseLock(m_mutex);
            e.state.wait(kNotMade, std::memory_order_acquire);
            ocAcquireLock(m_mutex);
            --m_lanes[e.lane].waiting;
            ocReleaseLock(m_mutex);
        }
        state = e.state.load(std::memory_order_acquire);
    }
    for (;;) {
        if (state == kRemoving) {
            e.state.wait(kRemoving, std::memory_order_acquire);
            state = e.state.load(std::memory_order_acquire);
            continue;
        }
        if (state < 0) return -1;
        if (e.state.compare_exchange_weak(state, kTaken, std::memory_order_acq_rel)) break;
    }
    ocAcquireLock(m_mutex);
    Lane& l = m_lanes[e.lane];
    // A lane that moved on to its next download counts its own files only.
    if (l.generation == e.generation && l.ahead != 0 && l.ahead-- == kAheadPerLane) ocSignalConditionVariable(m_work);
    ocReleaseLock(m_mutex);
    return state;
}

void* veskLooseFileOpenAhead::Run(void* maker) {
    ocSetCurrentThreadName("VESK File Maker");
    auto* m = static_cast<Maker*>(maker);
    m->owner->Loop(m->path);
    return nullptr;
}

void veskLooseFileOpenAhead::Loop(veskInstallPath& path) {
    ocAcquireLock(m_mutex);
    while (!m_stop) {
        // A lane with a streamer waiting goes first, then the one with the fewest files ready.
        Lane* pick = nullptr;
        for (Lane& l : m_lanes) {
            if (l.next >= l.count || (l.ahead >= kAheadPerLane && l.waiting == 0)) continue;
            if (pick == nullptr || (l.waiting != 0) > (pick->waiting != 0) ||
                ((l.waiting != 0) == (pick->waiting != 0) && l.ahead < pick->ahead))
                pick = &l;
        }
        if (pick == nullptr) {
            ocWaitForConditionVariable(m_work, m_mutex);
            continue;
        }
        const uint32_t index = pick->indices[pick->next++];
        if (index >= m_count) continue;
        Entry& e = m_entries[index];
        if (e.state.load(std::memory_order_acquire) != kNotMade) continue;
        const uint32_t generation = pick->generation;
        ocReleaseLock(m_mutex);
        const int fd = Make(path, e.file);
        ocAcquireLock(m_mutex);
        if (fd < 0) {
            Settle(e, kSkipped);
            continue;
        }
        if (!Settle(e, fd)) {
            close(fd);  // its download moved on meanwhile; a late streamer opens the same file
            continue;
        }
        m_made.fetch_add(1, std::memory_order_relaxed);
        if (pick->generation == generation) ++pick->ahead;
    }
    ocReleaseLock(m_mutex);
}

int veskLooseFileOpenAhead::Make(veskInstallPath& path, const veskLooseFile* file) {
    // Only a file that is not there yet: one that is (an update's, or a link) keeps the streamer's
    // own handling. The flags are the streamer's, with O_EXCL.
    if (file == nullptr || file->path == nullptr || path.ResolveNext(*m_folder, file->path, true) != veskSuccess)
        return -1;
    return openat(path.Dir(), path.Name(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void veskLooseFileOpenAhead::Stop() {
    if (!m_running.load(std::memory_order_acquire)) return;
    ocAcquireLock(m_mutex);
    m_stop = true;
    ocBroadcastConditionVariable(m_work);
    ocReleaseLock(m_mutex);
    for (uint32_t i = 0; i < m_makerCount; ++i) {
        ocJoinThread(m_makers[i].thread);
        m_makers[i].path.Close();
    }
    m_makerCount = 0;
    // Made for a download that never delivered it: removed again, and only then settled, so that a
    // streamer sent to its path meanwhile waits and finds no file rather than one about to go.
    for (uint32_t i = 0; i < m_count; ++i) {
        Entry& e = m_entries[i];
        const int state = e.state.exchange(kRemoving, std::memory_order_acq_rel);
        if (state >= 0) {
            close(state);
            // Made ahead and not needed: what stays is written over or removed by a later update.
            veskInstallFailureHold tolerated;
            m_folder->Remove(e.file->path);
        }
        e.state.store(kTaken, std::memory_order_release);
        e.state.notify_all();
    }
    m_running.store(false, std::memory_order_release);
}
