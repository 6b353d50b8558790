#include "OperationSupport.h"

#include <cctype>
#include <cmath>
#include <map>
#include <vector>

#include "Agent/Operations.h"

namespace Agent {

namespace {

const char* const k_installTypeStrs[] = {"torrent", "disk"};

// Each overwrites the field when the value is of the field's type and differs from it.
template <class T>
bool Take(const Json& v, T& field) {
    T value{};
    if (ConvertNumber(v, value) == NumberFit::NotNumber || value == field) return false;
    field = value;
    return true;
}
bool TakeDouble(const Json& v, double& field) {
    if (!v.is_number()) return false;
    const double value = v.get<double>();
    if (value == field && !std::isnan(value)) return false;
    field = value;
    return true;
}
bool TakeFlag(const Json& v, bool& field) {
    if (!v.is_boolean() || v.get<bool>() == field) return false;
    field = v.get<bool>();
    return true;
}
bool TakeText(const Json& v, std::string& field) {
    if (!v.is_string() || v.get_ref<const std::string&>() == field) return false;
    field = v.get_ref<const std::string&>();
    return true;
}
template <class T>
bool TakeList(const Json& v, std::vector<T>& field) {
    if (!v.is_array()) return false;
    std::vector<T> value;
    value.reserve(v.size());
    for (const Json& e : v) {
        T item{};
        if (ConvertNumber(e, item) != NumberFit::NotNumber) value.push_back(item);
    }
    if (!v.empty() && value.empty()) return false;
    bool same = value.size() == field.size();
    for (size_t i = 0; same && i < value.size(); ++i) same = value[i] == field[i] && !std::isnan(double(value[i]));
    if (same) return false;
    field = std::move(value);
    return true;
}
bool TakeMap(const Json& v, std::map<std::string, std::string>& field) {
    if (!v.is_object()) return false;
    std::map<std::string, std::string> value;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->is_string()) value[it.key()] = it->get<std::string>();
    return test_and_set(field, value);
}

}  // namespace

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string UidBody(const std::string& uid) { return FormatJson(Json{{"uid", uid}}); }

const char* GetInstallTypeStr(int32_t type) {
    return type >= 0 && type <= 1 ? k_installTypeStrs[type] : nullptr;
}

bool IsRunningState(int state) { return state == 1001 || state == 1002 || state == 1003 || state == 1005; }

AgentOpType OperationKindFromName(const std::string& name) {
    static const struct {
        const char* name;
        AgentOpType kind;
    } k_names[] = {
        {"update", AGENT_OP_INSTALL},         {"install", AGENT_OP_INSTALL},
        {"version", AGENT_OP_VERSION},        {"gamesession", AGENT_OP_EXECUTE},
        {"repair", AGENT_OP_REPAIR},          {"uninstall", AGENT_OP_UNINSTALL},
        {"delinstallres", AGENT_OP_DELETE_INSTALL_RESOURCE},
        {"backfill", AGENT_OP_BACKFILL},      {"move", AGENT_OP_MOVE},
        {"modify", AGENT_OP_MODIFY},          {"createshortcut", AGENT_OP_CREATE_SHORTCUT},
    };
    for (const auto& entry : k_names)
        if (name == entry.name) return entry.kind;
    return AGENT_OP_NONE;
}

bool UpdateClassFromJsonObject(const Json& o, InstallProgressInfo& t) {
    t.previousError = t.error;
    if (!o.is_object()) return false;
    bool changed = false;
    // One pass over the reply's members (a reply has a few dozen; the record has twenty fields).
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = *it;
        if (k == "state") changed |= Take(v, t.state);
        else if (k == "error") changed |= Take(v, t.error);
        else if (k == "error_details") changed |= TakeMap(v, t.errorDetails);
        else if (k == "progress") changed |= TakeDouble(v, t.progress);
        else if (k == "playable_progress") changed |= TakeDouble(v, t.playableProgress);
        else if (k == "time_playable") changed |= Take(v, t.timePlayable);
        else if (k == "time_complete") changed |= Take(v, t.timeComplete);
        else if (k == "download_rate") changed |= Take(v, t.downloadRate);
        else if (k == "download_remaining") changed |= Take(v, t.downloadRemaining);
        else if (k == "error_message") changed |= TakeText(v, t.errorMessage);
        else if (k == "thresholds") changed |= TakeList(v, t.thresholds);
        else if (k == "paused") changed |= TakeFlag(v, t.paused);
        else if (k == "update_applied") changed |= TakeFlag(v, t.updateApplied);
        else if (k == "critical_update") changed |= TakeFlag(v, t.criticalUpdate);
        else if (k == "size") changed |= Take(v, t.size);
        else if (k == "download_total") changed |= TakeList(v, t.downloadTotal);
        else if (k == "download_current") changed |= TakeList(v, t.downloadCurrent);
        else if (k == "update_total") changed |= TakeList(v, t.updateTotal);
        else if (k == "update_current") changed |= TakeList(v, t.updateCurrent);
    }
    return changed;
}

}  // namespace Agent
