#include "net/response_framing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tollgard::net {
namespace {

TEST(ResponseFraming, BytesDeclareTheirLengthExceptOnInterimAnd204) {
  const std::pair<unsigned, bool> cases[] = {
      {100, false}, {101, false}, {103, false}, {199, false}, {200, true}, {201, true},
      {204, false}, {206, true},  {304, true},  {404, true},  {500, true}, {599, true},
  };
  for (const auto& [status, declared] : cases) {
    EXPECT_EQ(sends_content_length(status), declared) << status;
  }
}

TEST(ResponseFraming, ThrownBodyGivesAFailedChunk) {
  const BodyStream::Chunk chunk = failed_chunk(std::runtime_error("upstream vanished"));
  EXPECT_EQ(chunk.status, BodyStream::Status::failed);
  EXPECT_TRUE(chunk.bytes.empty());
}

}  // namespace
}  // namespace tollgard::net
