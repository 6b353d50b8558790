#include "Agent/ParsedData.h"

#include <algorithm>
#include <cmath>

#include "Log.h"

namespace Agent {

namespace {

// Deeper than the limit, counted over brackets outside strings. The parser would take the text,
// but a local peer has no reason to send it, and the parse and the destruction cost stack and time.
bool NestsTooDeep(const char* data, size_t size) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > k_maxJsonDepth) return true;
                break;
            case ']':
            case '}':
                if (depth) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

bool ParsedData::Parse(const char* data, size_t size) {
    value = Json();
    keys.clear();
    if (!data || size == 0 || NestsTooDeep(data, size)) return false;
    try {
        Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (parsed.is_discarded()) return false;
        value = std::move(parsed);
    } catch (const std::exception&) {
        value = Json();
        return false;
    }
    InitKeys();
    return true;
}

void ParsedData::InitKeys() {
    keys.clear();
    if (value.is_object()) {
        keys.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    } else if (value.is_array()) {
        keys.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) keys.push_back(std::to_string(i));
    }
}

std::string FormatJson(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::type_error&) {
        // Only text that is not UTF-8 fails; it is written with replacement characters.
        PRL_LOG(logAgent, prl::log::Level::Warning) << "JSON text holds bytes that are not UTF-8; replaced by U+FFFD";
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

void ParsedData::FormatOutputString(std::string& out) const { out = FormatJson(value); }

bool ParsedData::GetLink(const std::string& name, std::string& out) const {
    const Json* member = Find(value, name);
    return member && GetString(*member, "link", out);
}

void ParsedData::AddKey(const std::string& name) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
}

Json& ParsedData::Slot(const std::string& name) {
    AddKey(name);
    if (!value.is_object()) value = Json::object();
    return value[name];
}

void ParsedData::SetString(const std::string& name, const std::string& v) { Slot(name) = v; }
void ParsedData::SetBoolean(const std::string& name, bool v) { Slot(name) = v; }
void ParsedData::SetUInt32(const std::string& name, unsigned v) { Slot(name) = v; }

void ParsedData::SetDouble(const std::string& name, double v) {
    if (std::isnan(v)) v = 0;
    else if (std::isinf(v)) v = v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    Slot(name) = v;
}

bool InitClassFromJsonObject(const Json& object, std::map<std::string, std::string>& out) {
    out.clear();
    if (!object.is_object()) return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->is_string()) return false;
        out.emplace(it.key(), it->get<std::string>());
    }
    return true;
}

}  // namespace Agent
