#include "Bootstrapper/LogBridge.h"

#include <oc/format.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Bootstrapper {

namespace {

constexpr size_t k_messageSize = 512;

// The source points into the holder's own name, so holders stay where they were made.
struct LogSourceHolder {
    explicit LogSourceHolder(const char* channel)
        : name(channel), source(name.c_str(), prl::log::Level::Debug, 0) {}
    LogSourceHolder(const LogSourceHolder&) = delete;
    LogSourceHolder& operator=(const LogSourceHolder&) = delete;

    const std::string name;
    const prl::log::Source source;
};

prl::log::Level MapLevel(ocLogLevel level) {
    const int value = static_cast<int>(level);
    return value >= 1 && value <= 5 ? static_cast<prl::log::Level>(value) : prl::log::Level::None;
}

}  // namespace

const prl::log::Source& GetDiagLogSource(const char* channel) {
    // Never destroyed: the content stack's threads may still log while the process exits.
    static auto* const sources = new std::map<std::string, std::unique_ptr<LogSourceHolder>>();
    static std::mutex lock;
    if (!channel) channel = "";
    std::lock_guard<std::mutex> hold(lock);
    auto it = sources->find(channel);
    if (it == sources->end())
        it = sources->emplace(channel, std::make_unique<LogSourceHolder>(channel)).first;
    return it->second->source;
}

void OcAppLogHandler(const char* channel, ocLogLevel level, const char*, unsigned, const char* format, ...) {
    const prl::log::Level mapped = MapLevel(level);
    const prl::log::Source& source = GetDiagLogSource(channel);
    prl::log::Logger statement(source, mapped);
    char message[k_messageSize];
    va_list args;
    va_start(args, format);
    const int written = ocVSPrintf(message, sizeof message, format, args);
    va_end(args);
    // A format the formatter rejects leaves the buffer unterminated: log an empty message instead.
    if (written < 0) message[0] = '\0';
    statement << static_cast<const char*>(message);
}

}  // namespace Bootstrapper
