/*
 * Turns a log statement into an Entry and passes it to the sinks. A Logger fills its entry when
 * constructed, gathers the text in its stream and dispatches the result from its destructor. The
 * timestamp text, the thread text and the state word live in one block per thread, which Values
 * creates on first use behind a pthread key. Pointers and references handed out from that block
 * end with it, when the thread ends or FreeThreadValues runs.
 */
#include <pthread.h>

#include <cstring>

#include "LogInternal.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"
#include "prl/log/Log.h"
#include "prl/log/Sink.h"

namespace prl::log {

// Six letters and a terminator; the order must follow the Level values, since operator<< indexes
// the table by them.
const char s_levelChars[7] = "NDIWEF";

Source g_defaultSource("Main", Level::None, 0);

namespace {

// Exactly "YYYY-MM-DD HH:MM:SS.ffffff", 26 characters, plus the terminator.
constexpr size_t k_timestampSize = 27;
constexpr size_t k_threadNameSize = 65;

// One thread's log values, freed when the thread ends.
struct ThreadValues {
    char timestamp[k_timestampSize] = {};
    char threadName[k_threadNameSize] = {};
    int32_t state = 0;
};

void FreeValues(void* values) {
    delete static_cast<ThreadValues*>(values);
}

// Creating the key inside a function lets static initialisers of other source files use the thread
// values, whatever order they run in.
pthread_key_t ValuesKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, &FreeValues);
        return k;
    }();
    return key;
}

// Also serves a thread whose block was freed earlier: the slot is null again, so a new block with
// state 0 is made.
ThreadValues& Values() {
    const pthread_key_t key = ValuesKey();
    auto* values = static_cast<ThreadValues*>(pthread_getspecific(key));
    if (!values) {
        values = new ThreadValues();
        pthread_setspecific(key, values);
    }
    return *values;
}

// For "Main" the key is "Log.Source.Main"; a null name leaves just the prefix.
void BuildLevelKey(const char* name, char* key, size_t size) {
    Ostrel::String::Copy(key, "Log.Source.", size);
    Ostrel::String::Append(key, name ? name : "", size);
}

// Fills from the right, padding with zeros and dropping digits that do not fit: 7 in two digits
// gives "07". Returns the position after the last digit and writes no terminator, so calls can be
// chained.
char* PutDigits(char* out, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

}  // namespace

namespace internal {

void FreeThreadValues() {
    const pthread_key_t key = ValuesKey();
    delete static_cast<ThreadValues*>(pthread_getspecific(key));
    // Clearing the slot keeps the key's destructor from deleting the block again at thread end,
    // and lets Values start afresh.
    pthread_setspecific(key, nullptr);
}

}  // namespace internal

Level GetLogLevel(const char*) {
    return Level::Debug;
}

Level GetLogLevelFromVar(const void*) {
    return Level::Debug;
}

void CreateVar(const char*, Level) {}

const void* GetStaticVarPtr(const char*) {
    return nullptr;
}

Source::Source(const char* name, Level level, unsigned int flags)
    : m_name(name), m_levelVar(nullptr), m_flags(flags) {
    char key[256];
    BuildLevelKey(name, key, sizeof key);
    CreateVar(key, level);
    m_levelVar = GetStaticVarPtr(key);
}

Level Source::GetLevel() const {
    // GetStaticVarPtr returns null here, so the level is looked up by a key built anew on every
    // call.
    if (m_levelVar) return GetLogLevelFromVar(m_levelVar);
    char key[256];
    BuildLevelKey(m_name, key, sizeof key);
    return GetLogLevel(key);
}

// The thread text is taken where the entry is constructed, so a Logger's entry names the thread
// that made the statement.
Entry::Entry() : level(Level::None), line(0), flags(0), thread(GetCurrentThreadId()) {}

Entry::Entry(const Entry& other) : level(Level::None), line(0), flags(0) {
    Copy(other);
}

void Entry::Copy(const Entry& other) {
    source = other.source;
    timestamp = other.timestamp;
    level = other.level;
    file = other.file;
    line = other.line;
    message = other.message;
    flags = other.flags;
    thread = other.thread;
}

