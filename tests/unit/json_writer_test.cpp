#include "net/json_writer.hpp"

#include <gtest/gtest.h>

namespace tollgard::net {
namespace {

TEST(JsonWriter, WritesCompactNestedDocument) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.uint(1);
  w.boolean(false);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  w.number(0.7f);
  w.key("c");
  w.sint(-3);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,false,null,{}],"b":0.7,"c":-3})");
}

TEST(JsonWriter, EscapesQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter::append_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tollgard::net
