#pragma once
// /dashboard: one self-contained page (HTML, CSS, JavaScript and Chart.js, all compiled into
// the binary from dashboard.html and Debian's libjs-chart.js) that reads /dashboard/data every
// second. It makes no request to any other host, and its content security policy forbids it to.
#include <string_view>

#include "net/http_message.hpp"

namespace tollgard::server::dashboard {

// The page as compiled in (generated at build time by cmake/embed_dashboard.cmake).
std::string_view page_text();

net::Response dashboard_page_handler();

}  // namespace tollgard::server::dashboard
