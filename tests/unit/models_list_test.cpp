// The /v1/models document and the display model name.
#include "server/catalog/models_list.hpp"

#include <gtest/gtest.h>

#include "server/catalog/modified_model_name.hpp"
#include "support/json_keys.hpp"

namespace tollgard::server::catalog {
namespace {

config::UpstreamConfig upstream(std::string name, std::vector<std::string> models) {
  config::UpstreamConfig u;
  u.name = std::move(name);
  // Built from the member because the parameter has just been moved from.
  u.url = "https://" + u.name + ".example/v1";
  u.models = std::move(models);
  return u;
}

TEST(ModelsList, DefaultConfigurationListsOnlyTheLocalModel) {
  EXPECT_EQ(build_models_list(config::Config{}),
            R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m",)"
            R"("object":"model","owned_by":"tollgard-local"}],"object":"list"})");
}

TEST(ModelsList, EachNameOnceOwnedByItsFirstLister) {
  config::Config config;
  config.llm.model = "local-m";
  // The first upstream adds nothing. "local-m" is already owned by the local model, so "a"
  // contributes only "gpt" and "Shared". Names are compared with their case, which is why "shared"
  // from "b" is a separate entry while its "Shared" and "gpt" are skipped.
  config.upstreams = {upstream("empty", {}), upstream("a", {"local-m", "gpt", "Shared"}),
                      upstream("b", {"shared", "Shared", "gpt", "b-only"})};
  const std::string body = build_models_list(config);
  EXPECT_EQ(body,
            R"({"data":[)"
            R"({"created":1700000000,"id":"local-m","object":"model","owned_by":"tollgard-local"},)"
            R"({"created":1700000000,"id":"gpt","object":"model","owned_by":"a"},)"
            R"({"created":1700000000,"id":"Shared","object":"model","owned_by":"a"},)"
            R"({"created":1700000000,"id":"shared","object":"model","owned_by":"b"},)"
            R"({"created":1700000000,"id":"b-only","object":"model","owned_by":"b"}],)"
            R"("object":"list"})");
  EXPECT_EQ(test::key_order_fault(body), "");
}

TEST(ModelsList, EmptyLocalNameStaysFirstAndEscapesAreApplied) {
  config::Config config;
  config.llm.model = "";
  // The empty name repeats the local one and is skipped like any other duplicate. The quote in the
  // owner and the line feed in the model must come out escaped.
  config.upstreams = {upstream("q\"uote", {"", "m\n1"})};
  EXPECT_EQ(build_models_list(config),
            R"({"data":[)"
            R"({"created":1700000000,"id":"","object":"model","owned_by":"tollgard-local"},)"
            R"({"created":1700000000,"id":"m\n1","object":"model","owned_by":"q\"uote"}],)"
            R"("object":"list"})");
}

TEST(ModelsHandler, AnswersJson) {
  const config::Config config;
  const net::Response response = models_handler(config);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(net::find_header(response.headers, "content-type"), "application/json");
  // std::get throws if the body holds another alternative, so this also checks that the document
  // is sent as one string.
  EXPECT_EQ(std::get<std::string>(response.body), build_models_list(config));
}

TEST(ModifiedModelName, ReturnsTheClientName) {
  // An empty name, a slash and bytes outside ASCII must all come back unchanged.
  for (const char* name : {"", "gpt-4o", "Qwen/Qwen2 \xc3\xa9"}) {
    EXPECT_EQ(modified_model_name(name), name);
  }
}

}  // namespace
}  // namespace tollgard::server::catalog
