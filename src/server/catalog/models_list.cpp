/*
 * Turns the configuration into the JSON text of the model list and wraps that text in a 200
 * answer. models_handler chains the two steps and so rebuilds the list at each call, while
 * models_answer can reuse a text built earlier.
 */
#include "server/catalog/models_list.hpp"

#include <string_view>
#include <unordered_set>

#include "server/json_response.hpp"
#include "types/json_writer.hpp"

namespace tollgard::server::catalog {

namespace {

void write_entry(types::JsonWriter& w, std::string_view id, std::string_view owner) {
  w.begin_object();
  w.key("created");
  w.uint(kModelCreated);
  w.key("id");
  w.string(id);
  w.key("object");
  w.string("model");
  w.key("owned_by");
  w.string(owner);
  w.end_object();
}

}  // namespace

std::string build_models_list(const config::Config& config) {
  std::string out;
  types::JsonWriter w(out);
  w.begin_object();
  w.key("data");
  w.begin_array();
  // The local model always comes first, even with an empty name.
  std::unordered_set<std::string_view> seen{config.llm.model};
  write_entry(w, config.llm.model, kLocalOwner);
  for (const auto& upstream : config.upstreams) {
    for (const auto& model : upstream.models) {
      // insert reports false for a name already listed: with local model "a" and upstreams listing
      // "a", "b" and then "b", the second "b" is dropped.
      if (seen.insert(model).second) write_entry(w, model, upstream.name);
    }
  }
  w.end_array();
  w.key("object");
  w.string("list");
  w.end_object();
  return out;
}

net::Response models_answer(std::string list) { return json_response(200, std::move(list)); }

net::Response models_handler(const config::Config& config) {
  return models_answer(build_models_list(config));
}

}  // namespace tollgard::server::catalog
