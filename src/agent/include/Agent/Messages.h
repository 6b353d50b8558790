// Requests to the Agent as messages, driven one step at a time by the manager's message loop: the
// base with its states, one-off commands and the games list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Agent/Events.h"
#include "Agent/ParsedData.h"
#include "Agent/Transport.h"

namespace Agent {

class AgentManagerImpl;

enum MessageState : int32_t {
    MESSAGE_NOT_STARTED = 0,
    MESSAGE_BUILD = 1,
    MESSAGE_SEND = 2,
    MESSAGE_REPLY_IN = 3,
    MESSAGE_LOOK = 4,
    MESSAGE_DISPATCH = 5,
    MESSAGE_COMPLETE = 6,
    MESSAGE_FAILED = 7,
};

enum MessageType : int32_t {
    MESSAGE_TYPE_PLAIN = 0,
    MESSAGE_TYPE_GAME_LIST = 1,
    MESSAGE_TYPE_RESULT = 2,
};

class BaseMessage : public Ostrel::Lock::RefCounted {
public:
    explicit BaseMessage(std::string descriptor = {}) : m_descriptor(std::move(descriptor)) {}

    virtual const char* GetUrl() { return "/"; }
    virtual void InitializeParameters(Transport::Parameters& p);
    virtual void HandleResponse(long status, ParsedData* body);
    virtual void HandleErrorResponse(AgentEvents* events, ParsedData* body);
    virtual int GetMessageType() { return MESSAGE_TYPE_PLAIN; }
    virtual void Reset() { m_state = MESSAGE_NOT_STARTED; }
    virtual void HandlePreMessageProcessing() { m_state = MESSAGE_BUILD; }
    virtual void GetMessage(AgentEvents*) {}
    virtual void HandleMissingResponse() { m_state = MESSAGE_FAILED; }
    virtual void HandleConflictResponse() { m_state = MESSAGE_FAILED; }
    virtual bool ShouldRetry() { return false; }
    // A request sent once (Transport::Parameters::once) may have reached the Agent, but its reply
    // did not arrive: true when the message took it up (it is not sent again).
    virtual bool HandleLostReply() { return false; }
    virtual const char* GetDescriptor() { return m_descriptor.c_str(); }
    virtual bool HandleAgentDisconnect() {
        m_state = MESSAGE_FAILED;
        return false;
    }
    virtual bool IsComplete() { return m_state == MESSAGE_COMPLETE; }
    virtual void CallCompletionCallback() {}

    int32_t GetState() const { return m_state; }
    void SetState(int32_t state) { m_state = state; }
    // The uids a games list found (empty for other messages).
    virtual const std::vector<std::string>* GetUids() const { return nullptr; }

protected:
    int32_t m_state = MESSAGE_NOT_STARTED;
    std::string m_descriptor;
};

// One command, run once.
class SimpleMessage : public BaseMessage {
public:
    SimpleMessage(std::string path, std::string method, std::string body, std::function<void(int)> callback);

    const char* GetUrl() override { return m_path.c_str(); }
    void InitializeParameters(Transport::Parameters& p) override;
    int GetMessageType() override { return MESSAGE_TYPE_RESULT; }
    void HandleResponse(long status, ParsedData* body) override;
    void HandleErrorResponse(AgentEvents* events, ParsedData* body) override;
    void HandleMissingResponse() override { m_state = MESSAGE_COMPLETE; }
    bool HandleAgentDisconnect() override {
        m_state = MESSAGE_COMPLETE;
        return false;
    }
    void Reset() override { m_state = MESSAGE_COMPLETE; }
    void CallCompletionCallback() override;
    int32_t GetResult() const { return m_result; }

private:
    std::string m_path, m_method, m_body;
    int32_t m_result = 2400;
    std::function<void(int)> m_callback;
};

class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(AgentManagerImpl* owner);

    const char* GetUrl() override { return "/game"; }
    int GetMessageType() override { return MESSAGE_TYPE_GAME_LIST; }
    void HandleResponse(long status, ParsedData* body) override;
    void UpdateGameUri(const std::string& uid, const std::string& link);
    const std::vector<std::string>* GetUids() const override { return &m_uids; }

private:
    std::vector<std::string> m_uids;
    AgentManagerImpl* m_owner;
};

// A resource path the Agent names: it must start with "/" and hold no byte below 0x20.
bool IsResourcePath(const std::string& path);

}  // namespace Agent
