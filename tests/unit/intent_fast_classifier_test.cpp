/*
 * Checks FastClassifier::classify_fast, which maps a conversation to an intent with a confidence
 * and a reason, and the lower-casing it depends on. Small tables pin down single rules: which
 * message counts, which keyword group wins, and how Unicode text is folded. The larger tests
 * compare the classifier with reference_classify, a plain version that lowers the text through ICU
 * and tries the keywords group by group. Its keyword table repeats the classifier's rule by hand,
 * so a change to the keywords or their order has to be made in both places.
 */
#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "intent/fast_classifier.hpp"
#include "intent/unicode_lower.hpp"

namespace tollgard::types {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// IntentClassification. It makes a failed comparison show intent, confidence and reason in
// readable form.
void PrintTo(const IntentClassification& c, std::ostream* os) {
  *os << to_string(c.intent) << " " << c.confidence << " \"" << c.reasoning << "\"";
}
}  // namespace tollgard::types

namespace tollgard::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::ContentPresence;
using types::ImagePart;
using types::Intent;
using types::IntentClassification;
using types::MessageContent;
using types::MessageRole;
using types::TextPart;

// Builds a message with plain text content; user_parts below builds the form with a list of parts.
// The two forms take different branches in reference_classify.
ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}
ChatMessage user(std::string text) { return message(MessageRole::user, std::move(text)); }
ChatMessage assistant(std::string text) { return message(MessageRole::assistant, std::move(text)); }
ChatMessage system(std::string text) { return message(MessageRole::system, std::move(text)); }
ChatMessage tool(std::string text) { return message(MessageRole::tool, std::move(text)); }

ContentPart text_part(std::string text) { return TextPart{std::move(text)}; }
// Carries a data URL and no text, so it can't contribute a keyword.
ContentPart image_part() { return ImagePart{{"data:image/png;base64,AAAA", std::nullopt}}; }

ChatMessage user_parts(MessageContent::Parts parts) {
  ChatMessage m;
  m.role = MessageRole::user;
  m.content = MessageContent(std::move(parts));
  return m;
}

// An assistant turn that only calls tools carries no content at all.
ChatMessage assistant_tool_call() {
  ChatMessage m;
  m.role = MessageRole::assistant;
  // Marks the content as null, which is not the same as an empty text. The content member itself
  // keeps its default value.
  m.content_presence = ContentPresence::null;
  m.tool_calls = std::vector<types::ToolCall>{{"call_1", "function", {"ls", "{}"}}};
  return m;
}

// kNoUser and kNoMatch share intent and confidence and differ only in the reason. A test that
// looked at the intent alone could not tell a missing user message from a text without keywords.
const IntentClassification kNoUser{Intent::unknown, 0.3f, "No user message found"};
const IntentClassification kNoMatch{Intent::unknown, 0.3f, "No patterns matched, using default"};
const IntentClassification kShell{Intent::shell, 0.8f, "Matched shell-related keywords"};
const IntentClassification kMeta{Intent::meta, 0.9f, "Matched meta-question keywords"};
const IntentClassification kSimpleCode{Intent::simple_code, 0.7f, "Matched simple code keywords"};
const IntentClassification kDebug{Intent::debug, 0.75f, "Matched debug/error keywords"};
const IntentClassification kVision{Intent::vision, 0.8f, "Matched vision-related keywords"};
const IntentClassification kReview{Intent::review, 0.7f, "Matched review/analysis keywords"};
const IntentClassification kArchitecture{Intent::architecture, 0.7f,
                                         "Matched architecture/design keywords"};
const IntentClassification kExploration{Intent::exploration, 0.7f,
                                        "Matched exploration/understanding keywords"};

// Takes a whole conversation, for tests where roles and order matter. The overload below wraps a
// single text as one user message.
IntentClassification classify(const std::vector<ChatMessage>& messages) {
  return FastClassifier::classify_fast(messages);
}
IntentClassification classify(std::string text) { return classify({user(std::move(text))}); }

// The position in kIntents, the enum value and the display name have to line up. A new intent
// needs its name here at the index equal to its enum value.
TEST(Intent, DisplayNamesInKindOrder) {
  const std::string_view names[] = {"SHELL",        "SIMPLE_CODE", "DEBUG",
                                    "ARCHITECTURE", "EXPLORATION", "REVIEW",
                                    "META",         "VISION",      "UNKNOWN"};
  // Keeps names[i] below within bounds when an intent is added without a name.
  ASSERT_EQ(std::size(names), types::kIntents.size());
  for (std::size_t i = 0; i < types::kIntents.size(); ++i) {
    // Holds only while the enum counts up from 0 without gaps, in the same order as the array.
    EXPECT_EQ(static_cast<std::size_t>(types::kIntents[i]), i);
    EXPECT_EQ(to_string(types::kIntents[i]), names[i]);
  }
}

