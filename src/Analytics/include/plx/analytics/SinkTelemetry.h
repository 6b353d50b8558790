// The sink that wraps one event payload into an envelope and posts it as one upload.
#pragma once

#include <google/protobuf/message_lite.h>

#include "plx/analytics/Analytics.h"

namespace Ostrel::Telemetry {
class Envelope;
}

namespace plx::analytics {

class SinkTelemetry : public Sink {
public:
    SinkTelemetry();
    ~SinkTelemetry() override;
    SinkTelemetry(const SinkTelemetry&) = delete;
    SinkTelemetry& operator=(const SinkTelemetry&) = delete;

    void SetConfiguration(const SinkConfiguration& configuration) override;
    void SetMessage(const google::protobuf::MessageLite& payload);
    void Dispatch(RequestProcessor* processor) override;
    // Through the live runtime's processor; nothing without one.
    void Dispatch();

    const Ostrel::Telemetry::Envelope& GetEnvelope() const { return *m_envelope; }

private:
    Ostrel::Telemetry::Envelope* m_envelope;
    bool m_enabled = true;
    bool m_logResponses = false;
};

}  // namespace plx::analytics
