// Every reader of the Agent's replies on arbitrary bytes: the parse, each record reader on the body
// and on each of its members, the update of a game's state, the operation list, and the writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Agent/ParsedData.h"
#include "Agent/Records.h"

namespace {

void ReadAll(const Agent::Json& v) {
    Agent::ServerData data;
    Agent::InitClassFromJsonObject(v, data);
    Agent::ServerData updated = data;
    Agent::UpdateClassFromJsonObject(v, updated);
    data.launchReady = 1;
    data.GetLaunchInfo();
    Agent::Scoped<Agent::InstallForm> form;
    Agent::InitClassFromJsonObject(v, form);
    Agent::Scoped<Agent::GameSession> session;
    Agent::InitClassFromJsonObject(v, session);
    Agent::OperationInfo op;
    Agent::InitClassFromJsonObject(v, op);
    Agent::InstallSystemRequirements requirements;
    Agent::InitClassFromJsonObject(v, requirements);
    Agent::InstallForm::InstallPathInfo path;
    Agent::InitClassFromJsonObject(v, path);
    Agent::InstallForm::LanguageInfo language;
    Agent::InitClassFromJsonObject(v, language);
    std::map<std::string, std::string> texts;
    Agent::InitClassFromJsonObject(v, texts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent::ParsedData d;
    if (!d.Parse(reinterpret_cast<const char*>(data), size)) return 0;
    ReadAll(d.value);
    if (d.value.is_object())
        for (const Agent::Json& member : d.value) ReadAll(member);
    std::vector<Agent::OperationInfo> ops;
    d.GetObjectList("operations", ops);
    for (const std::string& key : d.keys) {
        std::string link;
        d.GetLink(key, link);
    }
    std::string out;
    d.FormatOutputString(out);
    Agent::ParsedData again;
    if (!again.Parse(out) || again.value != d.value) __builtin_trap();
    return 0;
}
