// Error records, the process-wide error handler and panic.
#pragma once

#include <cstddef>
#include <cstdint>

struct ocSourceLoc {
    const char* file = "";
    uint32_t line = 0;
};

struct ocErrorDetail {
    const char* text;
};

// The static record of one reporting site.
struct ocErrorRecord {
    const char* file;
    uint32_t line;
    bool ignore;         // once set, every handler returns false at once, silently
    const char* unused;  // read by no handler; empty at every site
    const char* kind;    // the alert's title
    const char* message;
    uint32_t value;  // read by no handler; 0 at every site

    // Raises the record through the current handler with an empty detail. True asks the
    // site to stop in the debugger.
    bool operator()();
};

inline ocErrorRecord ocMakeErrorRecord(const ocSourceLoc& loc, const char* kind, const char* message) {
    return ocErrorRecord{loc.file, loc.line, false, "", kind, message, 0};
}

using ocHandleErrorFunc = bool (*)(ocErrorRecord& record, const ocErrorDetail& detail);
// The older six-argument form; ignore may be null.
using ocHandleErrorFunc6 = bool (*)(const char* kind, const char* message, const char* detail,
                                    const char* file, uint32_t line, bool* ignore);

bool _ocCallHandleError(ocErrorRecord& record, const ocErrorDetail& detail);
bool _ocCallHandleError(const char* kind, const char* message, const char* detail, const char* file,
                        uint32_t line, bool* ignore);

// Install a handler and return the previous one; null installs nothing. At most eight distinct
// six-argument handlers can ever be installed; a ninth is refused and the current one returned.
ocHandleErrorFunc _ocSetHandleError(ocHandleErrorFunc handler);
ocHandleErrorFunc _ocSetHandleError(ocHandleErrorFunc6 handler);
ocHandleErrorFunc _ocSetHandleError(std::nullptr_t);

// Writes the report line, then ends the process.
bool ocGenericError(ocErrorRecord& record, const ocErrorDetail& detail);
bool ocGenericError(const char* kind, const char* message, const char* detail, const char* file,
                    uint32_t line, bool* ignore);

// The default handler: the report line, then the modal alert ("Exit", "Debug", "Ignore").
bool ocDisplayError(ocErrorRecord& record, const ocErrorDetail& detail);
bool ocDisplayError(const char* kind, const char* message, const char* detail, const char* file,
                    uint32_t line, bool* ignore);
bool _ocDisplayError(const char* kind, const char* message, const char* detail, const char* file,
                     uint32_t line, bool* ignore);

// "<file>(<line>): <message>\n" to standard error.
void _ocOutputError(const char* message, const char* file, uint32_t line);
void ocOutputDebugString(const char* text);

// Ends the process at once with status 1: no exit handlers, no stream flushing.
[[noreturn]] void ocPanic();

// Raises the record; stops in the debugger when the handler asks, then panics.
[[noreturn]] void ocRaisePanic(ocErrorRecord& record);

// A panic site: one static record made on first use, kind "PANIC".
#define OC_PANIC_SITE(loc, message)                                                          \
    do {                                                                                     \
        static ocErrorRecord s_ocPanicRecord = ocMakeErrorRecord((loc), "PANIC", (message)); \
        ocRaisePanic(s_ocPanicRecord);                                                       \
    } while (0)
