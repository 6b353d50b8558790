// The streaming manifest: the key=value text that lists streamed files, their servers, server paths,
// transports, time slots and parameters; the process-wide object that holds what was read, chooses
// servers by weight and time of day, and downloads partial manifests; the read-only queries over it;
// and the transport that fetches byte ranges of listed files.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ostrel/Digest.h"
#include "Ostrel/InodeTracker.h"
#include "Ostrel/Lock.h"
#include "Ostrel/StorageSystem.h"
#include "Ostrel/Streaming.h"
#include "Ostrel/Thread.h"
#include "Ostrel/Web.h"

namespace Ostrel {
namespace Storage {

class StorageUnit;

// The storage units of open streamed files and the thread that writes their fetched chunks.
class StorageTracker {
public:
    StorageTracker();
    virtual ~StorageTracker();
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    // Starts the storage thread when there is none; whether one runs.
    bool Initialize();
    void Signal();
    void Shutdown();
    // The unit of the inode, made empty (without references) when there is none.
    StorageUnit* operator[](int32_t inode);
    StorageUnit* Find(int32_t inode);
    void erase(StorageUnit* unit);
    // Adds the sizes and local bytes of every unit with a backing store.
    void GetTotalIsLocalAmount(int64_t& local, int64_t& total);
    StorageSystem* Pool() const { return m_pool; }

    static uint32_t StorageThread(void* tracker);

    Ostrel::Lock::Mutex& Mutex() { return m_mutex; }
    Ostrel::Thread::ThreadRecord* ThreadRecord() const { return m_thread; }

private:
    bool m_shuttingDown = false;
    std::map<int32_t, StorageUnit*> m_units;
    Ostrel::Lock::Event m_event;
    Ostrel::Lock::Mutex m_mutex;
    Ostrel::Thread::ThreadRecord* m_thread = nullptr;
    StorageSystem* m_pool = nullptr;
};

}  // namespace Storage

namespace Streaming {

inline constexpr const char* k_UNC_HTTP = "http://";

namespace Manifests {

class ManifestItem {
public:
    explicit ManifestItem(std::string identifier = {}) : m_identifier(std::move(identifier)) {}
    virtual bool HandleTag(const char*, const char*) { return false; }
    // Appends the item's lines, whole.
    virtual void Export(std::string&) const {}
    virtual ~ManifestItem() = default;

    std::string m_identifier;
};

class TransportItem;

class FileItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool HandleTag(const char* key, const char* value) override;
    void Export(std::string& out) const override;
    std::string GetRemotePath() const { return m_path + m_name; }
    bool FilterOnTags(const std::vector<std::string>& tags);
    int32_t GetItemVersion() const { return m_fileVersion; }
    void SetItemVersion(int32_t version) { m_fileVersion = version; }

    std::string m_name;
    std::string m_path;
    std::string m_localPath;
    std::string m_remotePath;
    std::string m_transportId;
    int64_t m_size = 0;
    TransportItem* m_transport = nullptr;
    int32_t m_flags = 0;
    bool m_enabled = true;
    int32_t m_fileVersion = 0;
    int32_t m_priority = -1;
    std::vector<std::string> m_validServers;
    std::vector<std::string> m_tags;
};

class TimeslotItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool HandleTag(const char* key, const char* value) override;
    // Nanoseconds of the time of day "H:M" on 2000-01-01 UTC.
    static int64_t ParseTimestamp(const char* text);

    int64_t m_start = 0;
    int64_t m_end = 0;
    int32_t m_usage = 0;
};

class ServerItem : public ManifestItem {
public:
    struct UsageSlot {
        int64_t time;
        int32_t usage;
    };

    explicit ServerItem(std::string identifier = {}) : ManifestItem(std::move(identifier)) {}
    bool HandleTag(const char* key, const char* value) override;
    void Export(std::string& out) const override;
    void InsertTimeslot(const TimeslotItem& slot);
    void InsertUsageSlot(const UsageSlot& slot, int64_t end);
    int32_t GetUsage(int64_t time) const;

    std::string m_location;
    std::vector<std::string> m_timeslotIds;
    std::list<UsageSlot> m_schedule{UsageSlot{0, 100}};
    int32_t m_useCount = 0;
    int32_t m_mayDeactivate = 0;
    int32_t m_retryLimit = 10;
    bool m_active = true;
};

class ServerPathItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool HandleTag(const char* key, const char* value) override;
    void Export(std::string& out) const override;

