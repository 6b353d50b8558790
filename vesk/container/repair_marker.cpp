/*
 * Keeps the list of pending repairs as short text lines in a file inside the container's
 * directory. Writers append lines, either one entry with a flush or a batch of keys in one buffer.
 * The two selective deletes read the whole marker through veskPsvRepairMarkerReader, format the
 * entries to keep into memory, and pass them to ReplaceMarker, which swaps the file by rename. No
 * lock is taken between that read and the rename, so a line appended in between is lost with the
 * old file. The V2 functions deal with a separate older file and share only the path helper.
 */
#include <vesk/memory.h>
#include "common/log.h"
#include "common/platform_utils.h"
#include "container/repair_marker.h"

#include <oc/file.h>
#include <oc/path.h>
#include <oc/tochars.h>
#include <qelt/result.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kMarkerName = "RepairMarker.psv";
constexpr const char* kMarkerNameV2 = "QELTRepair.mrk";
constexpr size_t kPathSize = 1024;
constexpr uint32_t kDataLineLength = 35;  // "1|" + 32 digits + line feed

// An all-zero key stands for "no key" in an entry; veskRepairMarkerFormatLine uses this test to
// leave the key column empty.
bool IsZero(const veskKey& k) {
    for (unsigned char b : k.bytes)
        if (b != 0) return false;
    return true;
}

// Taking the array by reference keeps its length in the type, so sizeof path is 1024 here; with a
// plain pointer it would be the size of a pointer.
void MarkerPath(char (&path)[kPathSize], const char* directory, const char* name) {
    ocConcatPath(path, sizeof path, directory, name);
}

veskResult FileResult(ocResult r) {
    return veskTranslateOcFileResult(ocGetFileResult(r));
}

// Markers are shared with other programs on the machine: readable by all, whatever the umask.
void SetMarkerMode(ocFile& file) {
    // The result of fchmod is dropped on purpose: a marker whose mode cannot be changed is still
    // written.
    if (file.fd >= 0) (void)fchmod(file.fd, 0644);
}

// Fills exactly 35 bytes of out: command and bar at 0 and 1, digits at 2 to 33, line feed at 34.
// The line feed is stored after the hex conversion because the conversion is given 33 bytes and
// may end at index 34. The result is not null-terminated, so callers must use the returned length.
uint32_t FormatDataLine(char* out, const veskKey& key) {
    out[0] = '1';
    out[1] = '|';
    ocToHexString(out + 2, 33, key.bytes, 16);
    out[34] = '\n';
    return kDataLineLength;
}

// Writes the whole buffer to the open file; false on a failure or a short write.
bool WriteAll(ocFile& file, const unsigned char* data, uint32_t size) {
    uint32_t written = 0;
    return ocWriteFile(file, data, size, written) == ocResult(0) && written == size;
}

// The write step of data entries: append the buffer, creating the marker when missing.
veskResult AppendLines(const char* path, const unsigned char* data, uint32_t size) {
    ocFile file;
    if (ocOpenFile(file, path, ocFileReadAppend) != ocResult(0)) {
        VESK_LOG_ERROR("Failed to open repair marker '%s' for writing.", path);
        return veskUnknownFailure;
    }
    SetMarkerMode(file);
    const bool ok = WriteAll(file, data, size);
    ocCloseFile(file);
    if (!ok) {
        VESK_LOG_ERROR("Failed to write data repair keys to repair marker '%s'.", path);
        return veskUnknownFailure;
    }
    return veskSuccess;
}
}  // namespace

veskPsvRepairMarkerReader::veskPsvRepairMarkerReader(ocMemoryAllocator& allocator)
    : veskPsvReader(allocator), m_entries(allocator) {}

// The marker has no header line, so the column descriptions are filled in here by hand and false
// is returned. The Empty test keeps a second call from adding the columns twice. OnField relies on
// the fieldIndex values set here.
bool veskPsvRepairMarkerReader::ShouldParseHeader() {
    if (m_headers.Empty()) {
        veskPsvManifestHeader& command = m_headers.EmplaceBack();
        command.name = "RepairCommand";
        command.type = veskPsvColumnDec;
        command.width = 4;
        command.fieldIndex = 0;
        veskPsvManifestHeader& key = m_headers.EmplaceBack();
        key.name = "EKey";
        key.type = veskPsvColumnHex;
        key.width = 16;
        key.fieldIndex = 1;
    }
    return false;
}

// The entry starts zeroed, so a line without a key keeps the all-zero key of a container entry.
bool veskPsvRepairMarkerReader::OnEntry() {
    m_entries.EmplaceBack() = veskRepairMarkerEntry{};
    return true;
}

