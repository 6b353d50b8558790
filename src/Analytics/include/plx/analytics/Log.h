// The telemetry's log sources.
#pragma once

#include "prl/log/Log.h"

namespace plx::analytics {

// "Analytics", level 2: every message of the telemetry.
extern prl::log::Source logAnalyticsSinkSource;
// "AnalyticsEventProcessor", level 1: defined, carries nothing.
extern prl::log::Source logAnalyticsEventProcessorSource;

// The "Analytics" source, whatever the argument.
prl::log::Source& GetPrlLogSource(int which);

}  // namespace plx::analytics
