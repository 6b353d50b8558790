// The setup program's events, each scenario in a fresh child, as a loopback receiver gets them;
// envelopes and payloads are read back by protoc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "http_receiver.h"
#include "plx/analytics/BuildSettings.h"
#include "support/child.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_session_update.pb.h"

using http_receiver::Receiver;

namespace {

const std::string k_driver = PARLON_BINARY_DIR "/tools/analytics_driver/analytics_driver";
const std::string k_protocol = PARLON_SOURCE_DIR "/src/Analytics/protocol";
const std::string k_package = "Ostrel.Telemetry.App.Bootstrapper";

#ifdef PARLON_SANITIZE
// Sanitized code runs slower, so each flooding thread sends fewer events; the expected totals are
// computed from this constant.
constexpr int k_floodEach = 150;
#else
constexpr int k_floodEach = 1000;
#endif

// One received request in two readings: parsed comes from the generated classes, the texts from
// protoc. The two texts stay empty when Send is told not to decode.
struct Event {
    std::string envelope;  // protoc's text of the envelope
    std::string message;   // the payload's message name
    std::string payload;   // protoc's text of the payload
    Ostrel::Telemetry::Envelope parsed;
    http_receiver::Request request;
};

// Gives protoc's text form of the bytes, as a check independent of the generated classes. The
// bytes go through a temporary file because popen opens the pipe in one direction only, here for
// reading. Failures come back as text, so the caller's comparison fails and shows the cause.
std::string ProtocDecode(const std::string& type, const std::string& file, const std::string& bytes) {
    char path[] = "/tmp/analytics_body_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "write failed";
    close(fd);
    // Standard error is merged into the output so that a protoc complaint appears in the failed
    // comparison.
    const std::string cmd = "protoc --decode=" + type + " -I " + k_protocol + " -I /usr/include " + file + " < " +
                            path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// Maps a message name to its schema file: each capital becomes an underscore and its lower-case
// letter, so "SelfPatch" gives "telemetry_self_patch.proto". A new payload message must follow
// this naming to be decoded here.
std::string FileOf(const std::string& message) {
    std::string file = "telemetry";
    for (char c : message) {
        if (isupper(static_cast<unsigned char>(c))) {
            file += '_';
            file += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        } else {
            file += c;
        }
    }
    return file + ".proto";
}

// Gives each test its own receiver and home folder. Several Send calls in one test share both, so
// preferences stored by one child are there for the next, and seen separates the new requests from
// the old.
class Senders : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/analytics_senders_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        home = d;
    }
    void TearDown() override { std::system(("rm -rf '" + home + "'").c_str()); }

