// The write-back itself (qelKmtWriteBack::Run) lives with the table, beside its other messages.
#include <qelt/kmt_write_back.h>

void qelKmtWriteBackQueue::Start(aioInstance* aio) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_aio = aio;
}

void qelKmtWriteBackQueue::Submit(qelKmtWriteBack&& writeBack) {
    if (!writeBack.Pending()) return;
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_aio == nullptr) {
        hold.unlock();
        writeBack.Run();
        return;
    }
    // The submitter holds the writer lock: it never waits for the device itself, however far the
    // worker is behind (a waiting write-back holds one small mapping).
    m_waiting.push_back(std::move(writeBack));
    if (m_running) return;
    m_running = true;
    aioInstance* aio = m_aio;
    hold.unlock();
    // One worker at a time: parallel waits for the device are slower than one after another.
    if (aioRunAsync(aio, RunOnWorker, this) != 0) return;
    // No worker takes them (the instance is stopping): they wait for the close, whose flush of
    // every table makes them durable, or which runs them when that flush fails.
    hold.lock();
    SetAsideWaitingLocked();
    m_running = false;
    m_idle.notify_all();
}

void qelKmtWriteBackQueue::RunOnWorker(void* context, aioInstance* instance, aioAsyncOp op) {
    uint32_t bytes = 0;
    aioAsyncOpGetResult(instance, op, bytes);
    static_cast<qelKmtWriteBackQueue*>(context)->RunWaiting();
}

void qelKmtWriteBackQueue::RunWaiting() {
    std::unique_lock<std::mutex> hold(m_mutex);
    while (!m_waiting.empty()) {
        qelKmtWriteBack next = std::move(m_waiting.front());
        m_waiting.pop_front();
        hold.unlock();
        next.Run();
        hold.lock();
    }
    m_running = false;
    m_idle.notify_all();
}

void qelKmtWriteBackQueue::Stop() {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_idle.wait(hold, [this] { return !m_running; });
    m_aio = nullptr;
}

void qelKmtWriteBackQueue::SetAsideWaiting() {
    std::lock_guard<std::mutex> hold(m_mutex);
    SetAsideWaitingLocked();
}

void qelKmtWriteBackQueue::SetAsideWaitingLocked() {
    for (qelKmtWriteBack& w : m_waiting) m_setAside.push_back(std::move(w));
    m_waiting.clear();
}

void qelKmtWriteBackQueue::Settle(bool flushed) {
    std::deque<qelKmtWriteBack> setAside;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        setAside.swap(m_setAside);
    }
    for (qelKmtWriteBack& w : setAside) flushed ? w.Drop() : w.Run();
}
