// The operations' reply readers on arbitrary bytes: progress figures, the sessions list, and every
// kind's handler of every phase with the reply, then its reports.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Agent/Manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent::ParsedData body;
    if (!body.Parse(reinterpret_cast<const char*>(data), size)) return 0;
    Agent::InstallProgressInfo progress;
    Agent::UpdateClassFromJsonObject(body.value, progress);
    static Agent::Scoped<Agent::AgentServer> none;
    static Agent::AgentManagerImpl manager(none);
    Agent::Scoped<Agent::PolicyHandler> handler(new Agent::PolicyHandler());
    Agent::Scoped<Agent::GameResource> game(new Agent::GameResource("fuzz", handler, true));
    for (int kind = 1; kind <= 11; ++kind) {
        Agent::Scoped<Agent::Operation> op = game->StartOperation(static_cast<Agent::AgentOpType>(kind));
        for (int32_t phase : {0, 1, 2, 3, 7}) {
            for (long status : {200L, 201L}) {
                op->SetPhase(phase);
                op->HandleServerResponse(status, &body);
                op->GetMessages(&manager);
                op->PreProcessOperation();
            }
        }
    }
    handler->Clear();
    return 0;
}
