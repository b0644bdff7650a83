#include "service/metrics.h"

namespace kelto {

// FIXME: the collector and the retention arrive with their own change.
void CollectMetricsSnapshot() {}

void CleanupStatsRetention() {}

}  // namespace kelto
