#pragma once
// /metrics: the Prometheus text exposition of the gateway's metrics, open to every client like
// /stats, any method, the request ignored. /dashboard/data: the dashboard's JSON document.
#include "net/http_message.hpp"
#include "server/metrics/metrics.hpp"

namespace tollgard::server::metrics {

net::Response metrics_handler(const Metrics& metrics);
net::Response dashboard_data_handler(const Metrics& metrics);

}  // namespace tollgard::server::metrics
