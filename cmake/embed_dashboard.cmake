# Writes OUTPUT: a C++ source that defines the dashboard page as bytes, the page being PAGE with
# the text of CHART (Chart.js) in place of its /*__CHART_JS__*/ marker. Run with cmake -P.
file(READ "${PAGE}" page)
file(READ "${CHART}" chart)
string(FIND "${page}" "/*__CHART_JS__*/" marker)
if(marker EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no /*__CHART_JS__*/ marker")
endif()
string(REPLACE "/*__CHART_JS__*/" "${chart}" page "${page}")
file(WRITE "${OUTPUT}.page" "${page}")
file(READ "${OUTPUT}.page" bytes HEX)
file(REMOVE "${OUTPUT}.page")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${PAGE} and ${CHART} by cmake/embed_dashboard.cmake.
#include \"server/dashboard/dashboard_page.hpp\"

namespace tollgard::server::dashboard {
namespace {
constexpr unsigned char kPage[] = {${bytes}};
}  // namespace

std::string_view page_text() { return {reinterpret_cast<const char*>(kPage), sizeof kPage}; }

}  // namespace tollgard::server::dashboard
")
