// The writing side of logging: named channels (sources), levels, the statement object that collects
// one line, the record a finished statement becomes, and the line form every text sink writes.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace prl::log {

enum class Level : uint32_t {
    None = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};

// The letters of the levels in log lines, indexed by value.
extern const char s_levelChars[7];

// A named log channel. The name is not owned and must outlive the source.
class Source {
public:
    Source(const char* name, Level level, unsigned int flags);
    ~Source() {}

    // The threshold: statements below it are not made.
    Level GetLevel() const;
    const char* GetName() const { return m_name; }
    unsigned int GetFlags() const { return m_flags; }

private:
    const char* m_name;
    const void* m_levelVar;
    unsigned int m_flags;
};

// Level variables behind the sources; fixed: every source reports Debug.
Level GetLogLevel(const char* key);
Level GetLogLevelFromVar(const void* handle);
void CreateVar(const char* key, Level level);
const void* GetStaticVarPtr(const char* key);

// The process's default source, "Main".
extern Source g_defaultSource;

// One log record.
class Entry {
public:
    Entry();
    Entry(const Entry& other);
    Entry& operator=(const Entry& other) {
        Copy(other);
        return *this;
    }
    ~Entry() {}

    // Takes every field of the other entry, its thread text included.
    void Copy(const Entry& other);

    std::string source;
    std::string timestamp;
    Level level;
    std::string file;
    int32_t line;
    std::string message;
    uint32_t flags;
    std::string thread;
};

// The entry's line, without a line end.
std::ostream& operator<<(std::ostream& stream, const Entry& entry);

// {[0]=a, [1]=b}
template <class T>
std::ostream& operator<<(std::ostream& stream, const std::vector<T>& values) {
    stream << "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) stream << ", ";
        stream << "[" << i << "]=" << values[i];
    }
    return stream << "}";
}

// One statement: stream the message in; the line is dispatched when the statement ends.
class Logger {
public:
    Logger(const Source& source, Level level);
    // file must not be null; an empty file writes no file part.
    Logger(const Source& source, Level level, const char* file, int line);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <class T>
    Logger& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    Logger& operator<<(const char* text) {
        m_stream << (text ? text : "(null)");
        return *this;
    }
    Logger& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    Logger& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        m_stream << manipulator;
        return *this;
    }

    // Hands the entry to every registered sink, under the registry lock.
    static void Dispatch(const Entry& entry);

private:
    void Begin(const Source& source, Level level);

    int32_t* m_threadState;
    Entry m_entry;
    std::ostringstream m_stream;
};

// The calling thread's buffers; valid until the same thread calls again. Not to be shared.
const char* GetTimestampString();
const char* GetCurrentThreadId();
// The calling thread's state word, 0 when created.
int32_t& GetThreadState();

}  // namespace prl::log

namespace prl::log::internal {
// Swallows the statement's value, so that PRL_LOG is one expression (safe inside an unbraced if).
struct Voidify {
    void operator&(const Logger&) {}
};
}  // namespace prl::log::internal

// Makes a statement on the source only when its threshold lets the level through:
//   PRL_LOG(source, prl::log::Level::Info) << "text " << value;
#define PRL_LOG(source, level)        \
    !((source).GetLevel() <= (level)) \
        ? (void)0                     \
        : ::prl::log::internal::Voidify() & ::prl::log::Logger((source), (level))
