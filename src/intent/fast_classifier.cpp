#include "intent/fast_classifier.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tollgard::intent {
namespace {

using types::ChatMessage;
using types::Intent;
using types::IntentClassification;
using types::MessageContent;
using types::MessageRole;

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

// Spaces inside a keyword are part of it: "ls " needs the space, and no word boundary is
// required on either side ("ls " matches inside "tools are").
constexpr std::string_view kShellKeywords[] = {
    "list the", "show files", "ls ",        "dir ",       "find ",    "grep ",  "count files", "how many",
    "search for", "look for", "run ",       "execute ",   "build",    "compile", "test",
};
constexpr std::string_view kMetaKeywords[] = {
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
};
constexpr std::string_view kSimpleCodeKeywords[] = {
    "fix ",      "error in",  "syntax",    "regex",     "how do i ", "what is the ",
    "what does", "help me ",  "one-liner", "shorten",   "simplify",
};
constexpr std::string_view kDebugKeywords[] = {
    "error",    "exception",   "stack trace", "crash", "bug",
    "failed to", "not working", "why is it",  "debug",
};
constexpr std::string_view kVisionKeywords[] = {
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the",
};
constexpr std::string_view kReviewKeywords[] = {
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
};
constexpr std::string_view kArchitectureKeywords[] = {
    "design",  "refactor",    "architecture", "improve",   "restructure",
    "pattern", "new feature", "implement",    "plan ",
};
constexpr std::string_view kExplorationKeywords[] = {
    "how does", "how does this work", "where is", "find where",
    "understand", "explain", "document", "show me the",
};

// In test order: the first group with a keyword in the text decides, so an earlier group wins
// over a later one ("error in" over "error", any shell keyword over everything else). Which
// keyword of a group matched does not change the outcome.
constexpr KeywordGroup kGroups[] = {
    {Intent::shell, 0.8f, "Matched shell-related keywords", kShellKeywords},
    {Intent::meta, 0.9f, "Matched meta-question keywords", kMetaKeywords},
    {Intent::simple_code, 0.7f, "Matched simple code keywords", kSimpleCodeKeywords},
    {Intent::debug, 0.75f, "Matched debug/error keywords", kDebugKeywords},
    {Intent::vision, 0.8f, "Matched vision-related keywords", kVisionKeywords},
    {Intent::review, 0.7f, "Matched review/analysis keywords", kReviewKeywords},
    {Intent::architecture, 0.7f, "Matched architecture/design keywords", kArchitectureKeywords},
    {Intent::exploration, 0.7f, "Matched exploration/understanding keywords", kExplorationKeywords},
};
constexpr std::size_t kGroupCount = std::size(kGroups);

constexpr float kUnknownConfidence = 0.3f;
constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoPatternMatched = "No patterns matched, using default";

// --- The keyword scan -------------------------------------------------------------------
//
// Every keyword is at least three bytes long, so every occurrence begins with the first three
// bytes (the trigram) of some keyword. One pass tests each text position's trigram against a
// 64 Ki-bit filter of the keywords' trigrams and looks at actual keywords only where the filter
// says one may begin: the cost per byte does not depend on how many keywords there are.
//
// The filter sees bytes with bit 0x20 set, which maps A-Z onto a-z, so one filter serves both
// the raw ASCII text (lower-cased on the fly) and text lower-cased by ICU. It maps a few other
// bytes onto each other too; that only adds false alarms, which the exact check rejects.

constexpr std::size_t kTrigram = 3;

constexpr std::size_t keyword_count() {
  std::size_t n = 0;
  for (const auto& g : kGroups) n += g.keywords.size();
  return n;
}
constexpr std::size_t kKeywordCount = keyword_count();

struct Candidate {
  std::uint32_t trigram = 0;  // first three bytes, little-endian
  std::uint8_t group = 0;     // index into kGroups
  std::string_view keyword;
};

constexpr std::uint32_t folded(unsigned char b) { return b | 0x20u; }

constexpr std::uint32_t filter_hash(std::uint32_t folded_trigram) {
  return (folded_trigram * 0x9E3779B1u) >> 16;  // 16 bits; the top 8 pick the candidate bucket
}

constexpr std::size_t kBuckets = 256;

struct ScanTables {
  std::array<std::uint64_t, (1u << 16) / 64> filter{};
  std::array<std::uint8_t, kBuckets + 1> bucket_begin{};  // bucket b: [begin[b], begin[b + 1])
  std::array<Candidate, kKeywordCount> candidates{};
};

constexpr ScanTables build_scan_tables() {
  static_assert(kKeywordCount < 256, "bucket offsets are bytes");
  ScanTables t;
  std::array<std::size_t, kBuckets + 1> next{};
  for (const auto& group : kGroups) {
    for (const auto keyword : group.keywords) {
      // A keyword the scan could not find makes the table unusable: fail the build.
      if (keyword.size() < kTrigram) throw std::logic_error("keyword shorter than a trigram");
      for (const char c : keyword) {
        if (c >= 'A' && c <= 'Z') throw std::logic_error("keywords are lower-case");
        if (folded(static_cast<unsigned char>(c)) != static_cast<unsigned char>(c))
          throw std::logic_error("keyword byte not fixed by folding");
      }
      const auto h = filter_hash(folded(static_cast<unsigned char>(keyword[0])) |
                                 folded(static_cast<unsigned char>(keyword[1])) << 8 |
                                 folded(static_cast<unsigned char>(keyword[2])) << 16);
      t.filter[h >> 6] |= std::uint64_t{1} << (h & 63);
      ++next[(h >> 8) + 1];
    }
  }
  for (std::size_t b = 1; b <= kBuckets; ++b) next[b] += next[b - 1];
  for (std::size_t b = 0; b <= kBuckets; ++b) t.bucket_begin[b] = static_cast<std::uint8_t>(next[b]);
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    for (const auto keyword : kGroups[g].keywords) {
      const std::uint32_t trigram = static_cast<unsigned char>(keyword[0]) |
                                    static_cast<unsigned char>(keyword[1]) << 8 |
                                    static_cast<unsigned char>(keyword[2]) << 16;
      const auto h = filter_hash(trigram);
      t.candidates[next[h >> 8]++] = Candidate{trigram, static_cast<std::uint8_t>(g), keyword};
    }
  }
  return t;
}

