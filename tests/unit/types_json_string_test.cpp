#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "types/json_string.hpp"
#include "types/json_writer.hpp"

namespace tollgard::types {
namespace {

// The text a JSON parser reads from the bytes between a string's quotes.
std::string parsed_text(std::string_view escaped) {
  simdjson::dom::parser parser;
  const simdjson::padded_string json("\"" + std::string(escaped) + "\"");
  std::string_view text;
  EXPECT_EQ(parser.parse(json).get_string().get(text), simdjson::SUCCESS) << escaped;
  return std::string(text);
}

std::string written(std::string_view text) {
  std::string out;
  types::JsonWriter::append_string(out, text);
  return out.substr(1, out.size() - 2);
}

// Kept escaped exactly when the writer would write the same bytes for the text they spell.
TEST(JsonString, KeepsEscapedFormOnlyWhenItIsTheWritersForm) {
  struct Case {
    std::string_view escaped;
    bool kept;
  };
  const Case cases[] = {
      {"", true},
      {"plain text, longer than one eight-byte word", true},
      {R"(line\nnext\ttab\rcr\bbs\fff)", true},
      {R"(quote \" and backslash \\ at every offset \"\\\"\\)", true},
      {R"(\u0000\u0001\u0007\u000b\u000e\u001f)", true},
      {R"(\\u0041 is an escaped backslash, then text)", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 raw UTF-8, and / and \x7f", true},
      {R"(\/)", false},
      {R"(\u0041)", false},
      {R"(\u00e9)", false},
      {R"(\u007f)", false},
      {R"(\u001F)", false},  // upper-case hex
      {R"(\u000a)", false},  // has a short form
      {R"(\u0008)", false},
      {R"(\u0022)", false},
      {R"(\u005c)", false},
      {R"(\ud83d\ude00)", false},
      {R"(text before a non-canonical escape at the end \/)", false},
  };
  std::string reused;  // one scratch for every case, longer texts before shorter ones
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string text = parsed_text(c.escaped);
    ASSERT_EQ(written(text) == c.escaped, c.kept);
    const auto kept = JsonString::from_escaped(c.escaped);
    ASSERT_EQ(kept.has_value(), c.kept);
    EXPECT_EQ(JsonString::text_size_of_escaped(c.escaped).has_value(), c.kept);
    if (!kept) continue;
    EXPECT_TRUE(kept->is_escaped());
    EXPECT_EQ(kept->bytes(), c.escaped);
    EXPECT_EQ(kept->size(), text.size());
    EXPECT_EQ(*JsonString::text_size_of_escaped(c.escaped), text.size());
    EXPECT_EQ(kept->str(), text);
    std::string scratch;
    EXPECT_EQ(kept->text(scratch), text);
    EXPECT_EQ(kept->text(reused), text);
    std::string appended = "x";
    kept->append_text(appended);
    EXPECT_EQ(appended, "x" + text);
    EXPECT_EQ(*kept, JsonString(text));
  }
}

// Bytes the parser would refuse or that no writer produces are never taken as escaped text.
TEST(JsonString, RefusesMalformedEscapesAndRawSpecialBytes) {
  const std::string_view cases[] = {
      R"(\)",        R"(ab\)",    R"(\x)",     R"(\u)", R"(\u00)",
      R"(\u00g1)",   R"(\ud800)", R"(\u0100)", "a\"b",  std::string_view("a\0b", 3),
      "tab\tinside", "line\nraw",
  };
  for (const auto escaped : cases) {
    SCOPED_TRACE(escaped);
    EXPECT_FALSE(JsonString::from_escaped(escaped).has_value());
  }
}

// Strings are looked at in blocks: each escape, good or bad, is read right at every offset,
// across the boundary of a block included, and decoded right there.
TEST(JsonString, ReadsEscapesAtEveryOffset) {
  struct Piece {
    std::string_view bytes;
    bool parses;  // whether it is valid inside a JSON string at all
  };
  const Piece pieces[] = {
      {R"(\n)", true},   {R"(\\)", true},     {R"(\")", true},      {R"(\\\")", true},
      {R"(\\\\)", true}, {R"(\u001f)", true}, {R"(\u0000x)", true}, {R"(\u001F)", true},
      {R"(\/)", true},   {R"(\u00e9)", true}, {"\xc3\xa9", true},   {"\"", false},
      {"\t", false},     {R"(\x)", false},
  };
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at < 140; ++at) {
      std::string escaped(150, 'a');
      escaped.replace(at, piece.bytes.size(), piece.bytes);
      SCOPED_TRACE(escaped);
      const bool kept = piece.parses && written(parsed_text(escaped)) == escaped;
      const auto size = JsonString::text_size_of_escaped(escaped);
      ASSERT_EQ(size.has_value(), kept);
      if (kept) {
        EXPECT_EQ(*size, parsed_text(escaped).size());
        EXPECT_EQ(JsonString::from_escaped(escaped)->str(), parsed_text(escaped));
      }
      // The same piece ending the bytes.
      const std::string_view ending(escaped.data(), at + piece.bytes.size());
      const bool ending_kept = piece.parses && written(parsed_text(ending)) == ending;
      EXPECT_EQ(JsonString::text_size_of_escaped(ending).has_value(), ending_kept);
      if (ending_kept) {
        EXPECT_EQ(JsonString::from_escaped(ending)->str(), parsed_text(ending));
      }
    }
  }
  EXPECT_FALSE(JsonString::text_size_of_escaped(std::string(100, 'a') + "\\").has_value());
}

TEST(JsonString, ComparesTextsWhateverTheirForms) {
  const JsonString escaped = *JsonString::from_escaped(R"(a\nb)");
  EXPECT_EQ(escaped, JsonString("a\nb"));
  EXPECT_EQ(JsonString("a\nb"), escaped);
  EXPECT_NE(escaped, JsonString(R"(a\nb)"));  // the same bytes, another text
  EXPECT_NE(escaped, *JsonString::from_escaped(R"(a\tb)"));
  EXPECT_EQ(*JsonString::from_escaped("plain"), JsonString("plain"));
  EXPECT_NE(*JsonString::from_escaped("plain"), JsonString("plain!"));
  EXPECT_FALSE(JsonString("a\nb").is_escaped());
  EXPECT_TRUE(JsonString().empty());
  EXPECT_TRUE(JsonString::from_escaped("")->empty());
}

TEST(JsonString, MovedFromIsEmpty) {
  JsonString from = *JsonString::from_escaped(R"(a\nb)");
  const JsonString to = std::move(from);
  EXPECT_EQ(to, JsonString("a\nb"));
  EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(from, JsonString());
  JsonString assigned;
  JsonString source = *JsonString::from_escaped(R"(x\ty)");
  assigned = std::move(source);
  EXPECT_EQ(assigned.str(), "x\ty");
  EXPECT_EQ(source.str(), "");  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tollgard::types
