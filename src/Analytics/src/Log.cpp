#include "plx/analytics/Log.h"

namespace plx::analytics {

prl::log::Source logAnalyticsSinkSource("Analytics", prl::log::Level::Info, 0);
prl::log::Source logAnalyticsEventProcessorSource("AnalyticsEventProcessor", prl::log::Level::Debug, 0);

prl::log::Source& GetPrlLogSource(int) { return logAnalyticsSinkSource; }

}  // namespace plx::analytics