constexpr ScanTables kTables = build_scan_tables();

// How the scanned bytes become the lower-cased text: raw ASCII text is lower-cased on the fly;
// text that ICU already lower-cased is compared as it is.
enum class Lowering { ascii_on_the_fly, done };

template <Lowering kLowering>
constexpr unsigned char lowered(unsigned char b) {
  if constexpr (kLowering == Lowering::ascii_on_the_fly) {
    return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b | 0x20u) : b;
  } else {
    return b;
  }
}

// The best (lowest) group index among `best` and the keywords that begin at `s`.
template <Lowering kLowering>
std::size_t best_group_at(const unsigned char* s, std::size_t available, std::uint32_t hash,
                          std::size_t best) {
  const std::uint32_t trigram = lowered<kLowering>(s[0]) | lowered<kLowering>(s[1]) << 8 |
                                lowered<kLowering>(s[2]) << 16;
  const std::size_t bucket = hash >> 8;
  for (std::size_t c = kTables.bucket_begin[bucket]; c < kTables.bucket_begin[bucket + 1]; ++c) {
    const Candidate& candidate = kTables.candidates[c];
    if (candidate.group >= best || candidate.trigram != trigram) continue;
    const std::string_view keyword = candidate.keyword;
    if (keyword.size() > available) continue;
    std::size_t k = kTrigram;
    while (k < keyword.size() && lowered<kLowering>(s[k]) == static_cast<unsigned char>(keyword[k])) ++k;
    if (k == keyword.size()) best = candidate.group;
  }
  return best;
}