std::ostream& operator<<(std::ostream& stream, const Entry& entry) {
    // The unsigned cast lets one comparison cover every value outside the table; sizeof less one
    // leaves out the terminator.
    const auto index = static_cast<uint32_t>(entry.level);
    // A level outside the table (only a corrupted entry) shows as none.
    stream << (index < sizeof s_levelChars - 1 ? s_levelChars[index] : s_levelChars[0]) << ' '
           << entry.timestamp << " [" << entry.source << "] {" << entry.thread << "} " << entry.message;
    if (!entry.file.empty()) stream << " (" << entry.file << ':' << entry.line << ')';
    return stream;
}

Logger::Logger(const Source& source, Level level) {
    Begin(source, level);
}

Logger::Logger(const Source& source, Level level, const char* file, int line) {
    Begin(source, level);
    m_entry.file = file;
    m_entry.line = line;
}

// Once logging has started, the flags come from the thread's state word; before that, from the
// source. A null m_threadState also tells the destructor not to write the word back.
void Logger::Begin(const Source& source, Level level) {
    m_threadState = internal::IsStarted() ? &GetThreadState() : nullptr;
    m_entry.source = source.GetName() ? source.GetName() : "";
    m_entry.timestamp = GetTimestampString();
    m_entry.level = level;
    m_entry.flags = m_threadState ? static_cast<uint32_t>(*m_threadState) : source.GetFlags();
}

Logger::~Logger() {
    m_entry.message = m_stream.str();
    Dispatch(m_entry);
    // Looked up again: the thread's values may have been freed and made anew meanwhile.
    if (m_threadState) GetThreadState() = static_cast<int32_t>(m_entry.flags);
}

void Logger::Dispatch(const Entry& entry) {
    DispatchEntry(entry);
}

const char* GetTimestampString() {
    Ostrel::Time::TimeRec rec;
    Ostrel::Time::BreakTime(Ostrel::Time::GetTimestamp(), rec);
    // Clamping keeps the year within four digits and non-negative before the unsigned cast.
    const int year = rec.year < 0 ? 0 : (rec.year > 9999 ? 9999 : rec.year);
    char text[k_timestampSize];
    char* p = PutDigits(text, static_cast<unsigned>(year), 4);
    *p++ = '-';
    p = PutDigits(p, static_cast<unsigned>(rec.month), 2);
    *p++ = '-';
    p = PutDigits(p, static_cast<unsigned>(rec.day), 2);
    *p++ = ' ';
    p = PutDigits(p, static_cast<unsigned>(rec.hour), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(rec.minute), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(rec.second), 2);
    *p++ = '.';
    // Nanoseconds are cut to microseconds, not rounded: 123456789 becomes 123456.
    p = PutDigits(p, static_cast<unsigned>(rec.nanosecond / 1000), 6);
    *p = '\0';
    char* buffer = Values().timestamp;
    Ostrel::String::Copy(buffer, text, k_timestampSize);
    return buffer;
}

const char* GetCurrentThreadId() {
    char* buffer = Values().threadName;
    // The detour through void* compiles whether pthread_t is an integer or a pointer.
    const auto handle = reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()));
    if (!handle) {
        Ostrel::String::Copy(buffer, "{Not-any-thread}", k_threadNameSize);
        return buffer;
    }
    // As a stream writes a pointer: 0x and lower-case hexadecimal.
    char digits[2 * sizeof handle];
    int n = 0;
    // Yields the lowest digit first, so the copy below runs backwards: 0x1f is gathered as "f1"
    // and written as "0x1f", without leading zeros.
    for (uintptr_t v = handle; v; v >>= 4) digits[n++] = "0123456789abcdef"[v & 0xf];
    char* p = buffer;
    *p++ = '0';
    *p++ = 'x';
    while (n) *p++ = digits[--n];
    *p = '\0';
    return buffer;
}

// Do not hold the reference across FreeThreadValues; look it up again, as the Logger destructor
// does.
int32_t& GetThreadState() {
    return Values().state;
}

}  // namespace prl::log
