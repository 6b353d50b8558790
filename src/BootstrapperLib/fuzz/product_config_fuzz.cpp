// Product configurations: any text parses or is kept out; the readers answer or throw only the
// JSON library's type error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Bootstrapper/ProductConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bootstrapper::JsonProductConfigParser parser;
    parser.Parse(std::string(reinterpret_cast<const char*>(data), size));
    try {
        parser.GetTags();
    } catch (const nlohmann::json::type_error&) {
    }
    try {
        parser.GetUpdateMethod();
    } catch (const nlohmann::json::type_error&) {
    }
    return 0;
}
