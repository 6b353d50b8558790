#include "Bootstrapper/ProductConfig.h"

#include <initializer_list>

namespace Bootstrapper {

namespace {

// The member at the end of a path of objects; null when a step is missing or, before the last,
// no object.
const nlohmann::json* Find(const nlohmann::json& document, std::initializer_list<const char*> path) {
    const nlohmann::json* at = &document;
    for (const char* step : path) {
        if (!at->is_object()) return nullptr;
        const auto found = at->find(step);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

}  // namespace

void JsonProductConfigParser::Parse(const std::string& text) {
    if (text.empty()) return;
    try {
        m_document = nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        // What parsed before stays; the readers' empty answers tell the caller.
    }
}

std::vector<std::string> JsonProductConfigParser::GetTags() {
    std::vector<std::string> tags;
    const nlohmann::json* list = Find(m_document, {"platform", "mac", "config", "tags"});
    if (!list || !list->is_array()) return tags;
    for (const nlohmann::json& element : *list) {
        if (element.is_object() || element.is_array()) continue;
        tags.push_back(element.get<std::string>());
    }
    return tags;
}

std::string JsonProductConfigParser::GetUpdateMethod() {
    const nlohmann::json* method = Find(m_document, {"all", "config", "update_method"});
    if (!method || method->is_object() || method->is_array()) return {};
    return method->get<std::string>();
}

}  // namespace Bootstrapper
