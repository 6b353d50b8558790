#include "Ostrel/ErrorStack.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Ostrel/String.h"

namespace Ostrel {
namespace Debug {

uint8_t g_ErrorStackEnabled = 1;

namespace {

char* HeapCopy(const char* text) {
    size_t length = strlen(text);
    auto* copy = static_cast<char*>(malloc(length + 1));
    if (copy) memcpy(copy, text, length + 1);
    return copy;
}

void FreeRecord(ErrorStackRecord* record) {
    free(record->text);
    free(record->message);
    free(record);
}

template <typename Match>
bool Walk(ErrorStackRecord* record, Match match, ErrorStackCallback callback, void* userData) {
    bool any = false;
    for (; record; record = record->link) {
        if (!match(record)) continue;
        any = true;
        if (!callback) break;
        callback(record, userData);
    }
    return any;
}

}  // namespace

void EnableErrorStack(bool enable) {
    g_ErrorStackEnabled = enable ? 1 : 0;
}

ErrorStackRecord* AddErrorToStack(ErrorStackRecord* head, int code, const char* message, int category) {
    if (g_ErrorStackEnabled != 1) return nullptr;
    if (!message) message = "";
    const int32_t depth = head ? head->depth + 1 : 0;
    const char* previous = head && head->text ? head->text : "";

    size_t needed = strlen(previous) + strlen(message) + 101;
    size_t size = needed < kErrorStackMaxText + 1 ? needed : kErrorStackMaxText + 1;
    char work[2048];
    char* buffer = needed <= sizeof work ? work : static_cast<char*>(malloc(size));
    if (!buffer) return head;
    String::Format(buffer, static_cast<uint32_t>(size), "[%d] err=%d text=%s\n%s", depth, code, message,
                   previous);

    auto* record = static_cast<ErrorStackRecord*>(malloc(sizeof(ErrorStackRecord)));
    char* messageCopy = HeapCopy(message);
    char* textCopy = HeapCopy(buffer);
    if (buffer != work) free(buffer);
    if (!record || !messageCopy || !textCopy) {
        free(record);
        free(messageCopy);
        free(textCopy);
        return head;
    }
    *record = ErrorStackRecord{head, depth, textCopy, messageCopy, code, category};
    if (!head) return record;

    // The head object stays the head for everyone holding the chain: it takes the new error, and
    // the new allocation takes the previous head's error one place down.
    std::swap(*record, *head);
    head->link = record;

    if (head->depth >= kErrorStackMaxRecords) {
        ErrorStackRecord* beforeLast = head;
        while (beforeLast->link && beforeLast->link->link) beforeLast = beforeLast->link;
        if (beforeLast->link) {
            FreeRecord(beforeLast->link);
            beforeLast->link = nullptr;
        }
    }
    return head;
}

void FreeErrorStack(ErrorStackRecord* head) {
    while (head) {
        ErrorStackRecord* older = head->link;
        FreeRecord(head);
        head = older;
    }
}

const char* ErrorStackAsText(ErrorStackRecord* head) {
    return head && head->text ? head->text : "";
}

bool FindCallback(ErrorStackRecord* record, void* userData) {
    static_cast<std::vector<ErrorStackRecord*>*>(userData)->push_back(record);
    return true;
}

ErrorStackRecord* ErrorStackRecord::AddErrorToStack(int code, const char* message, int category) {
    return Debug::AddErrorToStack(this, code, message, category);
}

bool ErrorStackRecord::FindCode(int code) {
    return FindCode(code, nullptr, nullptr);
}

bool ErrorStackRecord::FindCode(int code, ErrorStackCallback callback, void* userData) {
    return Walk(
        this, [code](ErrorStackRecord* r) { return r->code == code; }, callback, userData);
}

bool ErrorStackRecord::FindCode(int code, std::vector<ErrorStackRecord*>& found) {
    return FindCode(code, FindCallback, &found);
}

bool ErrorStackRecord::FindCategory(int category, ErrorStackCallback callback, void* userData) {
    return Walk(
        this, [category](ErrorStackRecord* r) { return r->category == category; }, callback, userData);
}

bool ErrorStackRecord::FindCategory(int category, std::vector<ErrorStackRecord*>& found) {
    return FindCategory(category, FindCallback, &found);
}

bool ErrorStackRecord::FindCategoryCode(int category, int code, ErrorStackCallback callback, void* userData) {
    return Walk(
        this, [category, code](ErrorStackRecord* r) { return r->category == category && r->code == code; },
        callback, userData);
}

bool ErrorStackRecord::FindCategoryCode(int category, int code, std::vector<ErrorStackRecord*>& found) {
    return FindCategoryCode(category, code, FindCallback, &found);
}

}  // namespace Debug
}  // namespace Ostrel
