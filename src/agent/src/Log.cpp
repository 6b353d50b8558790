#include "Log.h"

#include <mutex>
#include <set>

namespace Agent {

namespace {

constexpr size_t k_quotedBytes = 80;
// Unknown members are remembered to be named once; hostile replies cannot grow the set without end.
constexpr size_t k_rememberedUnknown = 256;

std::mutex s_unknownLock;
std::set<std::string, std::less<>> s_unknown;

}  // namespace

std::string Quote(const std::string& text) {
    std::string cut = text.size() > k_quotedBytes ? text.substr(0, k_quotedBytes) : text;
    std::string out = Json(cut).dump(-1, ' ', true, Json::error_handler_t::replace);
    if (cut.size() < text.size()) out += "...";
    return out;
}

RecordReader::RecordReader(const Json& object, const char* kind, std::initializer_list<std::string_view> known)
    : m_object(object), m_kind(kind) {
    if (!object.is_object()) return;
    // Replies are read several times a second: a member seen before costs no allocation.
    thread_local std::string pair;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string_view key = it.key();
        bool listed = false;
        for (std::string_view k : known)
            if (key == k) {
                listed = true;
                break;
            }
        if (listed) continue;
        pair.assign(kind);
        pair += '\0';
        pair += key;
        {
            std::lock_guard<std::mutex> hold(s_unknownLock);
            if (s_unknown.find(std::string_view(pair)) != s_unknown.end()) continue;
            if (s_unknown.size() >= k_rememberedUnknown) return;
            s_unknown.insert(pair);
        }
        PRL_LOG(logAgent, prl::log::Level::Info)
            << "Agent reply: " << m_kind << " member " << Quote(it.key()) << " is not known; ignored";
    }
}

void RecordReader::Warn(const char* name, const char* what) const {
    PRL_LOG(logAgent, prl::log::Level::Warning)
        << "Agent reply: " << m_kind << " member \"" << name << "\" " << what << "; ignored";
}

bool RecordReader::Text(const char* name, std::string& out) const {
    const Json* v = Member(name);
    if (!v) return false;
    if (v->is_string()) {
        out = v->get_ref<const std::string&>();
        return true;
    }
    Warn(name, "is not a string");
    return false;
}

bool RecordReader::Flag(const char* name, bool& out) const {
    const Json* v = Member(name);
    if (!v) return false;
    if (v->is_boolean()) {
        out = v->get<bool>();
        return true;
    }
    Warn(name, "is not a boolean");
    return false;
}

bool RecordReader::TextList(const char* name, std::vector<std::string>& out) const {
    const Json* v = Member(name);
    if (!v) return false;
    if (!v->is_array()) {
        Warn(name, "is not an array");
        return false;
    }
    if (ParsedData::GetTrivialList(m_object, name, out)) return true;
    Warn(name, "holds no string");
    return false;
}

}  // namespace Agent
