/*
 * Routes each reported error to one process-wide handler, kept in an atomic pointer that starts as
 * the alert-showing ocDisplayError. Handlers taking six plain arguments sit in a slot table and
 * are reached through generated thunks, so the pointer needs just one function type. A handler
 * returns true to ask for a debugger stop, which ocRaisePanic turns into SIGTRAP, and false to
 * carry on. The built-in handlers write the report line to standard error before they panic or
 * show an alert, so the text is out even if the process then ends.
 */
#include "oc/error.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "oc/multitostring.h"
#include "platform/alert.h"

namespace {

constexpr int kSlots = 8;

std::atomic<ocHandleErrorFunc> s_ocHandleError{static_cast<ocHandleErrorFunc>(&ocDisplayError)};
// Entry N is read by Thunk<N>. A filled entry is never cleared or reused, so a thunk that was once
// installed keeps calling the same function.
std::atomic<ocHandleErrorFunc6> s_handlers[kSlots];
std::atomic<uint32_t> s_handlersUsed{0};
bool fatal = true;
// Per thread because m is not recursive: a nested alert on the same thread would wait for a lock
// that thread already holds, while other threads can simply wait their turn.
thread_local bool s_inside = false;
std::mutex m;

template <int N>
bool Thunk(ocErrorRecord& record, const ocErrorDetail& detail) {
    return s_handlers[N].load()(record.kind, record.message, detail.text, record.file, record.line,
                                &record.ignore);
}

// With kSlots at 8 this expands to &Thunk<0> through &Thunk<7>, so element i of the table calls
// s_handlers[i].
template <int... N>
constexpr auto MakeThunks(std::integer_sequence<int, N...>) {
    return std::array<ocHandleErrorFunc, sizeof...(N)>{&Thunk<N>...};
}

const auto s_thunks = MakeThunks(std::make_integer_sequence<int, kSlots>{});

}  // namespace

bool ocErrorRecord::operator()() {
    return _ocCallHandleError(*this, ocErrorDetail{""});
}

bool _ocCallHandleError(ocErrorRecord& record, const ocErrorDetail& detail) {
    return s_ocHandleError.load()(record, detail);
}

bool _ocCallHandleError(const char* kind, const char* message, const char* detail, const char* file,
                        uint32_t line, bool* ignore) {
    // The caller's flag is copied in here and written back after the call; a null pointer counts
    // as not ignored.
    ocErrorRecord record{file, line, ignore ? *ignore : false, "", kind, message, 0};
    const bool r = s_ocHandleError.load()(record, ocErrorDetail{detail});
    if (ignore) *ignore = record.ignore;
    return r;
}

ocHandleErrorFunc _ocSetHandleError(ocHandleErrorFunc handler) {
    // Null installs nothing and just reports the current handler.
    if (handler == nullptr) return s_ocHandleError.load();
    return s_ocHandleError.exchange(handler);
}

// A literal nullptr fits both function pointer overloads equally well; this exact match keeps such
// a call from being ambiguous.
ocHandleErrorFunc _ocSetHandleError(std::nullptr_t) {
    return s_ocHandleError.load();
}

ocHandleErrorFunc _ocSetHandleError(ocHandleErrorFunc6 handler) {
    if (handler == nullptr) return s_ocHandleError.load();
    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        const ocHandleErrorFunc6 h = s_handlers[i].load();
        if (h == handler) {
            slot = i;
            break;
        }
        // Entries fill from the front, so the first empty one ends the search for a duplicate. The
        // counter picks the entry rather than i, so two threads registering at once get different
        // ones.
        if (h == nullptr) {
            const uint32_t n = s_handlersUsed.fetch_add(1);
            if (n >= kSlots) return s_ocHandleError.load();
            s_handlers[n].store(handler);
            slot = static_cast<int>(n);
            break;
        }
    }
    // All entries hold other functions: nothing is installed and the current handler is returned.
    if (slot < 0) return s_ocHandleError.load();
    // The function was stored before its thunk is published here. In the other order, an error on
    // another thread could make Thunk call a null pointer.
    return s_ocHandleError.exchange(s_thunks[slot]);
}

bool ocGenericError(ocErrorRecord& record, const ocErrorDetail&) {
    if (record.ignore) return false;
    _ocOutputError(record.message, record.file, record.line);
    if (fatal) ocPanic();
    record.ignore = true;
    return false;
}

bool ocGenericError(const char*, const char* message, const char*, const char* file, uint32_t line,
                    bool* ignore) {
    if (ignore && *ignore) return false;
    _ocOutputError(message, file, line);
    if (fatal) ocPanic();
    if (ignore) *ignore = true;
    return false;
}

bool ocDisplayError(ocErrorRecord& record, const ocErrorDetail& detail) {
    return ocDisplayError(record.kind, record.message, detail.text, record.file, record.line, &record.ignore);
}

bool ocDisplayError(const char* kind, const char* message, const char* detail, const char* file,
                    uint32_t line, bool* ignore) {
    if (ignore && *ignore) return false;
    _ocOutputError(message, file, line);
    // An error raised while this thread shows an alert gets the report line only.
    if (s_inside) return false;
    s_inside = true;
    const bool r = _ocDisplayError(kind, message, detail, file, line, ignore);
    s_inside = false;
    return r;
}

bool _ocDisplayError(const char* kind, const char* message, const char* detail, const char* file,
                     uint32_t line, bool* ignore) {
    std::lock_guard<std::mutex> lock(m);
    std::string body = message ? message : "";
    if (file) {
        char where[32];
        ocMultiToString(where, ":", line);
        body += "\n\n";
        body += file;
        body += where;
    }
    if (detail) {
        body += "\n\n";
        body += detail;
    }
    const platform::AlertRequest request{kind ? kind : "Error",
                                         body.c_str(),
                                         "Exit",
                                         "Debug",
                                         "Ignore",
                                         ignore ? "Do not show this message again" : nullptr};
    const platform::AlertResponse response = platform::ShowAlert(request);
    // Without a shown alert there is no answer to act on, so this must come before the switch,
    // whose default ends the process.
    if (response.choice == platform::AlertChoice::Failed) return false;
    if (ignore && response.checked) *ignore = true;
    switch (response.choice) {
        case platform::AlertChoice::Alternate:
            return true;
        case platform::AlertChoice::Other:
            return false;
        default:
            // Reached for the remaining choice, Exit. _Exit skips atexit handlers and static
            // destructors, which might fail in a process already in trouble.
            _Exit(1);
    }
}

void ocOutputDebugString(const char* text) {
    if (text == nullptr) return;
    size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, text, n);
        // A signal arrived before anything was written, so the same bytes are tried again; other
        // failures drop the rest of the text.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void _ocOutputError(const char* message, const char* file, uint32_t line) {
    char buffer[1024];
    const size_t n =
        ocMultiToString(buffer, file ? file : "{null}", "(", line, "): ", message ? message : "{null}");
    // A length beyond the buffer means the text was cut to 1023 characters. Up to 1022 there is
    // room for newline and NUL; at 1023 the line goes out without a newline.
    const size_t stored = n < sizeof buffer - 1 ? n : sizeof buffer - 1;
    if (stored + 2 <= sizeof buffer) {
        buffer[stored] = '\n';
        buffer[stored + 1] = '\0';
    }
    ocOutputDebugString(buffer);
}

void ocPanic() {
    _Exit(1);
}

void ocRaisePanic(ocErrorRecord& record) {
    // The trap comes first so that a debugger can stop here; if execution continues after it, the
    // process still ends.
    if (record()) raise(SIGTRAP);
    ocPanic();
}
