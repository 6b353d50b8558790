// A product's configuration document on the CDN: the update method the product updater must
// support and the tags that select this platform's files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Bootstrapper {

class ProductConfigParser {
public:
    virtual ~ProductConfigParser() = default;
    // An empty text changes nothing; a text that does not parse keeps the previous document.
    virtual void Parse(const std::string& text) = 0;
    virtual std::vector<std::string> GetTags() = 0;
    virtual std::string GetUpdateMethod() = 0;
};

// Reads "platform" / "mac" / "config" / "tags" and "all" / "config" / "update_method". A tag or a
// method that is a number, a boolean or null throws the JSON library's type error.
class JsonProductConfigParser : public ProductConfigParser {
public:
    void Parse(const std::string& text) override;
    std::vector<std::string> GetTags() override;
    std::string GetUpdateMethod() override;

private:
    nlohmann::json m_document;
};

}  // namespace Bootstrapper