// The search goes backwards to the last user message and stops there, whatever that message
// contains.
TEST(FastClassifier, ClassifiesTheNewestUserMessageOnly) {
  struct Case {
    std::string_view name;
    std::vector<ChatMessage> messages;
    IntentClassification expected;
  };
  // An empty text and an empty parts list both count as no user message, but a list holding one
  // image or one empty text part does count and ends in no match. The joining rows show where the
  // line feed goes: "scr", an image and "eenshot" give "scr\neenshot", which is not "screenshot",
  // and "ls" with "x" gives "ls\nx", which lacks the space that "ls " needs.
  const Case cases[] = {
      {"empty list", {}, kNoUser},
      {"no user message", {system("run the tests"), assistant("list the files")}, kNoUser},
      {"assistant after the user", {user("who are you?"), assistant("...")}, kMeta},
      {"newer user wins", {user("list the folders"), user("explain this")}, kExploration},
      {"newer tool and system ignored",
       {user("why does it crash?"), tool("run ls -la"), system("grep for it")},
       kDebug},
      {"tool-call turn without content", {user("who are you"), assistant_tool_call()}, kMeta},
      {"empty newest user text does not fall back to an older one",
       {user("run the tests"), user("")},
       kNoUser},
      {"empty parts list", {user_parts({})}, kNoUser},
      {"images only", {user_parts({image_part()})}, kNoMatch},
      {"empty text part", {user_parts({text_part("")})}, kNoMatch},
      {"parts joined by a line feed",
       {user_parts({text_part("Look at this screenshot"), text_part("thanks")})},
       kVision},
      {"image parts add nothing",
       {user_parts({text_part("scr"), image_part(), text_part("eenshot")})},
       kNoMatch},
      {"keyword across the line feed",
       {user_parts({text_part("how"), text_part("many")})},
       kNoMatch},
      {"keyword space replaced by the line feed",
       {user_parts({text_part("ls"), text_part("x")})},
       kNoMatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.messages), c.expected) << c.name;
  }
}

// Group order decides, not the position in the text and not the length of the keyword.
TEST(FastClassifier, FirstMatchingGroupInTableOrderDecides) {
  struct Case {
    std::string text;
    IntentClassification expected;
  };
  const Case cases[] = {
      // one per group, with the group's confidence and reasoning
      {"please count files here", kShell},
      {"what are your limitations?", kMeta},
      {"a regex for dates", kSimpleCode},
      {"Why does it crash?", kDebug},
      {"a diagram please", kVision},
      {"audit this", kReview},
      {"refactor it", kArchitecture},
      {"EXPLAIN THIS FUNCTION", kExploration},
      // earlier groups win, wherever their keyword sits
      {"Who are you? Run the test suite.", kShell},
      {"Please fix the error in main.rs", kSimpleCode},
      {"an error in line 3", kSimpleCode},
      {"a stack trace and a screenshot", kDebug},
      {"review the design", kReview},
      {"explain the security model", kReview},
      // no word boundaries: keywords inside longer words, spaces part of the keyword
      {"What tools are available?", kShell},
      {"rebuild everything", kShell},
      {"debugger", kDebug},
      {"please fix", kNoMatch},
      {"fix\tit", kNoMatch},
      {"plan", kNoMatch},
      {"plan it", kArchitecture},
      {"how does this work", kExploration},
      {"Show Me The way", kExploration},
      {"hello there", kNoMatch},
      {"ls", kNoMatch},
      {"bug", kDebug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.text), c.expected) << c.text;
  }
}

