// Arbitrary bytes read by the fast request-head reader and by the general HTTP/1.1 parser.
// Aborts when the fast reader gives a head that the general parser refuses or reads
// differently (method, target split, fields in order, version, persistence, length, Expect,
// size), or calls bytes incomplete in which the general parser found a whole head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/beast_request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const std::string difference = tollgard::test::head_disagreement(bytes);
      !difference.empty()) {
    std::fprintf(stderr, "fast head reader disagrees: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
