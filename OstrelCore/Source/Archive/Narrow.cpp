// The parts of file access that the sector readers, the file lookup across archives and the codecs
// will fill: until they land no file of an archive is found.
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"
#include "Ostrel/String.h"


namespace System_SFile {

int32_t GetFileBlockEntry(uint64_t, const char*, BLOCKENTRY*, uint32_t*) { return 0; }

}  // namespace System_SFile

bool SFileOpenFileEx(uint64_t, const char*, const Ostrel::Util::Digest<16>&, uint32_t, HSFILERecord** file) {
    if (file) *file = nullptr;
    SFileSetLastError(2);
    return false;
}

bool SFileReadFile(HSFILERecord* file, void* buffer, uint32_t count, uint32_t* read, void*) {
    if (read) *read = 0;
    if (!file || !file->get()) return false;
    int32_t n = static_cast<int32_t>(count);
    Ostrel::Strova::SvaHandleRecord* r = file->get();
    if (!System_Strova::Read(r, buffer, r->position, &n)) return false;
    if (read) *read = static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < count) {
        SFileSetLastError(38);
        return false;
    }
    return true;
}

bool SFileCloseFile(HSFILERecord* file) {
    if (!file) return false;
    delete file;
    return true;
}
