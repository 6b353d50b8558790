// The new files of a loose-file batch made ahead of their data by two threads of their own.
// Creating a file takes its folder's lock; when every task thread creates its own files at once,
// they spend their time spinning on that lock while it serves only one of them. Made here, in the
// order each download delivers its files, a file's streamer finds it open and goes straight to its
// data; a streamer that comes first waits for its file rather than joining the spin. A file that
// cannot be made new (one already there, a link) is opened by its streamer as before; a file made but
// never taken is removed at the end (the folders made for it stay, as its streamer would have made
// them).
#pragma once

#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/sync.h>
#include <oc/thread.h>
#include <oc/vector.h>
#include <vesk/memory.h>
#include <vesk/result.h>
#include "loose_file/install_path.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct veskLooseFile;
class veskInstallFolder;

class veskLooseFileOpenAhead {
public:
    // Descriptors made ahead of each lane's streamers, at most.
    static constexpr uint32_t kAheadPerLane = 24;
    // Threads that make files: two overlap what each create does outside the folder's lock.
    static constexpr uint32_t kMakers = 2;

    veskLooseFileOpenAhead();
    ~veskLooseFileOpenAhead();
    veskLooseFileOpenAhead(const veskLooseFileOpenAhead&) = delete;
    veskLooseFileOpenAhead& operator=(const veskLooseFileOpenAhead&) = delete;

    // The files a batch may write, by the index its lanes name them with; nothing is made until a
    // lane names them. False when the thread cannot start (the streamers open every file).
    // The folder stays the caller's until Stop.
    bool Start(const veskInstallFolder* folder, const veskLooseFile* const* files, uint32_t count, uint32_t lanes);
    // The same for a folder known by its text alone: opened here, for the run.
    bool Start(const char* installDir, const veskLooseFile* const* files, uint32_t count, uint32_t lanes);
    // The files of the lane's next download, in the order their data arrives; they stay the caller's
    // until Stop.
    void SetLane(uint32_t lane, const uint32_t* indices, uint32_t count);
    // The descriptor of the file made ahead under its name, now the caller's to close; -1 when it was
    // not made (the caller opens it). A file of a lane's download not made yet is waited for. Every
    // later call for the file gives -1.
    int Take(const veskLooseFile* file);
    // Ends the thread; what was made and never taken is closed and removed before any Take can give
    // -1 for it. Every Take after it gives -1 (a late one may still come: the tables stay until the
    // next Start or the end).
    void Stop();

    uint32_t MadeCount() const { return m_made.load(std::memory_order_relaxed); }

private:
    static constexpr int kNotMade = -1;  // states below 0; a descriptor otherwise
    static constexpr int kTaken = -2;
    static constexpr int kSkipped = -3;  // it could not be made new: its streamer opens it
    // Being removed at the end: a Take waits, so that a streamer told to open the file itself never
    // opens the made one just before it goes.
    static constexpr int kRemoving = -4;
    struct Entry {
        const veskLooseFile* file = nullptr;
        std::atomic<int> state{kNotMade};
        // Under the mutex: the lane whose download holds it, and that download (0: none yet).
        uint32_t lane = 0;
        uint32_t generation = 0;
    };
    struct Lane {
        const uint32_t* indices = nullptr;
        uint32_t count = 0;
        uint32_t next = 0;     // the next index to make
        uint32_t ahead = 0;    // made and not taken
        uint32_t waiting = 0;  // streamers waiting for one of its files
        uint32_t generation = 0;
    };
    // The entry's first state after not made (false: it had one), its waiters woken.
    bool Settle(Entry& e, int state);
    struct Maker {
        veskLooseFileOpenAhead* owner = nullptr;
        ocThread thread{};
        veskInstallPath path;  // the folder of the file it made last
    };
    static void* Run(void* maker);
    void Loop(veskInstallPath& path);
    int Make(veskInstallPath& path, const veskLooseFile* file);

    const veskInstallFolder* m_folder = nullptr;
    std::unique_ptr<veskInstallFolder> m_ownFolder;  // the text form's
    std::unique_ptr<Entry[]> m_entries;
    uint32_t m_count = 0;
    ocHashMap<const veskLooseFile*, uint32_t> m_index{g_veskTemporaryMemoryAllocator};
    ocVector<Lane> m_lanes{g_veskTemporaryMemoryAllocator};
    ocMutex m_mutex;  // the lanes and the stop flag
    ocConditionVariable m_work;
    bool m_stop = false;
    std::atomic<bool> m_running{false};
    Maker m_makers[kMakers];
    uint32_t m_makerCount = 0;
    std::atomic<uint32_t> m_made{0};
};
