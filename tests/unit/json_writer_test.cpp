/*
 * Pins the exact bytes the JSON writer appends to a caller's string. One case drives the
 * structural calls through nested containers, where the calls pass no commas or colons; the other
 * two call the static string escaper directly, first with hand-written results, then against a
 * reference built byte by byte.
 */
#include "types/json_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tollgard::types {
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
  // As a double, 0.7f would print as 0.699999988079071; the expected 0.7 needs the shortest text
  // that still reads back as the same float.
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

// Strings are scanned a word at a time: every byte that needs an escape must be found at
// every offset, next to any neighbour (bytes above 0x7F, the values just around the ones
// escaped), and nothing else may be escaped.
TEST(JsonWriter, EscapesEveryByteAtEveryOffsetOfLongStrings) {
  const unsigned char specials[] = {0x00, 0x1f, 0x20, 0x21, '"',  0x23, 0x5b,
                                    '\\', 0x5d, 0x7f, 0x80, 0xc3, 0xff, '\n'};
  for (unsigned char special : specials) {
    for (unsigned char filler :
         {static_cast<unsigned char>('a'), static_cast<unsigned char>(0xe9)}) {
      for (std::size_t at = 0; at < 20; ++at) {
        // With 8-byte words, twenty bytes are two whole words and a tail of four, so offsets 16 to
        // 19 exercise the remainder.
        std::string in(20, static_cast<char>(filler));
        in[at] = static_cast<char>(special);
        std::string expected = "\"";
        // The loop variable must be unsigned: as a negative char, 0xe9 would pass c < 0x20 and be
        // escaped here.
        for (unsigned char c : in) {
          if (c == '"')
            expected += "\\\"";
          else if (c == '\\')
            expected += "\\\\";
          else if (c == '\n')
            expected += "\\n";
          else if (c < 0x20)
            expected += fmt::format("\\u{:04x}", c);
          else
            expected.push_back(static_cast<char>(c));
        }
        expected += "\"";
        std::string out;
        JsonWriter::append_string(out, in);
        EXPECT_EQ(out, expected) << "special " << int(special) << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tollgard::types