    std::string m_path;
};

class TransportItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool HandleTag(const char* key, const char* value) override;
    void Export(std::string& out) const override;

    int32_t m_md5Size = 0;
    int32_t m_splitSize = 0;
};

class ParameterItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool HandleTag(const char* key, const char* value) override;

    std::string m_value;
};

// What the transport is handed for one read.
struct TransportInfo {
    TransportInfo() = default;
    ~TransportInfo() {
        if (serverList) serverList->Release();
    }
    TransportInfo(const TransportInfo&) = delete;
    TransportInfo& operator=(const TransportInfo&) = delete;
    // Takes a reference on list.
    void SetServerList(Ostrel::URL::ServerList* list) {
        if (list) list->AddRef();
        if (serverList) serverList->Release();
        serverList = list;
    }

    const TransportItem* transport = nullptr;
    std::string url;
    std::string remotePath;
    int32_t retryLimit = 10;
    Ostrel::URL::ServerList* serverList = nullptr;
};

}  // namespace Manifests

class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    virtual int RandomGenerator(int n);
};

// The read-only face of the process-wide manifest.
class FileManifest {
public:
    struct FileItem {
        const char* localPath;
        const char* remotePath;
        int32_t flags;
        int64_t size;
        int32_t fileVersion;
    };
    using IterateFunction = bool (*)(void* userData, const FileItem& record);

    static bool IterateAll(IterateFunction function, void* userData);
    static std::vector<FileItem> GetFileListInfo();
    static std::vector<std::string> GetFileListWithPath();
    static std::vector<std::string> GetFileList(const char* directory);
    static std::vector<std::string> GetDirList(const char* directory);
    static std::string GetBandwidthDataString();
    static const char* GetManifestMd5String();
};

class ManifestInfo : public Manifest {
public:
    ManifestInfo();
    ~ManifestInfo() override;
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    static ManifestInfo* Get();
    static bool Initialize(const char* manifestPath, const char* localRoot, const char* cachePath);
    static void Shutdown();
    static void SetThreadManifest(ScopedManifest&) {}

    bool Initialize(const char* path, const char* localRoot, bool isCachedCopy);
    void Clear();
    bool FinalizeManifestItems();
    void CreateLocalPath(const char* name, std::string& out) const;
    std::string GetRemotePath(int32_t inode);
    Manifests::FileItem* GetFileItem(const char* name);
    Manifests::FileItem* GetFileItem(int32_t inode);
    Manifests::FileItem* GetDisabledFileItem(const char* name);
    Manifests::FileItem* GetDisabledFileItem(int32_t inode);
    Manifests::FileItem* GetFileItemById(const char* identifier);
    void EnableFileItem(int32_t inode, bool enabled);
    void RemoveFileItem(const char* name);
    void RemoveFileItem(int32_t inode);
    void SetFileItem(const char* name, const Manifests::FileItem& item);
    void UpdateFilePath(const char* name, const char* path);
    void UpdateFileTransport(const char* name, const char* transportId);
    void FilterFileList(const std::vector<std::string>& tags);
    Manifests::TransportItem* GetTransportItem(int32_t inode);
    Manifests::TransportItem* GetTransportItemById(const char* identifier);
    void SetTransportInfo(const char* identifier, const Manifests::TransportItem& item);
    void SetServerItem(const char* identifier, const Manifests::ServerItem& item);
    void SetServerPathItem(const char* identifier, const char* path);
    std::string GetParameter(const char* name);
    void SetParameter(const char* name, const char* value);
    void SetParameter(const char* name, int value);
    void CreateServerListFromItems();

    // The UTC time of day of a timestamp, hours and minutes, in the form time slots use.
    static int64_t TimeOfDay(int64_t timestamp);
    std::string GetRandomServerLocation(const std::vector<std::string>& valid);
    void DeactivateServer(const char* url, int32_t inode);
    int32_t GetServerItemMaxRetry(const char* url, int32_t inode);
    std::string GetBandwidthDataString();

    bool ReadManifestFile(const char* path);
    bool ReadDirectFile(const char* path);
    bool ReadDirectFileFromBuffer(char* buffer, uint32_t length);
    static bool GetItemTag(char* line, char*& value, char*& key, uint32_t& consumed);
    static char* StripWhitespace(char* text);
    Manifests::ManifestItem* HandleBaseTag(const char* kind, const char* identifier);
    const std::string& GetMd5ListString();
    bool WriteManifestFile(const char* path);

