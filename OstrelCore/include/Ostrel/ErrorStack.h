// Error stacks: a short chain of error records built while a failure travels up through layers.
// Each layer adds its own code, message and category; the head always carries the text of the whole
// story, newest error first. A chain belongs to one thread; nothing here is locked.
#pragma once

#include <cstdint>
#include <vector>

namespace Ostrel {
namespace Debug {

struct ErrorStackRecord;
using ErrorStackCallback = bool (*)(ErrorStackRecord* record, void* userData);

// Records, texts and messages live on the process heap (malloc/free).
struct ErrorStackRecord {
    ErrorStackRecord* link;  // next older record; null at the end of the chain
    int32_t depth;           // 0 for the first error; keeps counting after old records are dropped
    char* text;              // "[depth] err=code text=message\n" + the older records' text, <= 4095 chars
    char* message;           // this error's own message, whole
    int32_t code;
    int32_t category;

    ErrorStackRecord* AddErrorToStack(int code, const char* message, int category);

    // These walk from this record to the end of the chain. The callback's result never stops the
    // walk; a null callback only answers whether there is a match.
    bool FindCode(int code);
    bool FindCode(int code, ErrorStackCallback callback, void* userData);
    bool FindCode(int code, std::vector<ErrorStackRecord*>& found);
    bool FindCategory(int category, ErrorStackCallback callback, void* userData);
    bool FindCategory(int category, std::vector<ErrorStackRecord*>& found);
    bool FindCategoryCode(int category, int code, ErrorStackCallback callback, void* userData);
    bool FindCategoryCode(int category, int code, std::vector<ErrorStackRecord*>& found);
};

// Records are added only while this is 1.
extern uint8_t g_ErrorStackEnabled;

constexpr int kErrorStackMaxRecords = 16;
constexpr int kErrorStackMaxText = 4095;

void EnableErrorStack(bool enable);
// Returns the chain's head: head itself when given (it now holds the newest error), a new record
// when head is null, and null when stacks are disabled.
ErrorStackRecord* AddErrorToStack(ErrorStackRecord* head, int code, const char* message, int category);
void FreeErrorStack(ErrorStackRecord* head);
// The head's text; "" for null.
const char* ErrorStackAsText(ErrorStackRecord* head);
// Appends record to the std::vector<ErrorStackRecord*> that userData points to.
bool FindCallback(ErrorStackRecord* record, void* userData);

}  // namespace Debug
}  // namespace Ostrel
