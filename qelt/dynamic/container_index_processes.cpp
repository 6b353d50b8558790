// The container index's entry in the shared process table, and the writer lock it offers.
#include "dynamic/container_index_internal.h"

// Keeps this process's slot in the shared table and reports how many writers are bound. A slot of
// ~0u means not registered, and the other methods treat that as nothing to do. Adding a process
// records the bind generation, against which CheckWriteProcessesBound later detects that the set
// of processes has changed. The writer lock calls let code outside the index bracket its own
// changes.
bool qelContainerIndex::HasPidTable() const {
    return !m_maintenance && m_control.header && m_control.processSlot != ~0u;
}

qelPidTrackingTable qelContainerIndex::GetPidTable() {
    return HasPidTable() ? qelPidTrackingTable(m_control) : qelPidTrackingTable(nullptr, 0);
}

qelResult qelContainerIndex::AddToPidTrackingTable(uint32_t& count) {
    if (m_maintenance) return qelResult::Success;
    // Cleared first, so the early returns below leave HasPidTable false.
    m_control.processSlot = ~0u;
    qelShmemControlHeader* h = m_control.header;
    if (!h || h->version == 4 || !(h->flags & 2) || !(h->processTablePresent & 1)) return qelResult::Success;
    qelPidTrackingTable table(m_control);
    if (!table.IsPresent()) return qelResult::Success;
    if (!table.IsInitialized()) table.Initialize(h->processTableBytes);
    count = 0;
    const qelResult r = table.AddProcessToTable(m_control, m_mode);
    if (r != qelResult::Success) return r;
    count = table.ProcessCount();
    m_seenGeneration.store(m_control.bindGeneration);
    return qelResult::Success;
}

qelResult qelContainerIndex::RemoveFromPidTrackingTable() {
    if (m_maintenance || m_mode == qelDynamicOpenReadOnly) return qelResult::Success;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    // No slot means nothing to remove, so a second call succeeds too.
    if (m_control.processSlot == ~0u || !m_control.header) return qelResult::Success;
    qelPidTrackingTable table(m_control);
    if (!table.IsPresent() || !table.IsInitialized()) return qelResult::UnspecifiedError;
    table.RemoveProcessFromTable(m_control, m_mode);
    m_control.processSlot = ~0u;
    return qelResult::Success;
}

uint32_t qelContainerIndex::CheckWriteProcessesBound() {
    if (!HasPidTable()) return 0;
    qelPidTrackingTable table(m_control);
    if (!table.IsPresent() || !table.IsInitialized()) return 0;
    const uint32_t writers = table.WriterCount();
    const uint64_t generation = table.Generation();
    // The exchange stores the generation just seen, so one change is reported once: a sole writer
    // gets 4, then 3 on the next call. No writers give 2, then 1, and several give 5.
    const bool changed = m_seenGeneration.exchange(generation) != generation;
    if (writers == 1) return changed ? 4 : 3;
    if (writers == 0) return changed ? 2 : 1;
    return 5;
}

qelResult qelContainerIndex::qelIndexAcquireWriterLock() {
    return m_writerLock.Lock() ? qelResult::Success : qelResult::UnspecifiedError;
}

void qelContainerIndex::qelIndexReleaseWriterLock() {
    m_writerLock.Unlock();
}