    // Runs the commands in a fresh child; returns the events in arrival order.
    std::vector<Event> Send(std::vector<std::string> commands, bool decode = true) {
        // The driver gets the receiver's address first, then the commands, which the tests write
        // as colon-separated text.
        std::vector<std::string> args = {k_driver, "send", rx.Url("/upload")};
        args.insert(args.end(), commands.begin(), commands.end());
        before = NowMs();
        // Pointing XDG_CONFIG_HOME at the home folder puts the preferences directly under it,
        // where DeviceId and the opt-out test look for them.
        const auto r = test_child::Run(args, test_child::CleanEnv(home, {"XDG_CONFIG_HOME=" + home}));
        // before and after bracket the child's whole run; ExpectContext checks the events'
        // source_time against them.
        after = NowMs();
        EXPECT_TRUE(r.finished && r.exitCode == 0) << r.err;
        output = r.out;
        // Only the URLs printed by this run are kept, whereas seen carries over from earlier runs.
        urls.clear();
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("URL ", 0) == 0) urls.push_back(line.substr(4));
        std::vector<Event> events;
        for (const auto& req : rx.Requests()) {
            // The receiver's list still holds requests of earlier Send calls, so connections
            // already counted are skipped. This yields one event per connection: a second request
            // on the same connection would not be returned.
            if (seen.count(req.connection)) continue;
            seen.insert(req.connection);
            Event e;
            e.request = req;
            EXPECT_TRUE(e.parsed.ParseFromString(req.body));
            e.message = e.parsed.message_name();
            // Decoding starts protoc twice per event, so tests with many events or many runs turn
            // it off and use parsed.
            if (decode) {
                e.envelope = ProtocDecode("Ostrel.Telemetry.Envelope", "telemetry_envelope.proto", req.body);
                e.payload = ProtocDecode(k_package + "." + e.message, FileOf(e.message), e.parsed.contents());
            }
            events.push_back(std::move(e));
        }
        return events;
    }

    // The device identifier the child stored.
    std::string DeviceId() {
        // Reads what the child wrote, so it is meaningful only after a Send; without a stored
        // identifier the result is empty. The 11 skipped characters are the length of "UserUUID =
        // ".
        std::ifstream in(home + "/" PLX_ERROR_REPORTER_DOMAIN "/preferences");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("UserUUID = ", 0) == 0) return line.substr(11);
        return "";
    }

    // Uses the wall clock, not a steady one, because the result is compared with timestamps made
    // in another process.
    static uint64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Checks what the events have in common: context, package name and HTTP headers. It uses the
    // time window of the latest Send, so call it before sending again, and it needs events decoded
    // by protoc.
    void ExpectContext(const Event& e, const std::string& session, const std::string& hostId, bool igr) {
        const auto& c = e.parsed.context();
        EXPECT_EQ(c.program().id(), "app");
        EXPECT_EQ(c.program().name(), "bts");
        EXPECT_EQ(c.program().version(), "2.0.0.4232");
        // Presence is checked apart from the value, since an unset id would read as an empty
        // string too.
        EXPECT_TRUE(c.host().has_id());
        EXPECT_EQ(c.host().id(), hostId);
        EXPECT_EQ(c.host().type(), "client");
        EXPECT_EQ(c.host().platform(), "linux");
        std::vector<std::string> tags(c.host().tag().begin(), c.host().tag().end());
        EXPECT_EQ(tags, igr ? std::vector<std::string>({"release", "igr"}) : std::vector<std::string>({"release"}));
        EXPECT_EQ(c.session_id(), session);
        EXPECT_GE(c.source_time(), before);
        EXPECT_LE(c.source_time(), after);
        EXPECT_EQ(e.parsed.package_name(), k_package);
        // protoc reads the same envelope.
        EXPECT_NE(e.envelope.find("session_id: \"" + session + "\""), std::string::npos) << e.envelope;
        EXPECT_NE(e.envelope.find("package_name: \"" + k_package + "\""), std::string::npos) << e.envelope;
        EXPECT_NE(e.envelope.find("message_name: \"" + e.message + "\""), std::string::npos) << e.envelope;
        EXPECT_NE(e.envelope.find("platform: \"linux\""), std::string::npos) << e.envelope;
        // Comparing the whole list also requires the header to appear exactly once.
        EXPECT_EQ(e.request.Values("User-Agent"), std::vector<std::string>{"Bootstrapper2.0.0.4232"});
        EXPECT_EQ(e.request.Values("Content-Type"), std::vector<std::string>{"application/octet-stream"});
        EXPECT_EQ(e.request.method, "POST");
    }

    Receiver rx;
    std::string home, output;
    std::vector<std::string> urls;
    std::set<int> seen;
    uint64_t before = 0, after = 0;
};

TEST_F(Senders, SessionStartWithGenerateInSetupMode) {
    // The start fields are generate, locale, region, session, igr, setup and product. Session
    // "123abc" is expected as "123": the leading digits count and the rest is dropped.
    const auto events = Send({"client:", "start:1:xx-YY:ZZ:123abc:0:1:prodA"});
    const std::string device = DeviceId();
    // A UUID's text is 32 hex digits and 4 hyphens. Stopping here keeps an empty identifier from
    // matching the checks below.
    ASSERT_EQ(device.size(), 36u);
    EXPECT_NE(output.find("CLIENT " + device), std::string::npos);  // an empty client id stores the device id
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "SessionGenerate");
    EXPECT_EQ(events[0].payload, "uuid: \"" + device + "\"\n");
    EXPECT_EQ(events[1].message, "SessionUpdate");
    EXPECT_EQ(events[1].payload, "step: \"setup-start\"\nuuid: \"" + device +
                                     "\"\ngame_uid: \"prodA\"\ngame_locale: \"xx-YY\"\nbootstrapper_version: 4232\n"
                                     "is_bootstrapper_setup: true\nis_igr_mode: false\n");
    for (const auto& e : events) ExpectContext(e, "123", device, false);
}