    bool ReadIndirectFile(const char* url);
    bool ReadIndirectFile(Ostrel::URL::ServerList* list, const char* url);
    static bool ValidateMD5(const char* url, const void* data, uint32_t length);
    void DisableReadIndirectFile();

    bool IterateAll(FileManifest::IterateFunction function, void* userData);
    std::vector<FileManifest::FileItem> GetFileListInfo();
    std::vector<std::string> GetFileListWithPath();
    std::vector<std::string> GetFileList(const char* directory);
    std::vector<std::string> GetDirList(const char* directory);

    int32_t m_version = 0;
    std::map<std::string, Manifests::ServerItem> m_servers;
    std::map<std::string, Manifests::TimeslotItem> m_timeslots;
    std::map<std::string, Manifests::ServerPathItem> m_serverPaths;
    std::map<std::string, Manifests::ParameterItem> m_parameters;
    std::map<std::string, Manifests::TransportItem> m_transports;
    std::map<int32_t, Manifests::FileItem> m_files;
    std::vector<Ostrel::Util::Digest<16>> m_md5List;
    std::string m_md5ListText;
    bool m_cachedVersion = false;
    Ostrel::URL::ServerList* m_serverList;
    std::string m_localRoot;
    InodeTracker m_inodeTracker;
    Ostrel::Storage::StorageTracker m_storageTracker;
    ManifestRandomNumberGenerator* m_random;
    std::shared_ptr<Ostrel::URL::StringBuffer> m_downloadBuffer;
    std::shared_ptr<Ostrel::URL::HttpCallback> m_httpCallback;

private:
    bool ReadBufferLines(char* buffer, uint32_t length);
    bool RefusedInDownloadedText(const char* key, const char* value) const;

    // Includes that are being read right now, and how many of them came from a server.
    int32_t m_includeDepth = 0;
    int32_t m_downloadedDepth = 0;
};

// Included manifests nest at most this deep.
inline constexpr int32_t k_maxIncludeDepth = 16;

// Called with the URL of every partial manifest that was downloaded.
extern std::function<void(const char*)> s_processUrlFunc;
extern bool s_disableNetworkReads;
bool NetworkReadsDisabled();

}  // namespace Streaming

namespace Streaming::Transport {

struct URL_INFO {
    std::string url;
    int64_t first;
    int64_t last;
    int32_t length;
};

using DownloadCallback =
    std::function<bool(const char* url, Ostrel::URL::ServerList* list, std::shared_ptr<Ostrel::URL::HttpCallback>&)>;

struct TransportGlobals {
    int32_t httpTimeout = 10000;
    bool blockDownload = false;
    std::string cookieName;
    std::string cookieValue;
    int32_t rateCapacity = 20;
    int32_t rateCount = 0;
    int32_t rateSamples[20] = {};
    int32_t downloadRate = 0;
    int32_t streamedBytes = 0;
    DownloadCallback downloadCallback;
};

TransportGlobals& GetTransportGlobals();

class TransportBuffer : public Ostrel::URL::IDownloadBuffer {
public:
    TransportBuffer();
    int64_t GetOffset() override;
    void OnContentLength(int64_t length) override;
    bool OnReceivedData(const void* data, int32_t size) override;
    void OnComplete() override {}
    void Reset() override;
    std::string& Text() { return *m_text; }

private:
    std::string* m_text;
};

bool Read(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t count);
bool ReadFile(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t count);
bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t count);
int32_t GetByteRanges(int64_t& start, int64_t& end, int32_t md5Size, int64_t fileSize);
void GetSplitFileURL(const std::string& remotePath, int64_t first, int64_t last, int32_t skip, int32_t splitSize,
                     int32_t md5Size, int32_t count, std::vector<URL_INFO>& out);
bool MD5_Data(std::string& text, int32_t md5Size);
void SetFileTransportHTTPTimeOut(int32_t ms);
void SetDownloadCallback(DownloadCallback callback);
DownloadCallback GetDownloadCallback();
void SetCookie(const char* name, const char* value);
void SetBlockDownload(bool block);
void ResetDownloadRateAndStreamedBytes();
int32_t GetDownloadRate();
int32_t GetStreamedBytes();
// The rate from a read of copied bytes over elapsed nanoseconds (skipped when none elapsed).
void AddRateSample(int64_t copied, int64_t elapsedNs);

}  // namespace Streaming::Transport

}  // namespace Ostrel
