// A container for tests: every operation answers "not supported" except the residency question,
// which a set of encoding keys answers.
#pragma once

#include <vesk/file_metadata.h>
#include "container/container.h"

#include <cstring>
#include <set>
#include <string>

// A test fills resident, hands the container to the code under test and can then check how often
// residency was asked. Reads and writes fail at the call itself, so that code gets an error
// instead of bytes.
class StubContainer : public veskContainer {
public:
    using veskContainer::veskContainer;
    std::set<std::string> resident;  // the 16 key bytes
    // Counts whole-file and span questions alike, hits and misses.
    mutable int residencyQuestions = 0;

    // The explicit length keeps zero bytes inside a key from ending the string. IsFileResident
    // builds its lookup string the same way, and the two must stay alike. Adding a key twice
    // changes nothing.
    void AddResident(const veskKey& k) { resident.insert(std::string(reinterpret_cast<const char*>(k.bytes), 16)); }

    veskContainerType GetType() override { return veskContainerTypeMemory; }
    void Terminate() override {}
    uint32_t GetEKeyHashDataLength() override { return 16; }
    bool SupportsWrites() const override { return false; }
    bool IsFileResident(const veskKey& k) override {
        ++residencyQuestions;
        return resident.count(std::string(reinterpret_cast<const char*>(k.bytes), 16)) != 0;
    }
    // The span is ignored: a resident key has all its spans, an unknown key none. Delegating adds
    // one to residencyQuestions.
    bool IsFileSpanResident(const veskKey& k, const veskSpan&) override { return IsFileResident(k); }
    // Neither span list consults resident: both report zero spans and leave the buffer untouched,
    // even for an added key.
    uint32_t GetResidentFileSpans(const veskKey&, veskSpan*, uint32_t, const veskSpan&) override { return 0; }
    uint32_t GetNonResidentFileSpans(const veskKey&, veskSpan*, uint32_t, const veskSpan&) override { return 0; }
    veskResult GetFileAddress(const veskKey&, veskFileAddress& a) override {
        // Cleared before failing, so a caller that ignores the result sees no stale address;
        // GetFileSize does the same with its size.
        a = {};
        return veskNotSupported;
    }
    veskResult GetFileSize(const veskKey&, uint32_t& size) override {
        size = 0;
        return veskNotSupported;
    }
    veskResult GetFilesContainerState(const veskKey*, uint32_t, veskFileMetaData*) override { return veskNotSupported; }
    veskResult ReadFile(const veskKey&, void*, uint64_t, uint32_t) override { return veskNotSupported; }
    // The bool reference and the async state stay as the caller set them.
    veskResult ReadFileAsync(const veskKey&, void*, uint64_t, uint32_t, veskContainerAsyncState*, bool&,
                             bool) override {
        return veskNotSupported;
    }
    // Hands back the result it was given, so success stays success although no read ever ran here;
    // WriteFileAsyncEnd does likewise.
    veskResult ReadFileAsyncEnd(veskResult r, const veskKey&, uint64_t, uint64_t) override { return r; }
    veskResult WriteFile(const veskKey&, const void*, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult WriteFileAsync(const veskKey&, const void*, uint64_t, uint32_t, veskContainerAsyncState*) override {
        return veskNotSupported;
    }
    veskResult WriteFileAsyncEnd(veskResult r, const veskKey&) override { return r; }
    veskResult WriteContingentSpan(const veskKey&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult MarkContingentSpanReady(const veskKey&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult WriteFileHandle(qelDynamicWriteHandle&, const void*, uint64_t, uint32_t) override {
        return veskNotSupported;
    }
    veskResult CompleteFileHandle(qelDynamicWriteHandle&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult ReserveFile(const veskKey&, uint32_t) override { return veskNotSupported; }
    // Neither callback is called.
    veskResult ReserveFiles(uint32_t, ReserveNextFunc, ReservedFunc, void*) override { return veskNotSupported; }
    veskResult ReserveAndWriteFile(const veskKey&, const void*, uint32_t) override { return veskNotSupported; }
    veskResult RemoveFile(const veskKey&) override { return veskNotSupported; }
    veskResult RemoveFiles(const veskKey*, uint32_t) override { return veskNotSupported; }
    veskResult RemoveFileSpan(const veskKey&, uint64_t, uint32_t) override { return veskNotSupported; }
    veskResult MarkChunkResident(uint64_t) override { return veskNotSupported; }
    // Chunks are unrelated to resident, and this question isn't counted.
    bool IsChunkResident(uint64_t) override { return false; }
    veskResult OptimizeMetadata() override { return veskNotSupported; }
    // The visitor is never called, even when resident holds keys.
    veskResult ScanContainerFiles(VisitFunc, void*) override { return veskNotSupported; }
};
