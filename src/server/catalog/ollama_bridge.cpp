/*
 * Relays three routes that differ only in method, path and body. Each handler hands these to
 * bridge, which checks the client's key, awaits forward_to_ollama and turns an error from either
 * step into an error answer. forward_to_ollama derives the target from the configuration on every
 * call.
 */
#include "server/catalog/ollama_bridge.hpp"

#include "server/auth.hpp"
#include "server/chat/whole_exchange.hpp"
#include "server/json_response.hpp"

namespace tollgard::server::catalog {
namespace {

// Cuts the suffix as often as it ends the text, then the trailing slashes: "host/v1/v1" with "/v1"
// becomes "host". The suffix must not be empty, since an empty one would match forever.
std::string strip_repeated_suffix(std::string text, std::string_view suffix) {
  while (text.size() >= suffix.size() &&
         std::string_view(text).substr(text.size() - suffix.size()) == suffix) {
    text.resize(text.size() - suffix.size());
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

net::awaitable<net::Response> bridge(chat::StatePtr state, net::Headers headers, std::string method,
                                     std::string path, std::optional<std::string> body) {
  // The key check comes before the exchange, so a refused request causes no call to the local
  // server.
  if (auto allowed = check_auth(headers, state->config); !allowed) {
    co_return error::to_response(std::move(allowed).error());
  }
  auto result =
      co_await forward_to_ollama(state, std::move(method), std::move(path), std::move(body));
  if (!result) co_return error::to_response(std::move(result).error());
  co_return std::move(result).value();
}

}  // namespace

std::string ollama_base_url(const config::Config& config) {
  for (const auto& upstream : config.upstreams) {
    // The first upstream with this name wins; llm.endpoint counts only when none has it.
    if (upstream.name == "local") return strip_repeated_suffix(upstream.url, "/v1");
  }
  return strip_repeated_suffix(config.llm.endpoint, "/v1/chat/completions");
}

net::awaitable<chat::FlowResult> forward_to_ollama(chat::StatePtr state, std::string method,
                                                   std::string path,
                                                   std::optional<std::string> body) {
  net::OutboundRequest outbound;
  outbound.method = std::move(method);
  // The base has no trailing slash and the handlers' paths start with one, so exactly one
  // separates them.
  outbound.url = ollama_base_url(state->config) + path;
  if (body) outbound.body = std::move(*body);
  auto answer = co_await chat::exchange_whole(state, std::move(outbound));
  if (!answer) {
    co_return chat::exchange_error(
        answer.error(), "Ollama passthrough failed: ", "Failed to read Ollama response: ");
  }
  // Only status and body are taken over; the upstream's headers are not passed on.
  co_return json_response(answer->status, std::move(answer->body));
}

net::awaitable<net::Response> ollama_ps_handler(chat::StatePtr state, net::Headers headers) {
  co_return co_await bridge(std::move(state), std::move(headers), "GET", "/api/ps", std::nullopt);
}

net::awaitable<net::Response> ollama_tags_handler(chat::StatePtr state, net::Headers headers) {
  co_return co_await bridge(std::move(state), std::move(headers), "GET", "/api/tags", std::nullopt);
}

net::awaitable<net::Response> ollama_show_handler(chat::StatePtr state, net::Headers headers,
                                                  std::string body) {
  co_return co_await bridge(std::move(state), std::move(headers), "POST", "/api/show",
                            std::move(body));
}

}  // namespace tollgard::server::catalog
