#pragma once
// A loopback port that refuses connections for as long as this object lives, for tests of
// an unreachable upstream. The socket is bound but never listens: the port stays ours, so no
// other process can take it between choosing it and connecting to it, and the kernel answers
// every connection attempt with a reset ("Connection refused").
#include <cstdint>
#include <string>
#include <string_view>

namespace tollgard::test {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // base_url() followed by `path`.
  std::string url(std::string_view path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tollgard::test
