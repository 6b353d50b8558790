#include "plx/analytics/SinkTelemetry.h"

#include <chrono>

#include "plx/analytics/BootstrapperAnalytics.h"
#include "plx/analytics/BuildSettings.h"
#include "plx/analytics/ProgramVersion.h"
#include "plx/analytics/Log.h"
#include "telemetry_envelope.pb.h"

namespace plx::analytics {

using prl::log::Level;

namespace {

const std::string g_globalEndpoint = std::string("https://") + PLX_TELEMETRY_HOST + "/data";
const std::string g_regionalEndpoint = std::string("https://") + PLX_TELEMETRY_HOST_CN + "/data";

std::string GetTelemetryUrl() {
    const ApplicationInfo info = Bootstrapper::Analytics::GetApplicationInfo();
    return info.region == "CN" ? g_regionalEndpoint : g_globalEndpoint;
}

}  // namespace

SinkTelemetry::SinkTelemetry() : m_envelope(new Ostrel::Telemetry::Envelope) {}

SinkTelemetry::~SinkTelemetry() { delete m_envelope; }

void SinkTelemetry::SetConfiguration(const SinkConfiguration& configuration) {
    m_enabled = configuration.enabled;
    m_logResponses = configuration.log_responses;
}

void SinkTelemetry::SetMessage(const google::protobuf::MessageLite& payload) {
    if (!payload.IsInitialized()) return;
    const std::string name = payload.GetTypeName();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        m_envelope->set_package_name(std::string());
        m_envelope->set_message_name(name);
    } else {
        m_envelope->set_package_name(name.substr(0, dot));
        m_envelope->set_message_name(name.substr(dot + 1));
    }
    std::string bytes;
    if (payload.SerializeToString(&bytes))
        m_envelope->set_contents(bytes);
    else
        PRL_LOG(logAnalyticsSinkSource, Level::Debug) << "Unable to serialize message: " << m_envelope->message_name();
}

void SinkTelemetry::Dispatch(RequestProcessor* processor) {
    if (!m_enabled || !processor) return;
    // The user's opt-out holds for every sink, also those made without a Logger.
    if (Analytics* a = g_Analytics.load(); a && !a->GetConfiguration().enabled) return;

    Ostrel::Telemetry::Context* context = m_envelope->mutable_context();
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    context->set_source_time(static_cast<uint64_t>(now.count()) / 1000);
    const ApplicationInfo info = Bootstrapper::Analytics::GetApplicationInfo();
    context->set_session_id(std::to_string(info.session_id));

    Ostrel::Telemetry::Context_HostInfo* host = context->mutable_host();
    host->set_id(info.user_uuid);
    host->set_type("client");
    host->set_platform(PLX_HOST_PLATFORM);
    host->add_tag("release");
    if (info.igr_mode) host->add_tag("igr");

    Ostrel::Telemetry::Context_ProgramInfo* program = context->mutable_program();
    program->set_id("app");
    program->set_name("bts");
    program->set_version(ProgramVersionText());

    const std::string type = m_envelope->package_name();
    m_envelope->ByteSizeLong();
    std::string bytes;
    if (!m_envelope->SerializeToString(&bytes)) {
        PRL_LOG(logAnalyticsSinkSource, Level::Debug) << "Telemetry envelope invalid for message: " << type;
        return;
    }

    std::shared_ptr<http::Request> request = processor->CreateRequest(GetTelemetryUrl(), http::REQUEST_POST);
    if (!request) return;
    request->DisableLogging();
    request->DisableRedirects();
    request->AddHeader("User-Agent", std::string("Bootstrapper") + ProgramVersionText());
    request->SetPostData(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()),
                         "application/octet-stream");

    http::Request::ResponseCallback callback;
    if (m_logResponses) {
        callback = [type, url = GetTelemetryUrl()](const std::shared_ptr<const http::Response>& response) {
            PRL_LOG(logAnalyticsSinkSource, Level::Debug)
                << "Analytics response received. result_code=" << response->GetStatusCode() << ", type=" << type
                << ", url=" << url;
        };
    }
    processor->Post([request, callback] { request->Perform(callback); });
    PRL_LOG(logAnalyticsSinkSource, Level::Debug) << "Analytics request sent. type=" << type;
}

void SinkTelemetry::Dispatch() {
    if (Analytics* a = g_Analytics.load()) Dispatch(a->GetRequestProcessor());
}

}  // namespace plx::analytics
