/*
 * Pins the wire format, type names and custom options of the telemetry messages, so a schema
 * change that moves a field number or alters a type fails here. The tests fill generated messages,
 * serialize them and compare the bytes as text from Hex, while Bytes builds raw input for parsing
 * and expected output. Payload options are read twice, through the extension API and as serialized
 * bytes. The tests share no state and can run in any order.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "telemetry_client_run_on_startup.pb.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_error.pb.h"
#include "telemetry_extensions.pb.h"
#include "telemetry_install_report.pb.h"
#include "telemetry_self_patch.pb.h"
#include "telemetry_session_generate.pb.h"
#include "telemetry_session_update.pb.h"

namespace T = Ostrel::Telemetry;
namespace B = Ostrel::Telemetry::App::Bootstrapper;

namespace {

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes from 0x80 up non-negative, so c >> 4 stays a valid
    // index into digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes ints so that values such as 0xC2 can be listed without a narrowing error; zero bytes are
// kept as content.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A field's key is its number times 8 plus the wire type, written as a varint. In the tags case
// each "release" takes 2 key bytes, 1 length byte and 7 letters, so two make 20 (0x14) inside the
// host and 22 (0x16) inside the context.
TEST(TelemetrySchema, EnvelopeBytes) {
    struct Case {
        const char* name;
        std::function<void(T::Envelope&)> fill;
        const char* hex;
    } cases[] = {
        {"empty", [](T::Envelope&) {}, ""},
        {"empty context", [](T::Envelope& e) { e.mutable_context(); }, "0A 00"},
        {"source_time 0 is written", [](T::Envelope& e) { e.mutable_context()->set_source_time(0); }, "0A 02 10 00"},
        {"time_offset -1 takes ten bytes", [](T::Envelope& e) { e.mutable_context()->set_time_offset(-1); },
         "0A 0B 18 FF FF FF FF FF FF FF FF FF 01"},
        {"tags keep duplicates and order",
         [](T::Envelope& e) {
             auto* h = e.mutable_context()->mutable_host();
             h->add_tag("release");
             h->add_tag("release");
         },
         "0A 16 22 14 A2 06 07 72 65 6C 65 61 73 65 A2 06 07 72 65 6C 65 61 73 65"},
        {"fields in number order",
         [](T::Envelope& e) {
             e.mutable_flow()->set_chance(1.0f);
             // The explicit length keeps the single NUL byte, which a plain C string would drop;
             // it appears as 22 01 00.
             e.set_contents(std::string("\0", 1));
             e.set_message_name("M");
             e.set_package_name("P");
         },
         "12 01 50 1A 01 4D 22 01 00 52 05 15 00 00 80 3F"},
    };
    for (const Case& c : cases) {
        T::Envelope e;
        c.fill(e);
        std::string bytes;
        ASSERT_TRUE(e.SerializeToString(&bytes)) << c.name;
        EXPECT_EQ(Hex(bytes), c.hex) << c.name;
        EXPECT_EQ(e.ByteSizeLong(), bytes.size()) << c.name;
    }
}

TEST(TelemetrySchema, UnknownFieldsAndEnumValuesKept) {
    T::Envelope e;
    // 2A is key 5 * 8 + 2, a field the envelope does not know, followed by an empty flow.
    // Serializing writes known fields first, so the unknown one moves behind 52 00 but survives.
    ASSERT_TRUE(e.ParseFromString(Bytes({0x2A, 0x01, 0x78, 0x52, 0x00})));
    EXPECT_TRUE(e.has_flow());
    std::string out;
    ASSERT_TRUE(e.SerializeToString(&out));
    EXPECT_EQ(Hex(out), "52 00 2A 01 78");

    T::Envelope_FlowInfo flow;
    ASSERT_TRUE(flow.ParseFromString(Bytes({0x08, 0x02})));
    // Value 2 is outside the enum, so the parser stores it as an unknown field: the type reads as
    // unset with its default, yet 08 02 is written back.
    EXPECT_FALSE(flow.has_type());
    EXPECT_EQ(flow.type(), T::Envelope_FlowType_SAMPLING);
    ASSERT_TRUE(flow.SerializeToString(&out));
    EXPECT_EQ(Hex(out), "08 02");
    EXPECT_TRUE(T::Envelope_FlowType_IsValid(1));
    EXPECT_FALSE(T::Envelope_FlowType_IsValid(2));
}

TEST(TelemetrySchema, TypeNames) {
    EXPECT_EQ(T::Envelope().GetTypeName(), "Ostrel.Telemetry.Envelope");
    EXPECT_EQ(T::Context_ProgramInfo_SdkInfo().GetTypeName(), "Ostrel.Telemetry.Context.ProgramInfo.SdkInfo");
    EXPECT_EQ(B::SessionUpdate().GetTypeName(), "Ostrel.Telemetry.App.Bootstrapper.SessionUpdate");
}

TEST(TelemetrySchema, PayloadFilesCarryTheirOptions) {
    const google::protobuf::Descriptor* payloads[] = {
        B::ClientRunOnStartup::descriptor(), B::Error::descriptor(),           B::InstallReport::descriptor(),
        B::SelfPatch::descriptor(),          B::SessionGenerate::descriptor(), B::SessionUpdate::descriptor(),
    };
    for (const auto* d : payloads) {
        const auto& fileOptions = d->file()->options();
        ASSERT_TRUE(fileOptions.HasExtension(T::TelemetryFileOptions)) << d->name();
        // The file option must repeat the message's own name, so renaming a payload means changing
        // both.
        EXPECT_EQ(fileOptions.GetExtension(T::TelemetryFileOptions).telemetry_message(), d->name());
        const auto& messageOptions = d->options();
        ASSERT_TRUE(messageOptions.HasExtension(T::TelemetryMessageOptions)) << d->name();
        const T::MessageOptions& m = messageOptions.GetExtension(T::TelemetryMessageOptions);
        EXPECT_TRUE(m.has_realtime() && m.realtime()) << d->name();
        EXPECT_FALSE(m.has_metric_set() || m.has_metric() || m.has_entity_time_series() || m.has_logging());
        EXPECT_FALSE(messageOptions.HasExtension(T::TelemetryLogMessageOptions)) << d->name();
        for (int i = 0; i < d->field_count(); ++i) {
            EXPECT_FALSE(d->field(i)->options().HasExtension(T::TelemetryFieldOptions)) << d->field(i)->full_name();
            EXPECT_FALSE(d->field(i)->options().HasExtension(T::TelemetryLogFieldOptions)) << d->field(i)->full_name();
        }
    }
    std::string bytes;
    ASSERT_TRUE(B::SessionUpdate::descriptor()->options().SerializeToString(&bytes));
    // The key C2 CC 25 decodes to 616002 = 77000 * 8 + 2, the extension's number and a
    // length-delimited value. Its 3 bytes hold field 100 (A0 06) set to 1.
    EXPECT_EQ(Hex(bytes), "C2 CC 25 03 A0 06 01");
    ASSERT_TRUE(B::SessionUpdate::descriptor()->file()->options().SerializeToString(&bytes));
    // Length 0x0F covers the inner key, the inner length and the 13 (0x0D) letters of the name.
    EXPECT_EQ(bytes, Bytes({0xC2, 0xCC, 0x25, 0x0F, 0x0A, 0x0D}) + "SessionUpdate");
}

TEST(TelemetrySchema, OptionFieldKeys) {
    T::MessageOptions m;
    m.set_realtime(true);
    m.set_metric_set(true);
    m.set_metric(true);
    m.set_entity_time_series(true);
    m.set_logging(true);
    T::FieldOptions f;
    f.set_mapped_type("");
    f.set_elastic_analyzer("");
    f.set_realtime(false);
    f.set_elastic_path_move("");
    std::string a, b;
    ASSERT_TRUE(m.SerializeToString(&a) && f.SerializeToString(&b));
    // The keys decode to fields 100, 200, 201, 301 and 401, in number order whatever the order of
    // the setters.
    EXPECT_EQ(Hex(a), "A0 06 01 C0 0C 01 C8 0C 01 E8 12 01 88 19 01");
    EXPECT_EQ(Hex(b), "0A 00 A2 06 00 C0 0C 00 E2 12 00");
    google::protobuf::MessageOptions options;
    options.MutableExtension(T::TelemetryLogMessageOptions)->set_is_json(true);
    ASSERT_TRUE(options.SerializeToString(&a));
    // This key is 77001 * 8 + 2, one number above the extension for the general message options,
    // so both can sit on one message.
    EXPECT_EQ(Hex(a), "CA CC 25 02 10 01");
}

}  // namespace
