// A sink that keeps every entry it is given, and a scope that registers one for a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "prl/log/Log.h"
#include "prl/log/Sink.h"

namespace logtest {

class CaptureSink : public prl::log::Sink {
public:
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_entries.push_back(entry);
    }
    void Start() override { ++starts; }
    void Stop() override { ++stops; }

    std::vector<prl::log::Entry> Entries() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_entries;
    }
    // The line form of each entry.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& e : Entries()) {
            std::ostringstream s;
            s << e;
            lines.push_back(s.str());
        }
        return lines;
    }

    int starts = 0;
    int stops = 0;

private:
    std::mutex m_lock;
    std::vector<prl::log::Entry> m_entries;
};

// Registered for the scope's life, then unregistered and deleted.
class ScopedCapture {
public:
    ScopedCapture() { prl::log::RegisterSink(&sink); }
    ~ScopedCapture() { prl::log::UnregisterSink(&sink); }
    CaptureSink sink;
};

}  // namespace logtest
