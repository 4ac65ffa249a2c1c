#pragma once
// /stats: the usage counters with a few configuration facts, as one compact JSON object whose
// keys are in ascending byte order at every level (model, profile and header names included).
// Open to every client; ignores the request.
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "server/stats/request_counter.hpp"
#include "server/stats/shared_stats.hpp"
#include "server/stats/stats.hpp"

namespace tollgard::server::spend {
class Ledger;
struct SpendSnapshot;
}  // namespace tollgard::server::spend

namespace tollgard::server::stats {

// The document for one snapshot of the statistics. Totals are derived here; upstream API keys
// are reported only as present or not, never shown.
// With spend accounting on, `spend` adds the "spend" key.
std::string render_stats(const Stats& snapshot, std::uint64_t requests_processed,
                         const config::Config& config, const spend::SpendSnapshot* spend = nullptr);

// Reads the request counter, then copies the statistics, each under its own read lock and one
// after the other (so the counter may run ahead by the requests in progress), and renders the
// copy after both locks are released.
// The spend ledger's snapshot is taken last, under its own lock.
net::Response stats_handler(const RequestCounter& requests_processed, const SharedStats& stats,
                            const config::Config& config, const spend::Ledger* spend = nullptr);

}  // namespace tollgard::server::stats
