#pragma once
// Every credential the tests hand to the gateway: upstream API keys, client keys of key
// profiles, and client tokens that are forwarded when no profile is configured. After the
// test run, `make test` greps all the transcripts (support/transcript.hpp) for each value
// below: none may appear in a log line, an answer or a /stats document. Each value is
// distinctive so that a hit is a leak and never a coincidence.
//
// scripts/check-transcripts.sh reads the values from this file: keep one constant per line in
// the form `inline constexpr std::string_view kName = "value";`, values without quotes or
// backslashes.
#include <string_view>

namespace tollgard::test::keys {

// Keys the gateway presents to upstreams (`upstreams[].api_key`).
inline constexpr std::string_view kUpstreamKeyA = "tk-upstream-a-3f9c1e";
inline constexpr std::string_view kUpstreamKeyB = "tk-upstream-b-8d20a7";
// Keys of client key profiles (`api_key_profiles[].key`).
inline constexpr std::string_view kClientKeyA = "tk-client-a-51b7e4";
inline constexpr std::string_view kClientKeyB = "tk-client-b-c06d92";
// A profile key that begins with a blank, as a client writes it after "Bearer  ".
inline constexpr std::string_view kSpacedClientKey = " tk-client-spaced-7a4e0b";
// A client's own provider key, relayed to the upstream when no profiles are configured.
inline constexpr std::string_view kPassthroughKey = "tk-passthrough-e92f35";

}  // namespace tollgard::test::keys