// The first flag decides whether SessionGenerate precedes SessionUpdate, the setup flag whether
// the step is "setup-start" or "launcher-start". Session text without digits becomes "0", and a
// number too large for 64 bits becomes the largest one, 2^64 - 1.
TEST_F(Senders, SessionStartModesAndSessionTexts) {
    struct Case {
        const char* start;  // generate:locale:region:session:igr:setup:product
        std::vector<std::string> messages;
        const char* step;
        const char* session;
    } cases[] = {
        {"1:l:r:7:0:1:p", {"SessionGenerate", "SessionUpdate"}, "setup-start", "7"},
        {"0:l:r:7:0:1:p", {"SessionUpdate"}, "setup-start", "7"},
        {"1:l:r:7:0:0:p", {"SessionGenerate", "SessionUpdate"}, "launcher-start", "7"},
        {"0:l:r:7:0:0:p", {"SessionUpdate"}, "launcher-start", "7"},
        {"0:l:r:abc:0:1:p", {"SessionUpdate"}, "setup-start", "0"},
        {"0:l:r:99999999999999999999999:0:1:p", {"SessionUpdate"}, "setup-start", "18446744073709551615"},
    };
    for (const Case& c : cases) {
        const auto events = Send({std::string("start:") + c.start}, false);
        std::vector<std::string> messages;
        for (const auto& e : events) messages.push_back(e.message);
        EXPECT_EQ(messages, c.messages) << c.start;
        // Guards events.back() below, which needs at least one event; the mismatch has already
        // been reported.
        if (events.empty()) continue;
        Ostrel::Telemetry::App::Bootstrapper::SessionUpdate update;
        ASSERT_TRUE(update.ParseFromString(events.back().parsed.contents()));
        EXPECT_EQ(update.step(), c.step) << c.start;
        EXPECT_EQ(events.back().parsed.context().session_id(), c.session) << c.start;
    }
}

TEST_F(Senders, SessionStartAndStopAsLauncher) {
    // The session has leading spaces, which are skipped, so "  42" is expected as "42". The stop
    // command has no arguments: its product and locale must come from the preceding start.
    const auto events = Send({"client:cid-7", "start:0:xx-YY:ZZ:  42:1:0:prodB", "stop"});
    EXPECT_NE(output.find("CLIENT cid-7"), std::string::npos);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "SessionUpdate");
    EXPECT_NE(events[0].payload.find("step: \"launcher-start\""), std::string::npos) << events[0].payload;
    EXPECT_NE(events[0].payload.find("is_bootstrapper_setup: false\nis_igr_mode: true\n"), std::string::npos);
    EXPECT_NE(events[1].payload.find("step: \"launcher-stop\""), std::string::npos) << events[1].payload;
    EXPECT_NE(events[1].payload.find("game_uid: \"prodB\"\ngame_locale: \"xx-YY\""), std::string::npos);
    // The host id stays the stored device identifier even though the client was named "cid-7".
    for (const auto& e : events) ExpectContext(e, "42", DeviceId(), true);
}

TEST_F(Senders, EventsAfterSessionStart) {
    // Seven commands give five events, because "state" and "client" only set values that later
    // events carry: "Downloading" appears in the Error payload and "cid-9" in ClientRunOnStartup.
    // The order of the commands therefore matters.
    const auto events = Send({"start:0:xx-YY:ZZ:9:0:1:prodC", "state:Downloading", "install:install-prl:-1:-1",
                              "self:4300", "error:2:disk full:code 28", "client:cid-9", "runonstartup:0"});
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].message, "InstallReport");
    // The setup flag of the start command returns here as is_bootstrapper_setup, and versions of
    // -1 are sent as they are.
    EXPECT_EQ(events[1].payload,
              "step: \"install-prl\"\nretail_agent_version: -1\nbeta_agent_version: -1\nis_bootstrapper_setup: true\n");
    EXPECT_EQ(events[2].message, "SelfPatch");
    // The old version is the last part of the running version 2.0.0.4232, the new one comes from
    // the command.
    EXPECT_EQ(events[2].payload, "old_version: 4232\nnew_version: 4300\n");
    EXPECT_EQ(events[3].message, "Error");
    EXPECT_EQ(events[3].payload,
              "step: \"selfupdate\"\nerror_type: \"bootstrapper error-invisible\"\nerror_message: \"disk full\"\n"
              "context: \"code 28\"\nbootstrapper_version: 4232\nbootstrapper_state: \"Downloading\"\n");
    EXPECT_EQ(events[4].message, "ClientRunOnStartup");
    EXPECT_EQ(events[4].payload, "checked_value: false\ndefault_checked_value: true\nclient_id: \"cid-9\"\n");
    for (const auto& e : events) ExpectContext(e, "9", DeviceId(), false);
}

