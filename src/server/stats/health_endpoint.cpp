/*
 * Builds the small JSON health body from constants and the TOLLGARD_VERSION macro, and wraps it in
 * a 200 response, so each call gives the same text.
 */
#include "server/stats/health_endpoint.hpp"

#include "server/json_response.hpp"
#include "types/json_writer.hpp"

namespace tollgard::server::stats {

std::string render_health() {
  std::string out;
  types::JsonWriter w(out);
  w.begin_object();
  w.key("service");
  w.string("tollgard");
  w.key("status");
  w.string("healthy");
  w.key("version");
  w.string(TOLLGARD_VERSION);
  w.end_object();
  return out;
}

net::Response health_handler() { return json_response(200, render_health()); }

}  // namespace tollgard::server::stats
