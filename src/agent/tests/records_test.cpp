// JSON bodies and the records read from them: the getters' rules, the record tables against an
// independent python3 writer, hostile bodies, and the two request bodies against python's json.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/ParsedData.h"
#include "Agent/Records.h"
#include "prl/log/Sink.h"

namespace {

using Agent::Json;
using Agent::ParsedData;

// The warnings of one test, as lines.
class CapturedLog : public prl::log::Sink {
public:
    CapturedLog() { prl::log::RegisterSink(this); }
    ~CapturedLog() override { prl::log::UnregisterSink(this); }
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (entry.level >= prl::log::Level::Warning) m_lines.push_back(entry.message);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

std::vector<Json> ToolCases(const char* what) {
    std::vector<Json> out;
    const std::string command = std::string("python3 -B ") + AGENT_RECORD_BODIES_SCRIPT + " " + what;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(Json::parse(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

Json ToJson(const Agent::ServerData& d) {
    return {{"install_dir", d.installFolder},
            {"local_version", d.localVersion},
            {"current_version", d.currentVersion},
            {"selected_locale", d.selectedLocale},
            {"supports_multibox", d.supportsMultibox},
            {"display_locales", d.displayLocales},
            {"installed_locales", d.installedLocales},
            {"playable", d.playable},
            {"installed", d.installed},
            {"needs_rebase", d.needsRebase},
            {"last_played", d.lastPlayed},
            {"background_download_available", d.backgroundDownloadAvailable},
            {"background_download_complete", d.backgroundDownloadComplete},
            {"update_progress", d.updateProgress},
            {"download_complete", d.downloadComplete},
            {"patch_application_complete", d.patchApplicationComplete},
            {"branch", d.branch},
            {"update_method", d.updateMethod}};
}

// Reads body as the named record; expected fields by their JSON keys.
bool ReadRecord(const std::string& record, const Json& body, Json& fields) {
    using F = Agent::InstallForm;
    bool ok = false;
    if (record == "ServerData") {
        Agent::ServerData d;
        ok = Agent::InitClassFromJsonObject(body, d);
        fields = ToJson(d);
    } else if (record == "LaunchParameters") {
        Agent::LaunchParameters p;
        ok = Agent::InitClassFromJsonObject(body, p);
        fields = {{"relative_path", p.relativePath}, {"relative_path_64", p.relativePath64},
                  {"launch_arguments", p.launchArguments}};
    } else if (record == "SharedContainerInfo") {
        Agent::SharedContainerInfo s;
        ok = Agent::InitClassFromJsonObject(body, s);
        fields = {{"subpath", s.subPath}, {"uids", s.uids}};
    } else if (record == "InstallSystemRequirements") {
        Agent::InstallSystemRequirements s;
        ok = Agent::InitClassFromJsonObject(body, s);
        fields = {{"os", s.os}, {"memory", s.memory}, {"cpu", s.cpu}};
    } else if (record == "EulaInfo") {
        F::EulaInfo e{"stale", true, 9};
        ok = Agent::InitClassFromJsonObject(body, e);
        fields = {{"url", e.url}, {"eula", e.accepted}, {"error", e.error}};
    } else if (record == "TomePathInfo") {
        F::TomePathInfo t{"stale", "stale", "stale", 9};
        ok = Agent::InitClassFromJsonObject(body, t);
        fields = {{"error", t.error}, {"tome_path", t.path}, {"tome_dir", t.folder}, {"tome_torrent", t.torrent}};
    } else if (record == "TomeAuthenticationInfo") {
        F::TomeAuthenticationInfo t{{"stale"}, "stale", 9};
        ok = Agent::InitClassFromJsonObject(body, t);
        fields = {{"url", t.urls}, {"authentication_key", t.authenticationKey}, {"error", t.error}};
    } else if (record == "RequiredSpaceInfo") {
        F::RequiredSpaceInfo r{9, 9};
        ok = Agent::InitClassFromJsonObject(body, r);
        fields = {{"size", r.size}, {"state", r.state}};
    } else if (record == "LanguageInfo") {
        F::LanguageInfo l{{"stale"}, {"stale"}, {"stale"}, 9};
        ok = Agent::InitClassFromJsonObject(body, l);
        fields = {{"list", l.available}, {"default", l.defaultLanguages}, {"language", l.chosen}, {"error", l.error}};
    } else if (record == "InstallPathInfo") {
        F::InstallPathInfo p{9, 9, "stale", "stale", {9, 9}, true, "stale"};
        ok = Agent::InitClassFromJsonObject(body, p);
        fields = {{"default", p.defaultFolder},
                  {"dirname", p.folderName},
                  {"game_dir", p.chosenFolder},
                  {"replace_install", p.replaceInstall},
                  {"warning", p.warning},
                  {"error", p.error},
                  {"required_space_info", {{"size", p.requiredSpace.size}, {"state", p.requiredSpace.state}}}};
    } else if (record == "GameSession") {
        Agent::Scoped<Agent::GameSession> s;
        ok = Agent::InitClassFromJsonObject(body, s);
        fields = {{"pid", s->pid}, {"launch_path", s->launchPath}, {"launch_arguments", s->launchArguments}};
    } else {
        ADD_FAILURE() << "no reader for " << record;
    }
    return ok;
}

TEST(AgentRecords, ReadersAgreeWithTheRecordTables) {
    const std::vector<Json> cases = ToolCases("records");
    ASSERT_FALSE(cases.empty());
    for (const Json& c : cases) {
        const std::string record = c["record"];
        SCOPED_TRACE(record + ": " + c["case"].get<std::string>() + ": " + c["body"].dump());
        Json fields;
        EXPECT_EQ(ReadRecord(record, c["body"], fields), c["result"].get<bool>());
        EXPECT_EQ(fields, c["expected"]) << "difference " << Json::diff(c["expected"], fields).dump();
    }
}

TEST(AgentRecords, RequestBodiesEqualPythonsJson) {
    const std::vector<Json> cases = ToolCases("requests");
    ASSERT_FALSE(cases.empty());
    struct Register : Agent::RegisterRequestSource {
        std::string url, instructions, uid;
        bool includeUid = false;
        const std::string& GetInstructionsUrl() const override { return url; }
        const std::string& GetInstructions() const override { return instructions; }
        bool IncludesUid() const override { return includeUid; }
        const std::string& GetUid() const override { return uid; }
    };
    for (const Json& c : cases) {
        SCOPED_TRACE(c["kind"].get<std::string>() + ": " + c["case"].get<std::string>());
        const Json& in = c["input"];
        std::string out = "stale";
        if (c["kind"] == "handshake") {
            Agent::LocalRequestInfo info;
            info.installFolder = in.value("game_dir", "");
            info.licenceAccepted = in.value("eula", false);
            info.chosenLanguage = in.value("language", "");
            info.additionalLanguages = in.value("additional", std::vector<std::string>());
            info.audioLocale = in.value("selected_locale_audio", "");
            info.selectedLocale = in.value("selected_locale", "");
            info.shortcut = in.value("shortcut", "");
            info.authenticationKey = in.value("authentication_key", "");
            info.finalized = in.value("finalized", false);
            info.installType = in.value("install_type", 0);
            info.contentSource = in.value("source", "");
            Agent::FormHandshakingJson(out, info);
        } else {
            Register r;
            r.url = in["url"];
            r.instructions = in["instructions"];
            r.uid = in["uid"];
            r.includeUid = in["include_uid"];
            EXPECT_TRUE(Agent::FormRegisterRequestJson(out, &r));
        }
        EXPECT_EQ(out, c["body"].get<std::string>());
    }
}

TEST(AgentRecords, RegistrationInstructionsNotAnObjectFormNoBody) {
    struct Register : Agent::RegisterRequestSource {
        std::string empty, text;
        const std::string& GetInstructionsUrl() const override { return empty; }
        const std::string& GetInstructions() const override { return text; }
        bool IncludesUid() const override { return true; }
        const std::string& GetUid() const override { return empty; }
    };
    for (const char* text : {"", "[1]", "\"x\"", "{", "{} {}"}) {
        Register r;
        r.text = text;
        std::string out = "stale";
        EXPECT_FALSE(Agent::FormRegisterRequestJson(out, &r)) << text;
        EXPECT_EQ(out, "");
    }
}

TEST(AgentJson, GettersTakeOnlyTheirJsonType) {
    ParsedData d;
    ASSERT_TRUE(d.Parse(R"({"n":2.9,"s":"2","t":true,"big":1e300,"neg":-5,"u":4294967296,
        "mixed":["a",1,"b"],"nums":[1],"none":[],"game":{"link":"/game/x"},"flat":"x"})"));
    int32_t i = 0;
    EXPECT_TRUE(ParsedData::GetNumeric(d.value, "n", i));
    EXPECT_EQ(i, 2);
    for (const char* name : {"s", "t", "absent"}) {
        int32_t v = 77;
        EXPECT_FALSE(ParsedData::GetNumeric(d.value, name, v)) << name;
        EXPECT_EQ(v, 77);
    }
    // Out of range clamps; a record reader takes the same value as absent (tables test).
    int32_t clamped = 0;
    EXPECT_TRUE(ParsedData::GetNumeric(d.value, "big", clamped));
    EXPECT_EQ(clamped, INT32_MAX);
    unsigned u = 1;
    EXPECT_TRUE(d.GetUInt32("neg", u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(d.GetUInt32("u", u));
    EXPECT_EQ(u, UINT32_MAX);
    float f = 0;
    EXPECT_TRUE(ParsedData::GetNumeric(d.value, "big", f));
    EXPECT_TRUE(std::isfinite(f));
    bool flag = true;
    EXPECT_FALSE(ParsedData::GetTrivial(Json::parse(R"({"f":1})"), "f", flag));
    EXPECT_TRUE(flag);

    std::vector<std::string> list = {"old"};
    EXPECT_TRUE(ParsedData::GetTrivialList(d.value, "mixed", list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    list = {"old"};
    EXPECT_FALSE(ParsedData::GetTrivialList(d.value, "nums", list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(ParsedData::GetTrivialList(d.value, "none", list));
    list = {"old"};
    EXPECT_FALSE(ParsedData::GetTrivialList(d.value, "flat", list));
    EXPECT_EQ(list, std::vector<std::string>{"old"});

    std::string link;
    EXPECT_TRUE(d.GetLink("game", link));
    EXPECT_EQ(link, "/game/x");
    EXPECT_FALSE(d.GetLink("flat", link));

    for (const char* text : {"[1,2]", "5", "\"s\"", "null"}) {
        ParsedData other;
        ASSERT_TRUE(other.Parse(text));
        std::string s;
        EXPECT_FALSE(other.GetString("0", s)) << text;
    }
}

TEST(AgentJson, OptionalObjectsAndDictionaries) {
    Agent::SharedContainerInfo info{"stale", {"x"}};
    EXPECT_TRUE(ParsedData::GetOptionalObject(Json::object(), "shared", info));
    EXPECT_EQ(info, Agent::SharedContainerInfo());
    EXPECT_FALSE(ParsedData::GetOptionalObject(Json::parse(R"({"shared":"s"})"), "shared", info));

    std::map<std::string, Agent::LaunchParameters> map = {{"kept", {"k", "", {}}}};
    EXPECT_FALSE(ParsedData::GetDictionaryComplex(
        Json::parse(R"({"b":{"a":{"relative_path":"p"},"b":3,"c":{}}})"), "b", map));
    EXPECT_EQ(map.size(), 2u);  // "kept" stays, "a" taken, reading stopped at "b"
    EXPECT_EQ(map["a"].relativePath, "p");

    std::map<std::string, std::string> texts;
    EXPECT_FALSE(Agent::InitClassFromJsonObject(Json::parse(R"({"a":"1","b":2,"c":"3"})"), texts));
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(AgentJson, SettersKeepKeysAndWriteSorted) {
    ParsedData d;
    d.SetString("b", "1");
    d.SetString("a", "x");
    d.SetString("b", "2");
    d.SetBoolean("c", true);
    d.SetUInt32("d", 4000000000u);
    d.SetDouble("e", std::nan(""));
    EXPECT_EQ(d.keys, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
    std::string out;
    d.FormatOutputString(out);
    EXPECT_EQ(out, R"({"a":"x","b":"2","c":true,"d":4000000000,"e":0.0})");
}

TEST(AgentJson, TextThatIsNotUtf8IsWrittenWithReplacements) {
    CapturedLog log;
    ParsedData d;
    d.SetString("game_dir", "/home/x\xff\xfe/y");
    std::string out;
    d.FormatOutputString(out);
    EXPECT_EQ(out, "{\"game_dir\":\"/home/x\xef\xbf\xbd\xef\xbf\xbd/y\"}");
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(AgentJson, HostileRepliesAreNotJson) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string deepInString = "{\"a\":\"" + std::string(1000, '[') + "\"}";
    const std::string cases[] = {"not JSON", "{\"a\":1", "{\"a\":\"\xff\"}", "{\"a\":1} x", "{/*c*/}", deep,
                                 std::string(65, '[') + std::string(65, ']'), ""};
    for (const std::string& text : cases) {
        ParsedData d;
        EXPECT_FALSE(d.Parse(text)) << text.substr(0, 40);
        EXPECT_TRUE(d.value.is_null());
    }
    ParsedData ok;
    EXPECT_TRUE(ok.Parse(std::string(64, '[') + std::string(64, ']')));
    EXPECT_TRUE(ok.Parse(deepInString));
}

TEST(AgentJson, HostileMembersAreAbsentWithOneLineNamingThem) {
    struct Case {
        const char* body;
        const char* member;
    };
    const Case cases[] = {
        {R"({"last_played":1e300})", "last_played"},
        {R"({"install_dir":7})", "install_dir"},
        {R"({"playable":"yes"})", "playable"},
        {R"({"display_locales":{"a":1}})", "display_locales"},
        {R"({"update_progress":[0.5]})", "update_progress"},
        {R"({"binaries":{"game":1}})", "binaries"},
        {R"({"current_version":4})", "current_version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        CapturedLog log;
        ParsedData d;
        ASSERT_TRUE(d.Parse(c.body));
        Agent::ServerData data;
        EXPECT_TRUE(Agent::InitClassFromJsonObject(d.value, data));
        Agent::ServerData fresh;
        Agent::InitClassFromJsonObject(Json::object(), fresh);
        EXPECT_TRUE(data.Equal(fresh)) << "a field changed";
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("\"") + c.member + "\""), std::string::npos) << lines[0];
    }
}

TEST(AgentRecords, ServerDataLaunchData) {
    Agent::ServerData older;
    ASSERT_TRUE(Agent::InitClassFromJsonObject(Json::parse(R"({"binary_launch_path":"bin/x"})"), older));
    ASSERT_EQ(older.binaries.size(), 1u);
    EXPECT_EQ(older.binaries[""].relativePath, "bin/x");

    Agent::ServerData both;
    ASSERT_TRUE(Agent::InitClassFromJsonObject(
        Json::parse(R"({"binaries":{"game":{"relative_path":"g","launch_arguments":["-a"]}}})"), both));
    ASSERT_EQ(both.binaries.size(), 2u);
    EXPECT_EQ(both.binaries[""], Agent::LaunchParameters());
    EXPECT_EQ(both.GetLaunchInfo(), nullptr);  // not launch-ready yet
    both.launchReady = 1;
    ASSERT_NE(both.GetLaunchInfo(), nullptr);
    EXPECT_EQ(both.GetLaunchInfo()->relativePath, "g");

    // The same binaries again, no older keys: no change.
    Agent::ServerData target = both;
    EXPECT_FALSE(Agent::UpdateClassFromJsonObject(
        Json::parse(R"({"binaries":{"game":{"relative_path":"g","launch_arguments":["-a"]}}})"), target));
    // Nothing present: nothing changes, nothing is removed.
    EXPECT_FALSE(Agent::UpdateClassFromJsonObject(Json::object(), target));
    EXPECT_EQ(target.binaries.size(), 2u);
    EXPECT_TRUE(Agent::UpdateClassFromJsonObject(Json::parse(R"({"update_method":"weird","branch":"b"})"), target));
    EXPECT_EQ(target.updateMethod, 2);
    EXPECT_EQ(target.branch, "b");
    EXPECT_TRUE(Agent::UpdateClassFromJsonObject(Json::parse(R"({"update_method":"client update"})"), target));
    EXPECT_EQ(target.updateMethod, 1);
    EXPECT_FALSE(Agent::UpdateClassFromJsonObject(Json::parse(R"({"update_method":"client update"})"), target));

    Agent::ServerData nan1, nan2;
    nan1.updateProgress = nan2.updateProgress = std::nan("");
    EXPECT_FALSE(nan1.Equal(nan2));
    EXPECT_FALSE(Agent::InitClassFromJsonObject(Json::parse(R"({"shared_container_info":[1]})"), nan1));
}

TEST(AgentRecords, InstallFormsAndSmallRecords) {
    Agent::Scoped<Agent::InstallForm> form;
    EXPECT_FALSE(Agent::InitClassFromJsonObject(Json::parse(R"({"language":"enUS"})"), form));
    form = nullptr;
    ASSERT_TRUE(
        Agent::InitClassFromJsonObject(Json::parse(R"({"eula":{"url":"u","error":3},"finalized":true})"), form));
    EXPECT_EQ(form->eula.url, "u");
    EXPECT_EQ(form->eula.error, 3);
    EXPECT_TRUE(form->language.available.empty());
    EXPECT_TRUE(form->finalized);
    EXPECT_FALSE(Agent::InitClassFromJsonObject(Json::parse(R"({"game_dir":{"default":"/d"}})"), form));

    Agent::OperationInfo op;
    EXPECT_TRUE(Agent::InitClassFromJsonObject(Json::parse(R"({"z":"/z","b":"/b"})"), op));
    EXPECT_EQ(op.name, "b");
    EXPECT_EQ(op.resource, "/b");
    EXPECT_FALSE(Agent::InitClassFromJsonObject(Json::object(), op));
    EXPECT_FALSE(Agent::InitClassFromJsonObject(Json::parse(R"({"a":1,"b":"/b"})"), op));

    ParsedData d;
    ASSERT_TRUE(d.Parse(R"({"operations":[{"install":"/install/1"},7,{},{"version":"/v"}]})"));
    std::vector<Agent::OperationInfo> ops;
    EXPECT_TRUE(d.GetObjectList("operations", ops));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].resource, "/v");

    Agent::LocalRequestInfo info;
    info.IncludeLanguage("deDE");
    info.IncludeLanguage("DEde");
    info.IncludeLanguage("frFR");
    EXPECT_EQ(info.chosenLanguage, "deDE");
    EXPECT_EQ(info.additionalLanguages, (std::vector<std::string>{"deDE", "frFR"}));
}

}  // namespace
