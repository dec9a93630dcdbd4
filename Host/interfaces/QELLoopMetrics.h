/// @file
/// What the application's event loop has done since it was made.
#pragma once

#include <cstdint>

/// Filled by `QELApplication::GetMetrics`, on the main thread. Nested turns
/// (run from inside a callback) count as turns, and their callbacks count in
/// their phases; their waits count as idle time, not as the running time of
/// the turn around them.
struct QELLoopMetrics {
  std::uint64_t turns;                  ///< turns run, nested ones included
  std::uint64_t descriptorCallbacks;    ///< phase 1: callbacks of ready descriptors
  std::uint64_t messengerJobs;          ///< phase 2: the messenger's jobs
  std::uint64_t subscriptionCallbacks;  ///< phase 3: subscriptions called back
  std::int64_t idleNs;                  ///< waiting for work
  std::int64_t runningNs;               ///< running the turns' phases
};
