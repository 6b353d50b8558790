// Static containers: read-mostly archives without an index. A key's bytes 9 to 15 name, by a fixed
// bit layout, the chunk, the archive and the file's offset in it. The chunks known to be complete on
// disk are kept per process; an archive writer appends files and makes their keys.
#pragma once

#include <qelt/archive_file.h>
#include <qelt/result.h>
#include <qelt/static_key_layout.h>

#include <aio/aio.h>
#include <oc/allocator.h>

#include <cstddef>
#include <cstdint>

// The archive's path for (chunk, archive, layout index), its length as the answer; 0 uses the default
// name. An answer at or above the capacity is a path too long.
using qelStaticPathFunc = size_t (*)(void* userData, char* buffer, size_t capacity, uint64_t chunk, uint64_t archive,
                                     uint64_t layoutIndex);

struct qelStaticOpenConfig {
    // 8/8/40, multiplier 1.
    static const qelStaticKeyBitLayout DefaultKeyLayout;

    uint32_t openArchiveCacheCapacity = 64;
    uint8_t selectorBits = 0;
    const qelStaticKeyBitLayout* layouts = &DefaultKeyLayout;
    uint32_t layoutCount = 1;
    const char* directory = nullptr;
    qelStaticPathFunc pathFunc = nullptr;
    void* pathUserData = nullptr;
    ocMemoryAllocator* allocator = nullptr;  // null: the default allocator
    uint32_t alignedCachedBufferCount = 0;  // 0: no page cache
    uint32_t alignedCachedBufferSize = 65536;
    aioInstance* aio = nullptr;
    aioPipeline* pipeline = nullptr;
    bool useOsCache = false;
    bool accessorFlag = false;  // passed to the accessor, not used
};

enum qelStaticOpenMode : uint32_t {
    qelStaticOpenRead = 0,
    qelStaticOpenWrite = 1,  // through archive writers; reads give Unsupported
};

struct qelStaticKeyAddress {
    uint64_t layoutIndex;
    uint64_t chunk;
    uint64_t archive;
    uint64_t offset;  // bytes into the archive
    uint64_t archiveUid;  // the key's bits with the offset field cleared
};

struct qelStaticContainer;
struct qelStaticArchiveWriter;
struct qelStaticCmdBuffer;

qelResult qelStaticOpen(qelStaticContainer*& handle, qelStaticOpenMode mode, const qelStaticOpenConfig& config);
qelResult qelStaticClose(qelStaticContainer*& handle);
bool qelStaticIsOpen(const qelStaticContainer* container);

qelResult qelStaticGetKeyAddress(const qelStaticContainer* container, const qelKey128& key,
                                 qelStaticKeyAddress& address);
// The selector width is what the first layout's fields leave of the 56 key bits.
qelResult qelStaticGetKeyAddressFromLayouts(const qelStaticKeyBitLayout* layouts, uint32_t count, const qelKey128& key,
                                            qelStaticKeyAddress& address);
qelResult qelStaticGetKeyAddressFromLayout(const qelStaticKeyBitLayout& layout, const qelKey128& key,
                                           qelStaticKeyAddress& address);
// The default name of an archive: "<directory>/<uid as 16 hex digits, least significant byte first>.data".
size_t qelStaticDefaultArchiveName(char* buffer, size_t capacity, const char* directory, uint64_t archiveUid);

qelResult qelStaticMarkChunkResident(qelStaticContainer* container, uint64_t chunk);
bool qelStaticIsChunkResident(qelStaticContainer* container, uint64_t chunk);
qelResult qelStaticMarkChunkNonresident(qelStaticContainer* container, uint64_t chunk);
qelResult qelStaticIsFileResident(qelStaticContainer* container, const qelKey128& key);

qelResult qelStaticRead(qelStaticContainer* container, uint64_t chunk, uint64_t archive, const qelFileSpan& span,
                        void* buffer, uint32_t& bytes, uint32_t layoutIndex);
// The span is relative to the key's file.
qelResult qelStaticReadFile(qelStaticContainer* container, const qelKey128& key, const qelFileSpan& span, void* buffer,
                            uint32_t& bytes);
qelResult qelStaticReadAsync(qelStaticContainer* container, uint64_t chunk, uint64_t archive, const qelFileSpan& span,
                             void* buffer, qelAsyncOp& outToken, qelAccessorCallback callback, void* context,
                             uint32_t layoutIndex, uint32_t readFlags);
qelResult qelStaticReadFileAsync(qelStaticContainer* container, const qelKey128& key, const qelFileSpan& span,
                                 void* buffer, qelAsyncOp& outToken, qelAccessorCallback callback, void* context,
                                 uint32_t readFlags);
bool qelStaticAsyncOpIsComplete(qelStaticContainer* container, qelAsyncOp token);
qelResult qelStaticAsyncOpGetResult(qelStaticContainer* container, qelAsyncOp token, uint32_t& bytes);

// Command buffers are not offered by static containers.
bool qelStaticIsCmdBufferSupported(qelStaticContainer* container);
qelResult qelStaticCmdBufferCreate(qelStaticContainer* container, qelStaticCmdBuffer*& cmdBuffer);
qelResult qelStaticCmdBufferSubmitAsync(qelStaticContainer* container, qelStaticCmdBuffer* cmdBuffer,
                                        qelAsyncOp& outToken);
qelResult qelStaticCmdAddFileRead(qelStaticContainer* container, qelStaticCmdBuffer* cmdBuffer, uint64_t chunk,
                                  uint64_t archive, const qelFileSpan& span, void* buffer, uint32_t layoutIndex);
qelResult qelStaticCmdAddFileRead(qelStaticContainer* container, qelStaticCmdBuffer* cmdBuffer, const qelKey128& key,
                                  const qelFileSpan& span, void* buffer);
void qelStaticCmdBufferDestroy(qelStaticContainer* container, qelStaticCmdBuffer* cmdBuffer);

qelResult qelStaticOpenArchiveWriter(qelStaticArchiveWriter*& writer, qelStaticContainer* container, uint64_t chunk,
                                     uint64_t archive, bool truncate, uint32_t layoutIndex);
// Appends the file and pads the archive to the layout's multiplier; outKey is key with bytes 9 to 15
// naming the file.
qelResult qelStaticWriteFile(qelStaticArchiveWriter* writer, const qelKey128& key, const void* data, uint32_t size,
                             qelKey128& outKey);
bool qelStaticIsArchiveWriterOpen(const qelStaticArchiveWriter* writer);
qelResult qelStaticCloseArchiveWriter(qelStaticArchiveWriter*& writer);
bool qelStaticArchiveHasFreeSpace(const qelStaticArchiveWriter* writer);
size_t qelStaticGetArchiveFilePath(const qelStaticArchiveWriter* writer, char* buffer, size_t capacity);
