#include <gtest/gtest.h>

#include <string>

#include "util/quoted_form.hpp"
#include "util/utf8.hpp"

namespace tollgard {
namespace {

TEST(Utf8, AcceptsWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
      {"\xef\xbb\xbf", true},          // byte order mark
      {"\xc0\xaf", false},             // overlong two-byte form
      {"\xc1\xbf", false},             // overlong two-byte form
      {"\xe0\x80\xaf", false},         // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte form
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf5\x80\x80\x80", false},     // lead byte beyond U+10FFFF
      {"\xe2\x86", false},             // truncated at the end
      {"\xe2\x28\xa1", false},         // continuation byte missing
      {"\x80", false},                 // lone continuation byte
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(QuotedForm, EscapesLikeDebugFormatting) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"config/default.yaml", R"("config/default.yaml")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
      {"\xc2\x85", R"("\x85")"},  // C1 control character
      {"bad\xff\xfe!", R"("bad\xff\xfe!")"},
      {"\xe2\x86", R"("\xe2\x86")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_form(c.in), c.out);
}

}  // namespace
}  // namespace tollgard