TEST(FastClassifier, LowerCasesWithTheFullUnicodeMapping) {
  struct Case {
    std::string text;
    IntentClassification expected;
  };
  // The last two rows guard against folding case by setting bit 0x20 on every byte. That would
  // turn NUL (0x00) into a space (0x20) and make "ls\0x" match "ls ", and turn CR (0x0D) into '-'
  // (0x2D) and make "one\rliner" match "one-liner".
  const Case cases[] = {
      // U+0130 lower-cases to "i" followed by U+0307, so "LİST" no longer reads "list"
      {"LIST THE FILES", kShell},
      {"L\u0130ST THE FILES", kNoMatch},
      // the Kelvin sign lower-cases to a plain "k"
      {"CHEC\u212A this", kReview},
      // non-ASCII text elsewhere does not hide upper-case ASCII keywords
      {"\u03A3\u039F\u03A6\u0399\u0391: TEST", kShell},
      {"caf\u00E9 SCREENSHOT", kVision},
      // full-width letters lower-case to full-width letters, not ASCII
      {"\uFF34\uFF25\uFF33\uFF34", kNoMatch},
      // ill-formed UTF-8 neither hides keywords nor fails
      {"\xFF\xC3 DEBUG", kDebug},
      // NUL and CR differ from space and '-' only in bit 0x20; they are not the same bytes
      {std::string("ls\0x", 4), kNoMatch},
      {"one\rliner", kNoMatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.text), c.expected) << c.text;
  }
}

// --- The classifier against a naive implementation of its rule -------------------------

struct ReferenceGroup {
  IntentClassification result;
  // Views of string literals, which live as long as the program. They must be in lower case,
  // because they are searched for in lowered text.
  std::vector<std::string_view> keywords;
};

