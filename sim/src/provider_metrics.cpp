/*
 * Renders one snapshot of a provider's state as Prometheus text. Each family is declared with its
 * type and help and then given its samples, all in a local Exposition whose text is returned, so
 * nothing is kept between calls. The caller supplies both times, and the provider is only read.
 */
#include "provider_metrics.hpp"

#include "tarvik_metrics/exposition.hpp"

namespace tarvik_sim {

std::string provider_metrics_text(const Provider &provider, int64_t started_wall_ns,
                                  int64_t now_wall_ns) {
    using tarvik_metrics::Type;
    // One copy feeds the session, client and refusal families. The calls and frames are read from
    // the provider further down, so under load they may be slightly ahead of it.
    const Provider::Counts counts = provider.counts();
    tarvik_metrics::Exposition out;
    // The value is a constant 1; the information is in the labels.
    out.family("tarvik_sim_build_info", Type::gauge, "The simulated provider's version.")
        .sample({{"version", TARVIK_TOOLS_VERSION}, {"bus_name", provider.bus_name()}},
                uint64_t{1});
    // Dividing as double keeps the fraction: 1500000000250000000 ns becomes about 1500000000.25 s.
    out.family("tarvik_sim_start_time_seconds", Type::gauge,
               "When the provider started, in seconds since the epoch.")
        .sample({}, double(started_wall_ns) / 1e9);
    out.family("tarvik_sim_metrics_timestamp_seconds", Type::gauge,
               "When these values were taken, in seconds since the epoch.")
        .sample({}, double(now_wall_ns) / 1e9);
    out.family("tarvik_sim_sessions", Type::gauge, "Sessions whose stream is open.")
        .sample({}, uint64_t{counts.open_streams});
    out.family("tarvik_sim_clients", Type::gauge, "Users (by uid) that hold an open stream.")
        .sample({}, uint64_t{counts.clients});
    out.family("tarvik_sim_sessions_opened_total", Type::counter, "Sessions handed out.")
        .sample({}, counts.sessions_opened);
    out.family("tarvik_sim_refusals_total", Type::counter,
               "SubscribeSocket calls refused: for a channel not served, beyond the session "
               "bounds, or answered by a fault (--fail, --silent, a device offline).")
        .sample({{"reason", "invalid_channel"}}, counts.refused_channel)
        .sample({{"reason", "limits_exceeded"}}, counts.refused_limits)
        .sample({{"reason", "fault"}}, counts.refused_fault);
    out.family("tarvik_sim_calls_total", Type::counter, "Method calls received, by method.");
    // A method missing from this table would be counted by the provider but not exported.
    static constexpr std::pair<Method, const char *> methods[] = {
        {Method::subscribe_socket, "SubscribeSocket"},
        {Method::unsubscribe_socket, "UnsubscribeSocket"},
        {Method::get_supported_channels, "GetSupportedChannels"},
        {Method::get_object_classifications, "GetObjectClassifications"}};
    for (const auto &[method, name] : methods)
        out.sample({{"method", name}}, uint64_t(provider.calls(method)));
    out.family("tarvik_sim_frames_written_total", Type::counter,
               "Scene frames written, over all sessions.")
        .sample({}, provider.frames_written());
    return out.text();
}

} // namespace tarvik_sim
