// Which remote upstream serves a request: the client's profile chain first, then the
// upstream that lists the model, then the default upstream.
#include <algorithm>

#include "config/config.hpp"
#include "util/keys_equal.hpp"

namespace tollgard::config {
namespace {

bool serves(const UpstreamConfig& upstream, std::string_view model) {
  return std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end();
}

UpstreamSelection select(const UpstreamConfig& upstream) {
  std::optional<std::string> ca_file;
  if (upstream.ca_file) ca_file = upstream.ca_file->text;
  return {upstream.url,
          upstream.api_key,
          upstream.user_agent,
          upstream.input_price_per_mtok,
          upstream.output_price_per_mtok,
          std::move(ca_file)};
}

UpstreamSelection default_upstream(const ServerConfig& server) {
  // No key, user agent or bundle of its own: the client's credential and the outbound client's
  // bundle apply.
  UpstreamSelection selection;
  selection.url = server.upstream_url;
  selection.input_price_per_mtok = server.input_price_per_mtok;
  selection.output_price_per_mtok = server.output_price_per_mtok;
  return selection;
}

}  // namespace

UpstreamSelection Config::resolve_upstream(std::string_view model,
                                           std::optional<std::string_view> client_token) const {
  // The first profile whose key is the client token. Every key is compared in constant time,
  // also after a match, so that response times tell nothing about the keys.
  const ApiKeyProfile* profile = nullptr;
  if (client_token) {
    for (const ApiKeyProfile& p : api_key_profiles) {
      if (keys_equal(p.key, *client_token) && profile == nullptr) profile = &p;
    }
  }

  if (profile != nullptr) {
    // The chain's names that match an upstream, in chain order; unknown names are skipped
    // and a name given twice counts twice.
    std::vector<const UpstreamConfig*> chain;
    for (const std::string& name : profile->chain) {
      const auto it = std::find_if(upstreams.begin(), upstreams.end(),
                                   [&](const UpstreamConfig& u) { return u.name == name; });
      if (it != upstreams.end()) chain.push_back(&*it);
    }
    // A profile whose chain matches nothing goes to the default upstream, not to the
    // upstream that lists the model.
    if (chain.empty()) return default_upstream(server);
    for (const UpstreamConfig* upstream : chain) {
      if (serves(*upstream, model)) return select(*upstream);
    }
    return select(*chain.front());
  }

  for (const UpstreamConfig& upstream : upstreams) {
    if (serves(upstream, model)) return select(upstream);
  }
  return default_upstream(server);
}

}  // namespace tollgard::config
