#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tollgard::config {
namespace {

// Each upstream has prices and a certificate bundle of its own, which travel with the selection.
UpstreamConfig upstream(std::string name, std::vector<std::string> models) {
  const auto price = static_cast<std::uint64_t>(name.size() * 1000 + name[0]);
  return {name,
          "https://" + name + ".test/v1",
          "key-" + name,
          "agent-" + name,
          std::move(models),
          MicroUnits{price},
          MicroUnits{price * 2},
          PositionedText{"/etc/" + name + ".pem", {3, 14}}};
}

UpstreamSelection selection_of(const UpstreamConfig& u) {
  std::optional<std::string> ca_file;
  if (u.ca_file) ca_file = u.ca_file->text;
  return {u.url, u.api_key, u.user_agent, u.input_price_per_mtok, u.output_price_per_mtok, ca_file};
}

// The default upstream's prices are the server's; its bundle stays with the outbound client,
// which applies server.ca_file to every request that names none.
const UpstreamSelection kDefault{"https://default.test/v1", std::nullopt, std::nullopt,
                                 MicroUnits{7}, std::nullopt};

Config config_with(std::vector<UpstreamConfig> upstreams, std::vector<ApiKeyProfile> profiles) {
  Config c;
  c.server.upstream_url = kDefault.url;
  c.server.input_price_per_mtok = kDefault.input_price_per_mtok;
  c.server.ca_file = PositionedText{"/etc/server.pem", {2, 12}};
  c.upstreams = std::move(upstreams);
  c.api_key_profiles = std::move(profiles);
  return c;
}

TEST(ConfigResolveUpstream, WithoutUpstreamsEverythingGoesToTheDefault) {
  const Config c = config_with({}, {});
  EXPECT_EQ(c.resolve_upstream("gpt-4o", std::nullopt), kDefault);
  EXPECT_EQ(c.resolve_upstream("", "any-token"), kDefault);
}

TEST(ConfigResolveUpstream, ProfileChainThenModelThenDefault) {
  const UpstreamConfig a = upstream("a", {"m1"});
  const UpstreamConfig b = upstream("b", {"m2"});
  UpstreamConfig bare{"bare", "http://bare.test", std::nullopt, std::nullopt, {"m4"}};
  const Config c = config_with(
      {a, b, bare},
      {{"both", "key-both", {"a", "b"}, false},
       {"ghost", "key-ghost", {"missing", "also-missing"}, false},
       {"skip", "key-skip", {"missing", "b"}, false},
       {"twice", "key-twice", {"b", "b", "a"}, false},
       {"both-again", "key-both", {"b"}, false}});  // never chosen: the first key match wins

  struct Case {
    const char* model;
    std::optional<std::string_view> token;
    UpstreamSelection expected;
  };
  const Case cases[] = {
      // Profile route: the first chain entry serving the model, else the chain's first.
      {"m2", "key-both", selection_of(b)},
      {"m1", "key-both", selection_of(a)},
      {"m3", "key-both", selection_of(a)},
      {"m4", "key-both", selection_of(a)},  // served by "bare", which is not in the chain
      // A chain matching no upstream goes to the default, even for a model an upstream lists.
      {"m1", "key-ghost", kDefault},
      {"m3", "key-ghost", kDefault},
      {"m1", "key-skip", selection_of(b)},
      {"m1", "key-twice", selection_of(a)},
      {"m3", "key-twice", selection_of(b)},
      // Model route when no profile matches.
      {"m2", std::nullopt, selection_of(b)},
      {"m2", "unknown-key", selection_of(b)},
      {"m4", std::nullopt, {"http://bare.test", std::nullopt, std::nullopt}},
      {"m3", std::nullopt, kDefault},
      {"m3", "unknown-key", kDefault},
      // A token equal to a profile's name is not its key.
      {"m3", "both", kDefault},
      // Exact comparisons.
      {"M2", std::nullopt, kDefault},
      {"m3", "KEY-BOTH", kDefault},
      {"m3", "key-both ", kDefault},
      {"m3", "", kDefault},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(c.resolve_upstream(t.model, t.token), t.expected)
        << "model " << t.model << " token " << t.token.value_or("(none)");
  }
}

}  // namespace
}  // namespace tollgard::config