// Works on the entry that OnEntry added last. An empty key column is accepted, an empty command
// column is not.
bool veskPsvRepairMarkerReader::OnField(char* text, uint32_t length, const veskPsvManifestHeader& header) {
    veskRepairMarkerEntry& entry = m_entries.Back();
    if (header.fieldIndex == 1) {
        if (length == 0) return true;
        // All 32 digits or nothing: a shorter key would name another file.
        if (length == 32 && ocFromHexString(entry.eKey.bytes, 16, text, length) == 16) return true;
        // A failed conversion may have stored some digits already, so the key is cleared while the
        // entry and its command stay.
        entry.eKey = veskKey{};
        return false;
    }
    if (length != 0 && veskPsvManifestFieldParse(text, length, entry.command)) return true;
    // Without a readable command the entry means nothing, so it is taken out of the list again.
    m_entries.PopBack();
    return false;
}

// The longest line is 10 command digits, a bar, 32 key digits, a line feed and the terminator, 45
// bytes, which fits the 48. A container entry gives "0|" and a line feed, length 3.
uint32_t veskRepairMarkerFormatLine(char* buffer, uint32_t size, const veskRepairMarkerEntry& entry) {
    char line[48];
    int n = std::snprintf(line, sizeof line, "%u|", entry.command);
    if (!IsZero(entry.eKey)) n += int(ocToHexString(line + n, sizeof line - size_t(n), entry.eKey.bytes, 16));
    line[n++] = '\n';
    line[n] = '\0';
    if (size != 0) {
        // A short buffer gets a cut, still terminated text, but the return value stays the full
        // length: with size 10 a 35-byte line copies 9 bytes and returns 35. A caller that writes
        // by the returned length must therefore pass a buffer that holds the whole line.
        const uint32_t copied = uint32_t(n) < size ? uint32_t(n) : size - 1;
        std::memcpy(buffer, line, copied);
        buffer[copied] = '\0';
    }
    return uint32_t(n);
}

veskResult veskRepairMarkerWriteEntry(const char* directory, const veskRepairMarkerEntry& entry) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerName);
    char line[64];
    const uint32_t length = veskRepairMarkerFormatLine(line, sizeof line, entry);
    ocFile file;
    ocResult r = ocOpenFile(file, path, ocFileAppend);
    if (r != ocResult(0)) return FileResult(r);
    SetMarkerMode(file);
    uint32_t written = 0;
    r = ocWriteFile(file, line, length, written);
    // Flushed before closing, so that an error that shows up only at the flush still reaches the
    // caller.
    if (r == ocResult(0)) r = ocFlushFile(file);
    ocCloseFile(file);
    if (r != ocResult(0)) return FileResult(r);
    return written == length ? veskSuccess : veskUnknownFailure;
}

// Formats all the keys into one buffer first, so that the marker is opened once and written with
// one call. Keys already in the marker are not looked for, so duplicates can arise.
veskResult veskRepairMarkerAddKeys(const char* directory, const veskKey* keys, unsigned count) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerName);
    veskBufferWriter buffer(g_veskTemporaryMemoryAllocator, count * kDataLineLength, 4096);
    char line[40];
    for (unsigned i = 0; i < count; ++i) buffer.Write(line, FormatDataLine(line, keys[i]));
    return AppendLines(path, buffer.Data(), buffer.Size());
}

veskResult veskRepairMarkerRead(ocMemoryAllocator* allocator, const char* directory,
                                veskPsvRepairMarkerReader* reader) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerName);
    ocFile file;
    ocResult r = ocOpenFile(file, path, ocFileRead);
    if (r != ocResult(0)) return FileResult(r);
    const uint64_t size = ocGetFileSize(file);
    // The size is cast to 32 bits for the read below; a file of exactly 4 GiB would become 0
    // there. An empty marker is reported as a data error, not as an empty list.
    if (size == 0 || size >= (uint64_t(1) << 32)) return veskDataError;
    ocMemoryAllocator& heap = allocator ? *allocator : static_cast<ocMemoryAllocator&>(g_veskTemporaryMemoryAllocator);
    auto* text = static_cast<char*>(heap.Alloc(size < 8 ? 8 : size, 16));
    if (text == nullptr) return veskUnknownFailure;
    uint32_t got = 0;
    r = ocReadFile(file, text, uint32_t(size), got);
    veskResult result;
    if (r != ocResult(0))
        result = FileResult(r);
    else
        result = reader->Read(text, got) ? veskSuccess : veskDataError;
    // The text can go now because the entries hold decoded commands and key bytes, not pointers
    // into it.
    heap.Free(text);
    return result;
}

