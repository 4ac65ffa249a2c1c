#include "server/dashboard/dashboard_page.hpp"

namespace tollgard::server::dashboard {

net::Response dashboard_page_handler() {
  net::Response answer;
  answer.headers.push_back({"content-type", "text/html; charset=utf-8"});
  answer.headers.push_back({"cache-control", "no-cache"});
  // Scripts and styles are inline; the page may fetch only from the gateway itself.
  answer.headers.push_back(
      {"content-security-policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'"});
  answer.body = std::string(page_text());
  return answer;
}

}  // namespace tollgard::server::dashboard