// The index of the first group (in test order) with a keyword anywhere in the lower-cased
// text; kGroupCount when there is none. Equal to testing every keyword in table order.
template <Lowering kLowering>
std::size_t first_matching_group(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t best = kGroupCount;
  for (std::size_t i = 0; i + kTrigram <= n; ++i) {
    const std::uint32_t hash =
        filter_hash(folded(p[i]) | folded(p[i + 1]) << 8 | folded(p[i + 2]) << 16);
    if (((kTables.filter[hash >> 6] >> (hash & 63)) & 1u) == 0) continue;
    best = best_group_at<kLowering>(p + i, n - i, hash, best);
    if (best == 0) break;  // nothing can beat the first group
  }
  return best;
}

bool is_ascii(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080u) == 0;
}

// --- Unicode lower-casing -----------------------------------------------------------------

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale gives the full language-neutral mapping (U+0130 becomes "i" and U+0307,
// final sigma). A case map is immutable once opened and may be used by many threads at once.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !opened) {
      throw std::runtime_error(std::string("cannot open the ICU root case map: ") + u_errorName(status));
    }
    return opened;
  }();
  return map.get();
}

void append_ascii_lowered(std::string_view piece, std::string& out) {
  for (const char c : piece) {
    out.push_back(static_cast<char>(lowered<Lowering::ascii_on_the_fly>(static_cast<unsigned char>(c))));
  }
}

void append_lowered_piece(std::string_view piece, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + piece.size());  // lower-casing seldom changes the length
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = ucasemap_utf8ToLower(root_case_map(), out.data() + start,
                                             static_cast<std::int32_t>(piece.size()), piece.data(),
                                             static_cast<std::int32_t>(piece.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(start + static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(root_case_map(), out.data() + start, length, piece.data(),
                                  static_cast<std::int32_t>(piece.size()), &status);
  }
  if (U_FAILURE(status)) {
    // ICU passes ill-formed UTF-8 through, so this is not expected; lower-casing ASCII still
    // finds every keyword written with plain letters.
    out.resize(start);
    append_ascii_lowered(piece, out);
    return;
  }
  out.resize(start + static_cast<std::size_t>(length));
}

// ICU counts lengths in int32_t, so longer text is lowered in pieces cut where a code point
// begins. A cut can only change which of the two lower-case sigmas a capital sigma becomes;
// both are non-ASCII, so the keywords found are the same.
constexpr std::size_t kMaxIcuPiece = std::size_t{1} << 29;

std::string unicode_lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = std::min(text.size(), kMaxIcuPiece);
    if (length < text.size()) {
      std::size_t cut = length;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
      if (cut > 0) length = cut;
    }
    append_lowered_piece(text.substr(0, length), out);
    text.remove_prefix(length);
  }
  return out;
}

// --- Classification -----------------------------------------------------------------------

IntentClassification unknown(std::string_view reasoning) {
  return {Intent::unknown, kUnknownConfidence, std::string(reasoning)};
}

// Text that is ASCII as a whole is lower-cased on the fly while it is scanned; anything else
// is lowered by ICU first, as a whole, because the mapping depends on context.
IntentClassification classify_text(std::string_view text) {
  const std::size_t group =
      is_ascii(text) ? first_matching_group<Lowering::ascii_on_the_fly>(text)
                     : first_matching_group<Lowering::done>(unicode_lowered(text));
  if (group == kGroupCount) return unknown(kNoPatternMatched);
  const KeywordGroup& g = kGroups[group];
  return {g.intent, g.confidence, std::string(g.reasoning)};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  const auto newest_user = std::find_if(messages.rbegin(), messages.rend(), [](const ChatMessage& m) {
    return m.role == MessageRole::user;
  });
  if (newest_user == messages.rend()) return unknown(kNoUserMessage);
  const MessageContent& content = newest_user->content;
  if (content.is_text()) {
    if (content.text().empty()) return unknown(kNoUserMessage);
    return classify_text(content.text());
  }
  // A parts list with at least one part is searched even when it holds no text at all.
  if (content.parts().empty()) return unknown(kNoUserMessage);
  // Lower-casing the joined text equals joining the lower-cased parts: the line feed between
  // parts is neither cased nor case-ignorable, so no context-dependent mapping looks across it.
  return classify_text(content.text_content());
}

}  // namespace tollgard::intent