namespace {

bool IsListed(const veskKey& key, const veskKey* keys, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (std::memcmp(key.bytes, keys[i].bytes, sizeof key.bytes) == 0) return true;
    return false;
}

// The kept lines go into a file beside the marker that then replaces it, so that a crash at any
// point leaves either the old marker or the new one, never neither.
veskResult ReplaceMarker(const char* directory, const unsigned char* data, uint32_t size) {
    char path[kPathSize], temporary[kPathSize];
    MarkerPath(path, directory, kMarkerName);
    char name[64];
    // The process id keeps two processes from sharing a temporary file: process 42 uses
    // ".RepairMarker.psv.42.temp". Being in the same directory, it can be renamed over the marker
    // without crossing file systems.
    std::snprintf(name, sizeof name, ".%s.%u.temp", kMarkerName, veskGetPid());
    MarkerPath(temporary, directory, name);
    ocFile file;
    if (ocOpenFile(file, temporary, ocFileWriteTruncate) != ocResult(0)) {
        VESK_LOG_ERROR("Failed to open repair marker '%s' for writing.", temporary);
        return veskUnknownFailure;
    }
    SetMarkerMode(file);
    // The flush must come before the rename, otherwise the new name could point to data that has
    // not been written out.
    const bool ok = WriteAll(file, data, size) && ocFlushFile(file) == ocResult(0);
    ocCloseFile(file);
    if (!ok) {
        VESK_LOG_ERROR("Failed to write data repair keys to repair marker '%s'.", temporary);
        (void)ocRemoveFile(temporary);
        return veskUnknownFailure;
    }
    const ocResult renamed = veskRenameFile(temporary, path);
    if (renamed != ocResult(0)) {
        veskResult r = FileResult(renamed);
        // A failed rename must not be reported as success, even if its code happens to translate
        // to that.
        if (r == veskSuccess) r = veskUnknownFailure;
        VESK_LOG_ERROR("Failed to delete repair marker. Error (%u): %s", unsigned(r), veskResultToString(r));
        (void)ocRemoveFile(temporary);
        return r;
    }
    return veskSuccess;
}

}  // namespace

veskResult veskRepairMarkerDeleteContainerEntries(const char* directory) {
    veskPsvRepairMarkerReader reader(g_veskTemporaryMemoryAllocator);
    veskResult r = veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, directory, &reader);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read repair marker. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    const auto& entries = reader.Entries();
    veskBufferWriter buffer(g_veskTemporaryMemoryAllocator, entries.Size() * kDataLineLength, 4096);
    char line[40];
    for (const veskRepairMarkerEntry& e : entries)
        if (e.command != veskRepairContainer) buffer.Write(line, FormatDataLine(line, e.eKey));
    r = ReplaceMarker(directory, buffer.Data(), buffer.Size());
    if (r == veskSuccess) VESK_LOG_INFO("Repair marker deleted.");
    return r;
}

// With lines for the container, key A and key B, deleting A leaves the container line and B. All
// duplicates of a listed key go together, and a marker that cannot be read is left as it is.
veskResult veskRepairMarkerDeleteDataEntries(const char* directory, const veskKey* keys, unsigned count) {
    veskPsvRepairMarkerReader reader(g_veskTemporaryMemoryAllocator);
    const veskResult r = veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, directory, &reader);
    if (r != veskSuccess) return r;
    veskBufferWriter buffer(g_veskTemporaryMemoryAllocator, reader.Entries().Size() * kDataLineLength, 4096);
    char line[48];
    for (const veskRepairMarkerEntry& e : reader.Entries())
        if (e.command != veskRepairData || !IsListed(e.eKey, keys, count))
            buffer.Write(line, veskRepairMarkerFormatLine(line, sizeof line, e));
    if (buffer.Size() == 0) return veskRepairMarkerDelete(directory);
    return ReplaceMarker(directory, buffer.Data(), buffer.Size());
}

bool veskRepairMarkerExists(const char* directory) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerName);
    return ocFileExists(path);
}

veskResult veskRepairMarkerDelete(const char* directory) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerName);
    const ocResult r = ocRemoveFile(path);
    if (r != ocResult(0)) return FileResult(r);
    VESK_LOG_INFO("Repair marker deleted.");
    return veskSuccess;
}

bool veskRepairMarkerExistsV2(const char* directory, veskContainerRepairCmdV2& command) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerNameV2);
    ocFile file;
    if (ocOpenFile(file, path, ocFileRead) != ocResult(0)) return false;
    char first = 0;
    uint32_t got = 0;
    if (ocReadFile(file, &first, 1, got) != ocResult(0) || got != 1) first = 0;
    // A marker that opens but is empty, unreadable or starts with another character still counts
    // as existing, with command 0. When it cannot be opened, command is left unset.
    command = first == '2' ? 2 : first == '1' ? 1 : 0;
    return true;
}

void veskRepairMarkerDeleteV2(const char* directory) {
    char path[kPathSize];
    MarkerPath(path, directory, kMarkerNameV2);
    if (ocRemoveFile(path) == ocResult(0)) VESK_LOG_INFO("Repair marker deleted (V2).");
}