TEST_F(Senders, ErrorBeforeSessionStart) {
    const auto events = Send({"error:2:Failed to create Parlon directory:", "error:0::ignored"});
    ASSERT_EQ(events.size(), 1u);  // the empty error text sends nothing
    EXPECT_EQ(events[0].payload, "step: \"Unknown\"\nerror_type: \"bootstrapper error-invisible\"\nerror_message: "
                                 "\"Failed to create Parlon directory\"\ncontext: \"\"\nbootstrapper_version: 4232\n"
                                 "bootstrapper_state: \"\"\n");
    // With no start command the session is expected as 4294967295, which is 2^32 - 1.
    ExpectContext(events[0], "4294967295", "", false);
}

// Only the exact text "CN" selects the other host: lower case and a longer text beginning with it
// get the default. The requests still reach the receiver, so the choice is checked through the URL
// lines the driver prints.
TEST_F(Senders, RegionPicksTheEndpoint) {
    struct Case {
        const char* region;
        const char* host;
    } cases[] = {{"CN", PLX_TELEMETRY_HOST_CN},
                 {"cn", PLX_TELEMETRY_HOST},
                 {"CNX", PLX_TELEMETRY_HOST},
                 {"", PLX_TELEMETRY_HOST}};
    for (const Case& c : cases) {
        const auto events = Send({std::string("start:0:xx-YY:") + c.region + ":1:0:1:p"}, false);
        EXPECT_EQ(events.size(), 1u) << c.region;
        EXPECT_EQ(urls, std::vector<std::string>{std::string("https://") + c.host + "/data"}) << c.region;
    }
}

TEST_F(Senders, OptOutStopsEveryEvent) {
    // With generate set, start yields two events and the other five commands one each, which makes
    // the 7 expected below.
    const std::vector<std::string> all = {"start:1:xx-YY:ZZ:5:0:1:p", "install:install-landing:3:4", "self:4300",
                                          "error:0:shown:", "runonstartup:1", "stop"};
    struct Case {
        const char* store;  // null: nothing stored
        size_t events;
    } cases[] = {{nullptr, 7}, {"AnalyticsEnabled = true\n", 7}, {"AnalyticsEnabled = false\n", 0}};
    for (const Case& c : cases) {
        // Removes the previous case's setting, since all cases share one home folder.
        std::system(("rm -rf '" + home + "/" PLX_PRODUCT_DOMAIN "'").c_str());
        if (c.store) {
            std::system(("mkdir -p '" + home + "/" PLX_PRODUCT_DOMAIN "'").c_str());
            // The temporary stream is destroyed at the end of this statement, so the setting is on
            // disk before the child starts.
            std::ofstream(home + "/" PLX_PRODUCT_DOMAIN "/preferences") << c.store;
        }
        const auto events = Send(all, false);
        EXPECT_EQ(events.size(), c.events) << (c.store ? c.store : "nothing stored");
        // An opted-out run must not even print a URL, besides sending nothing.
        EXPECT_EQ(urls.size(), c.events);
    }
}

TEST_F(Senders, TwoThreadsFloodingDeliverEveryEnvelopeWhole) {
    const auto events = Send({"start:0:xx-YY:ZZ:5:0:1:p", "flood:2:" + std::to_string(k_floodEach)}, false);
    // One SessionUpdate from the start plus both threads' events, so 2001 normally and 301 in a
    // sanitizer build.
    ASSERT_EQ(events.size(), 1u + 2 * k_floodEach);
    int perThread[2] = {0, 0};
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].message, "InstallReport");
        // Protobuf parses two envelopes joined in one body as a single merged message, which would
        // be smaller than the body; the size comparison catches that.
        EXPECT_EQ(events[i].request.body.size(), events[i].parsed.ByteSizeLong());
        const std::string& c = events[i].parsed.contents();
        // Contents without "flood-1" count for thread 0, so the exact totals below are what show
        // an event missing from either thread.
        const int t = c.find("flood-1") != std::string::npos ? 1 : 0;
        ++perThread[t];
    }
    EXPECT_EQ(perThread[0], k_floodEach);
    EXPECT_EQ(perThread[1], k_floodEach);
}

}  // namespace
