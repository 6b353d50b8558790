// Everything the client knows about one game, behind the game's lock; the game's status message;
// and the game resource that owns both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/Messages.h"
#include "Agent/Policy.h"
#include "Agent/Records.h"

namespace Agent {

// Implemented by both the data itself and the locked handle, so code written against it works with
// either.
class IGameData {
public:
    virtual const ServerData& GetServerData() const = 0;
    virtual ServerData& GetServerData() = 0;
    virtual const LocalRequestInfo& GetLocalInfo() const = 0;
    virtual LocalRequestInfo& GetLocalInfo() = 0;
    virtual bool SyncRemoteData(const ServerData& data) = 0;
    virtual bool SyncPlayable(bool playable) = 0;
    virtual bool SyncInstalled(bool installed) = 0;

protected:
    // Protected and not virtual: nobody can delete an object through this interface, so ownership
    // stays with a shared_ptr or a handle held by value.
    ~IGameData() = default;
};

// Declared early because GameData returns a handle by value. The handle's own definition must come
// after GameData, as its inline constructor reaches into m_lock.
class ScopedGameDataHandle;

class GameData : public IGameData, public std::enable_shared_from_this<GameData> {
public:
    explicit GameData(const std::string& uid);
    virtual ~GameData() = default;

    static ResourceHash MakeDescriptor(const std::string& uid);
    // Holds the game's lock while it lives; throws std::bad_weak_ptr when no shared_ptr owns this.
    ScopedGameDataHandle CreateScopedHandle();
    const ResourceHash& GetKey() const { return m_key; }

    // These getters take no lock and return references to the members. With several threads, call
    // them through a ScopedGameDataHandle and drop the reference before the handle goes.
    const ServerData& GetServerData() const override { return m_server; }
    ServerData& GetServerData() override { return m_server; }
    const LocalRequestInfo& GetLocalInfo() const override { return m_local; }
    LocalRequestInfo& GetLocalInfo() override { return m_local; }
    bool SyncRemoteData(const ServerData& data) override;
    bool SyncPlayable(bool playable) override;
    bool SyncInstalled(bool installed) override;

private:
    friend class ScopedGameDataHandle;
    ResourceHash m_key;
    ServerData m_server;
    LocalRequestInfo m_local;
    // Not recursive: a thread that still holds a handle must not create a second one for the same
    // game, or it would block on itself.
    std::mutex m_lock;
};

class ScopedGameDataHandle : public IGameData {
public:
    // Waits until any other handle to this game is gone. The pointer must not be null, as it is
    // dereferenced at once, and m_data must stay declared before m_hold, which is initialized from
    // it.
    explicit ScopedGameDataHandle(std::shared_ptr<GameData> data)
        : m_data(std::move(data)), m_hold(m_data->m_lock) {}
    // Moving carries the lock along and leaves the source with a null m_data, so a moved-from
    // handle must not be used. Copying and assignment are unavailable, which keeps one owner per
    // lock.
    ScopedGameDataHandle(ScopedGameDataHandle&&) = default;

    const ServerData& GetServerData() const override { return m_data->GetServerData(); }
    ServerData& GetServerData() override { return m_data->GetServerData(); }
    const LocalRequestInfo& GetLocalInfo() const override { return m_data->GetLocalInfo(); }
    LocalRequestInfo& GetLocalInfo() override { return m_data->GetLocalInfo(); }
    bool SyncRemoteData(const ServerData& data) override { return m_data->SyncRemoteData(data); }
    bool SyncPlayable(bool playable) override { return m_data->SyncPlayable(playable); }
    bool SyncInstalled(bool installed) override { return m_data->SyncInstalled(installed); }

private:
    std::shared_ptr<GameData> m_data;  // released after the lock (members go in reverse)
    std::unique_lock<std::mutex> m_hold;
};

class GameResource;

// A game's status poll (every 60000 ms).
class GameMessage : public BaseMessage {
public:
    // Single bits that can be combined: 1 + 16 = 17 stands for changed data together with a first
    // reply.
    enum ReportBits : uint32_t {
        REPORT_DATA_CHANGED = 1,
        REPORT_PLAYABLE = 2,
        REPORT_DISAPPEARED = 8,
        REPORT_FIRST_REPLY = 16,
    };

    explicit GameMessage(GameResource* resource);

    const char* GetUrl() override;
    int GetMessageType() override { return MESSAGE_TYPE_RESULT; }
    void HandleResponse(long status, ParsedData* body) override;
    void HandleMissingResponse() override;
    void GetMessage(AgentEvents* events) override;
    // Each call counts, so this is not a plain query: with m_retries at 0 the first call gives
    // true and leaves 1, and the next gives false.
    bool ShouldRetry() override { return m_retries++ == 0; }
    std::shared_ptr<GameData> GetData();
    uint32_t GetReportBits() const { return m_bits; }

private:
    Scoped<GameResource> m_resource;
    int32_t m_retries = 0;
    uint32_t m_bits = 0;
    std::string m_url;
};

class Operation;
struct LocalRequestInfo;

// The client's object for one game uid: its data, its status poll and its operations (at most
// one per kind, created on first use, never removed).
class GameResource : public Ostrel::Lock::RefCounted {
public:
    GameResource(const std::string& uid, const Scoped<PolicyHandler>& handler, bool isolated);
    ~GameResource() override;

    const std::string& GetUid() const { return m_uid; }
    bool TakeFirstReply();  // true once: the first status reply (or 404) of the game
    // Returned by value, unlike the uid, so later changes to m_path do not reach the caller's
    // text.
    std::string GetPath();
    bool UpdateUri(const std::string& link);
    void RequestGameData();
    const ResourceHash& GetPolicyDescriptor();
    // The returned shared_ptr keeps the data alive even if this resource is destroyed first.
    std::shared_ptr<GameData> GetGameData();
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return m_handler; }

    Scoped<Operation> StartOperation(AgentOpType kind, bool isNew = true);
    Scoped<Operation> CreateOperation(AgentOpType kind, bool isNew);
    Scoped<Operation> FindOperation(AgentOpType kind, bool lock = true);
    bool SyncActiveOperations(const std::vector<OperationInfo>& operations);
    void ModifyConfiguration(const std::shared_ptr<LocalRequestInfo>& info);
    void ModifyConfiguration(const ParsedData& data);
    void PauseBlockingOperations();
    void PauseLowerPriorityOperations(AgentOpType kind);
    size_t GetOperationCount();

private:
    void InterruptInstall();

    std::string m_uid;
    bool m_firstReplyPending = true;
    Ostrel::Lock::Mutex m_lock;  // recursive
    std::string m_path;
    std::vector<Scoped<Operation>> m_operations;
    Scoped<PolicyHandler> m_handler;
    // Has to be a shared_ptr, because CreateScopedHandle works only on an object owned by one. The
    // data is guarded by its own mutex, separate from m_lock.
    std::shared_ptr<GameData> m_data;
    bool m_isolated;
};

}  // namespace Agent
