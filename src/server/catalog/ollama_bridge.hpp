#pragma once
// Relays three Ollama model-management routes to the local model server after the client-key
// check. Status and body pass unchanged; nothing is logged or counted.
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "server/chat/upstream_call.hpp"

namespace tollgard::server::catalog {

// Base URL of the local server's Ollama API, without a trailing slash (possibly empty): the
// upstream named "local" without its "/v1" suffixes, else `llm.endpoint` without its
// "/v1/chat/completions" suffixes.
std::string ollama_base_url(const config::Config& config);

net::awaitable<chat::FlowResult> forward_to_ollama(chat::StatePtr state, std::string method,
                                                   std::string path,
                                                   std::optional<std::string> body);

net::awaitable<net::Response> ollama_ps_handler(chat::StatePtr state, net::Headers headers);
net::awaitable<net::Response> ollama_tags_handler(chat::StatePtr state, net::Headers headers);
net::awaitable<net::Response> ollama_show_handler(chat::StatePtr state, net::Headers headers,
                                                  std::string body);

}  // namespace tollgard::server::catalog