// The order of the groups is part of the rule. The order of keywords within a group does not
// affect the result, since each of them returns the same one. Trailing spaces are part of a
// keyword.
const std::vector<ReferenceGroup>& reference_groups() {
  static const std::vector<ReferenceGroup> groups = {
      {kShell,
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {kMeta,
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {kSimpleCode,
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"}},
      {kDebug,
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {kVision,
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {kReview,
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {kArchitecture,
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {kExploration,
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  };
  return groups;
}

// Lowers text by calling ICU directly, so that the reference does not depend on unicode_lower,
// which is itself under test here.
std::string icu_lower(const std::string& text) {
  // The case map is opened once and kept for all later calls, because the random tests call this
  // many thousands of times.
  static const auto map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(ucasemap_open("", 0, &status),
                                                                &ucasemap_close);
  }();
  // Has to start as U_ZERO_ERROR: ICU functions return without doing anything when they are handed
  // a failure code.
  UErrorCode status = U_ZERO_ERROR;
  // Lower-casing can lengthen the text: U+0130 takes two bytes and becomes "i" plus U+0307, three
  // bytes. Three times the size leaves room for that, and the extra byte keeps the buffer from
  // being empty when the text is.
  std::string out(text.size() * 3 + 1, '\0');
  const auto length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &status);
  // An ASSERT can't be used here, as it returns without a value and this function returns a
  // string.
  EXPECT_FALSE(U_FAILURE(status)) << u_errorName(status);
  // Cuts the oversized buffer down to the number of bytes ICU wrote.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The rule step by step: newest user message, a lower-cased copy (each text part on its own),
// its text content, then every keyword in table order.
IntentClassification reference_classify(const std::vector<ChatMessage>& messages) {
  const ChatMessage* newest_user = nullptr;
  // The loop also ends once the pointer is set, so older user messages are never looked at. The
  // pointer refers into messages and is used only during this call.
  for (auto it = messages.rbegin(); it != messages.rend() && !newest_user; ++it) {
    if (it->role == MessageRole::user) newest_user = &*it;
  }
  if (!newest_user) return kNoUser;
  const MessageContent& content = newest_user->content;
  MessageContent lowered;
  if (content.is_text()) {
    // Returns at once instead of going on to an older user message.
    if (content.text().empty()) return kNoUser;
    lowered = MessageContent(icu_lower(content.text().str()));
  } else {
    // Only a list without any parts counts as no message. One with images alone goes on to the
    // search and ends in kNoMatch.
    if (content.parts().empty()) return kNoUser;
    MessageContent::Parts parts;
    for (const auto& part : content.parts()) {
      if (const auto* t = std::get_if<TextPart>(&part)) {
        parts.push_back(TextPart{icu_lower(t->text.str())});
      } else {
        // Parts without text are copied unchanged, so the lowered content keeps the same sequence
        // of parts as the original.
        parts.push_back(part);
      }
    }
    lowered = MessageContent(std::move(parts));
  }
  // The first hit in table order is returned. For "review the design" the review group is tried
  // before architecture, so the later keyword is never reached.
  for (const auto& group : reference_groups()) {
    for (const auto keyword : group.keywords) {
      if (lowered.contains(keyword)) return group.result;
    }
  }
  return kNoMatch;
}

// Changes only a to z and leaves spaces, hyphens and other bytes alone, so "one-liner" becomes
// "ONE-LINER" and lowers back to the same keyword.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// With 74 keywords this covers 5476 ordered pairs, plus four variants of each keyword on its own.
TEST(FastClassifier, EqualsTheOrderedSubstringRuleOnKeywordPairs) {
  std::vector<std::string> keywords;
  for (const auto& group : reference_groups()) {
    for (const auto keyword : group.keywords) keywords.emplace_back(keyword);
  }
  for (const auto& first : keywords) {
    // alone, upper-cased, cut short by one byte, behind a non-ASCII letter
    for (const auto& text : {first, ascii_upper(first), first.substr(0, first.size() - 1),
                             "\u00C9" + ascii_upper(first)}) {
      // The variant cut by one byte matters most for keywords that end in a space: "ls " becomes
      // "ls", which must not match any more.
      ASSERT_EQ(classify(text), reference_classify({user(text)})) << text;
    }
    // every pair in both orders, touching, so that keywords also meet across the seam
    for (const auto& second : keywords) {
      // Joined without a separator, so the end of one keyword and the start of the next can form
      // text that is in neither of them.
      const std::string text = first + second;
      ASSERT_EQ(classify(text), reference_classify({user(text)})) << text;
    }
  }
}

TEST(FastClassifier, EqualsTheOrderedSubstringRuleOnRandomConversations) {
  // Each keyword goes in four ways: whole, in upper case, without its last byte, and as its second
  // half. "grep " gives "grep ", "GREP ", "grep" and "ep ". The pieces produce near misses, and
  // some join up again into full keywords.
  std::vector<std::string> tokens;
  for (const auto& group : reference_groups()) {
    for (const auto keyword : group.keywords) {
      const std::string k(keyword);
      tokens.push_back(k);
      tokens.push_back(ascii_upper(k));
      tokens.push_back(k.substr(0, k.size() - 1));
      tokens.push_back(k.substr(k.size() / 2));
    }
  }
  // The space is listed twice to make it more likely, since many keywords need one. The last three
  // entries are broken UTF-8: a byte that is never valid, a lone lead byte, and the first two
  // bytes of a three-byte character.
  for (const char* extra :
       {" ",      " ",      "\n",     "\t",     "a",      "S",      "the ",
        "Tools",  "are",    "-",      "\u0130", "\u212A", "\u03A3", "\u03C2",
        "\u1E9E", "\u00DF", "\u00C9", "\uFF34", "\xFF",   "\xC3",   "\xE2\x82"}) {
    tokens.emplace_back(extra);
  }

  // The fixed seed makes a failing round repeatable. The distribution's algorithm is left to the
  // standard library, so another library may draw different texts from the same seed.
  std::mt19937 rng(20240611);
  // Returns 0 to n - 1. n must not be 0, because n - 1 would wrap around to the largest value.
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto random_text = [&] {
    std::string text;
    // Joins 0 to 6 tokens, so empty texts occur as well.
    for (std::size_t i = pick(7); i > 0; --i) text += tokens[pick(tokens.size())];
    return text;
  };
  auto random_message = [&] {
    // user is listed twice, which gives it two chances in five and leaves fewer conversations
    // without a user message.
    const MessageRole roles[] = {MessageRole::user, MessageRole::user, MessageRole::assistant,
                                 MessageRole::system, MessageRole::tool};
    const MessageRole role = roles[pick(std::size(roles))];
    // One user message in three is built from parts, from none up to three of them, so the empty
    // list is covered too.
    if (role == MessageRole::user && pick(3) == 0) {
      MessageContent::Parts parts;
      for (std::size_t i = pick(4); i > 0; --i) {
        parts.push_back(pick(3) == 0 ? image_part() : text_part(random_text()));
      }
      return user_parts(std::move(parts));
    }
    return message(role, random_text());
  };

  // Collects the intents the reference returned. The check after the loop fails if some intent
  // never came up, which would mean the inputs no longer exercise the whole table.
  std::set<Intent> seen;
  for (int round = 0; round < 20000; ++round) {
    std::vector<ChatMessage> messages;
    for (std::size_t i = pick(4); i > 0; --i) messages.push_back(random_message());
    const IntentClassification expected = reference_classify(messages);
    // Stops at the first difference; the round number and the seed are enough to reach it again.
    ASSERT_EQ(FastClassifier::classify_fast(messages), expected) << "round " << round;
    seen.insert(expected.intent);
  }
  // the random inputs reached every outcome
  EXPECT_EQ(seen.size(), types::kIntents.size());
}

// Long text is searched in blocks; a keyword must be found wherever it sits relative to their
// edges, in any letter case, and near the end of the text.
TEST(FastClassifier, FindsKeywordsAtEveryOffsetOfLongText) {
  std::vector<std::string> keywords;
  for (const auto& group : reference_groups()) {
    for (const auto keyword : group.keywords) keywords.emplace_back(keyword);
  }
  // Two ranges of starting positions, 0 to 69 and 1000 to 1059, so that a keyword crosses each
  // block edge within them at every possible byte.
  std::vector<std::size_t> offsets;
  for (std::size_t o = 0; o < 70; ++o) offsets.push_back(o);       // around the first blocks
  for (std::size_t o = 1000; o < 1060; ++o) offsets.push_back(o);  // around the first stretch's end
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    // Every second keyword is upper-cased. Together with the step of three below, each offset
    // still meets both letter cases.
    const std::string keyword = k % 2 ? ascii_upper(keywords[k]) : keywords[k];
    for (const std::size_t offset : offsets) {
      // Keeps a third of the combinations to save time: keyword 0 is tried at offsets 0, 3, 6 and
      // so on, keyword 1 at 2, 5, 8. Each offset still gets 24 or 25 of the 74 keywords.
      if ((offset + k) % 3 != 0) continue;  // every offset still meets many keywords
      // With 0 the keyword ends exactly at the end of the text; with 40 there is more text behind
      // it.
      for (const std::size_t after : {std::size_t{0}, std::size_t{40}}) {
        // No keyword contains a dot, so the padding can't complete or add a match.
        const std::string text = std::string(offset, '.') + keyword + std::string(after, '.');
        ASSERT_EQ(classify(text), reference_classify({user(text)})) << keyword << " at " << offset;
      }
    }
  }
}

TEST(FastClassifier, EqualsTheOrderedSubstringRuleOnRandomLongText) {
  std::vector<std::string> keywords;
  for (const auto& group : reference_groups()) {
    for (const auto keyword : group.keywords) keywords.emplace_back(keyword);
  }
  // The five spaces raise the share of blanks. '@' and '`' come right before 'A' and 'a', and they
  // differ only in bit 0x20, as CR and '-' do, so careless case folding would show up here.
  const std::string_view filler =
      "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJKLMNOPQRSTUVWXYZ-\n.,\r@`\x7f";
  // Two of these change length when lowered: U+0130 grows from two bytes to three, and the Kelvin
  // sign shrinks from three bytes to one, which shifts all the text behind it.
  const char* non_ascii[] = {"\u00E9", "\u0130", "\u212A", "\u03A3"};
  std::mt19937 rng(7);
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::set<Intent> seen;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 64 to 3063 bytes. The last piece added may carry the text a little past this length.
    const std::size_t length = 64 + pick(3000);
    while (text.size() < length) {
      // About two draws in a hundred add a keyword. One more adds a non-ASCII letter, but only in
      // every fourth round, so the other three quarters stay pure ASCII. A short text gets about
      // one keyword and a long one gets dozens, so the short texts are what give later groups a
      // chance to win.
      const std::size_t choice = pick(100);
      if (choice < 2) {
        text += keywords[pick(keywords.size())];
      } else if (choice < 3 && round % 4 == 0) {
        text += non_ascii[pick(std::size(non_ascii))];
      } else {
        text += filler[pick(filler.size())];
      }
    }
    const IntentClassification expected = reference_classify({user(text)});
    ASSERT_EQ(classify(text), expected) << "round " << round;
    seen.insert(expected.intent);
  }
  // Depends on the seed and the weights above. Raising the share of keywords or the minimum length
  // could leave a late group, or the case without a match, unseen.
  EXPECT_EQ(seen.size(), types::kIntents.size());
}

// Tests the lower-casing by itself, so that a fault there shows up apart from the keyword search.
TEST(UnicodeLower, AppliesTheFullRootMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The two sigma rows show that the result depends on the neighbours: a capital sigma becomes
  // U+03C2 at the end of a word but U+03C3 when a letter follows. Lowering one character at a time
  // without context can't pass both.
  const Case cases[] = {
      {"", ""},
      {"MiXeD 123", "mixed 123"},
      {"\u0130", "i\u0307"},  // dotted capital I: two code points
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma at the word's end
      {"\u03A3\u0391", "\u03C3\u03B1"},                          // ordinary sigma elsewhere
      {"\u212A", "k"},                                           // Kelvin sign
      {"\xFF A \xC3", "\xFF a \xC3"},                            // ill-formed bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tollgard::intent
