// The simulated provider's metrics for Prometheus: what it serves, to whom,
// and what it refuses.
#pragma once

#include "tarvik_sim/provider.hpp"

#include <cstdint>
#include <string>

namespace tarvik_sim {

// The text format of the provider's counters; `started_wall_ns` and
// `now_wall_ns` are on CLOCK_REALTIME.
std::string provider_metrics_text(const Provider &provider, int64_t started_wall_ns,
                                  int64_t now_wall_ns);

} // namespace tarvik_sim
