// The product configuration reader: what a document yields, and what a bad one leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bootstrapper/ProductConfig.h"

using Bootstrapper::JsonProductConfigParser;

namespace {

const char* const kGood =
    R"({"all":{"config":{"update_method":"containerless_vdlx"}},"platform":{"mac":{"config":{"tags":["A","B"]}}}})";

TEST(ProductConfig, DocumentsAsATable) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // parsed in order
        std::vector<std::string> tags;
        std::string method;
    };
    const std::vector<Case> cases = {
        {"both paths", {kGood}, {"A", "B"}, "containerless_vdlx"},
        {"empty tags", {R"({"platform":{"mac":{"config":{"tags":[]}}}})"}, {}, ""},
        {"nested array and object skipped",
         {R"({"platform":{"mac":{"config":{"tags":["A",["x"],{"y":1},"B"]}}}})"},
         {"A", "B"},
         ""},
        {"tags not an array", {R"({"platform":{"mac":{"config":{"tags":"A"}}}})"}, {}, ""},
        {"platform a string", {R"({"platform":"mac","all":{"config":{"update_method":"m"}}})"}, {}, "m"},
        {"config an array on the way", {R"({"platform":{"mac":[{"config":{"tags":["A"]}}]}})"}, {}, ""},
        {"method directly under all", {R"({"all":{"update_method":"containerless_vdlx"}})"}, {}, ""},
        {"method an object", {R"({"all":{"config":{"update_method":{"v":"x"}}}})"}, {}, ""},
        {"invalid after valid keeps the valid one", {kGood, "{\"all\":"}, {"A", "B"}, "containerless_vdlx"},
        {"empty after valid keeps the valid one", {kGood, ""}, {"A", "B"}, "containerless_vdlx"},
        {"a comment does not parse", {"{/* c */\"all\":{\"config\":{\"update_method\":\"m\"}}}"}, {}, ""},
        {"valid after valid replaces",
         {kGood, R"({"all":{"config":{"update_method":"other"}}})"},
         {},
         "other"},
        {"not an object", {"[1,2,3]"}, {}, ""},
        {"nothing parsed", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonProductConfigParser parser;
        for (const std::string& text : c.texts) parser.Parse(text);
        EXPECT_EQ(parser.GetTags(), c.tags);
        EXPECT_EQ(parser.GetUpdateMethod(), c.method);
    }
}

// A non-text tag or method is the JSON library's type error, for the state machine's handler.
TEST(ProductConfig, NonTextValuesThrowTheTypeError) {
    struct Case {
        const char* text;
        bool tags;
        const char* what;
    };
    const std::vector<Case> cases = {
        {R"({"platform":{"mac":{"config":{"tags":["A",7]}}}})", true, "type must be string, but is number"},
        {R"({"platform":{"mac":{"config":{"tags":[true]}}}})", true, "type must be string, but is boolean"},
        {R"({"platform":{"mac":{"config":{"tags":[null]}}}})", true, "type must be string, but is null"},
        {R"({"all":{"config":{"update_method":3}}})", false, "type must be string, but is number"},
        {R"({"all":{"config":{"update_method":null}}})", false, "type must be string, but is null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonProductConfigParser parser;
        parser.Parse(c.text);
        try {
            if (c.tags)
                parser.GetTags();
            else
                parser.GetUpdateMethod();
            ADD_FAILURE() << "no type error";
        } catch (const nlohmann::json::type_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.what), std::string::npos) << error.what();
        }
    }
}

}  // namespace
