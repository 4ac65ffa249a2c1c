/*
 * Each handler takes fresh totals, renders them and wraps the text in an answer with its media
 * type.
 */
#include "server/metrics/metrics_endpoint.hpp"

#include "server/json_response.hpp"

namespace tollgard::server::metrics {

net::Response metrics_handler(const Metrics& metrics) {
  net::Response answer;
  answer.headers.push_back({"content-type", std::string(kExpositionContentType)});
  answer.body =
      render_exposition(metrics.totals(), sample_process(), metrics.start_time(), TOLLGARD_VERSION);
  return answer;
}

net::Response dashboard_data_handler(const Metrics& metrics) {
  net::Response answer =
      json_response(200, render_dashboard_data(metrics.totals(), std::chrono::system_clock::now()));
  // The document is a snapshot of one moment, so no cache may keep it and serve it later.
  answer.headers.push_back({"cache-control", "no-store"});
  return answer;
}

}  // namespace tollgard::server::metrics
