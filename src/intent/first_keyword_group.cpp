#include "intent/first_keyword_group.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "intent/keyword_groups.hpp"
#include "intent/unicode_lower.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOLLGARD_KEYWORD_SCAN_AVX2 1
// Every CPU with AVX2 also has BMI1/2 and POPCNT; without them counting trailing zeros of 0
// needs a branch.
#define TOLLGARD_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#endif

// How the scan works. Every keyword is at least three bytes long, so each occurrence begins
// with the first three bytes (the trigram) of some keyword.
//
// 1. Where the CPU has AVX2, 32 positions at a time are screened: for each of the three
//    trigram bytes a table gives the set of buckets (8 groups of similar trigrams) that accept
//    the byte there; a position survives when some bucket accepts all three of its bytes.
// 2. Surviving positions (without AVX2, all positions) are tested against a 64 Ki-bit filter
//    of the keywords' trigrams.
// 3. Positions the filter passes are compared with the few keywords filed under their filter
//    bucket, and the lowest group found is kept.
//
// What it buys (make bench, one core, 1 MiB of prose without a keyword): 1.77 GB/s, against
// 34 MB/s for searching the text for every keyword in turn.
//
// On ordinary text a few percent of positions reach step 2 and fewer step 3. Those steps run
// over collected positions without data-dependent branches, because a mispredicted branch
// per position would cost more than the screen itself. The screens see bytes with bit 0x20
// set, which maps A-Z onto a-z, so they serve raw ASCII text (lower-cased on the fly) as well
// as text that ICU already lower-cased; the bit maps a few other bytes onto each other too,
// which only lets more positions through to the exact comparison.

namespace tollgard::intent {
namespace {

constexpr std::size_t kGroupCount = std::size(kKeywordGroups);
constexpr std::size_t kTrigram = 3;
constexpr std::size_t kMaxKeyword = 32;  // bytes compared at once in step 3

// --- The keywords the scan looks for ------------------------------------------------------

struct Keyword {
  std::string_view text;
  std::size_t group = 0;
};

constexpr std::size_t keyword_count() {
  std::size_t n = 0;
  for (const auto& g : kKeywordGroups) n += g.keywords.size();
  return n;
}

constexpr std::array<Keyword, keyword_count()> all_keywords() {
  std::array<Keyword, keyword_count()> out{};
  std::size_t i = 0;
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    for (const auto keyword : kKeywordGroups[g].keywords) out[i++] = Keyword{keyword, g};
  }
  return out;
}

// A keyword that contains a keyword of its own or an earlier group can never decide: wherever
// it occurs, the other one occurs too ("how does this work", "find where"). The scan skips it.
constexpr bool is_shadowed(std::size_t index) {
  const auto all = all_keywords();
  const Keyword& k = all[index];
  for (std::size_t other = 0; other < all.size(); ++other) {
    const Keyword& o = all[other];
    if (other == index || o.group > k.group) continue;
    if (k.text.find(o.text) == std::string_view::npos) continue;
    if (o.text.size() < k.text.size() || other < index) return true;
  }
  return false;
}

constexpr std::size_t scanned_count() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < keyword_count(); ++i) n += is_shadowed(i) ? 0 : 1;
  return n;
}

constexpr std::uint32_t folded(unsigned char b) { return b | 0x20u; }

constexpr std::array<Keyword, scanned_count()> scanned_keywords() {
  std::array<Keyword, scanned_count()> out{};
  std::size_t n = 0;
  const auto all = all_keywords();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string_view text = all[i].text;
    // The screens and comparisons below rely on these; a keyword that breaks one fails the build.
    if (text.size() < kTrigram || text.size() > kMaxKeyword)
      throw std::logic_error("keyword length");
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (folded(b) != b) throw std::logic_error("keywords hold lower-case letters, '-' and space");
      if (b >> 4 != 2 && b >> 4 != 6 && b >> 4 != 7)
        throw std::logic_error("keyword byte not screened");
    }
    if (!is_shadowed(i)) out[n++] = all[i];
  }
  return out;
}

constexpr auto kKeywords = scanned_keywords();

// --- Steps 2 and 3: the trigram filter and the keywords by filter bucket ------------------

constexpr std::size_t kFilterBuckets = 256;

// 16 bits of a trigram of folded bytes; the top 8 pick the filter bucket.
constexpr std::uint32_t filter_hash(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2) {
  return ((b0 | b1 << 8 | b2 << 16) * 0x85EBCA6Bu) >> 16;
}

constexpr std::uint32_t keyword_hash(std::string_view k) {
  return filter_hash(static_cast<unsigned char>(k[0]), static_cast<unsigned char>(k[1]),
                     static_cast<unsigned char>(k[2]));
}

constexpr std::size_t widest_filter_bucket() {
  std::array<std::size_t, kFilterBuckets> sizes{};
  for (const auto& k : kKeywords) ++sizes[keyword_hash(k.text) >> 8];
  return *std::max_element(sizes.begin(), sizes.end());
}
constexpr std::size_t kWidestBucket = widest_filter_bucket();

struct Entry {
  alignas(32) std::array<unsigned char, kMaxKeyword> bytes{};  // the keyword, zero-padded
  std::uint32_t length = 0;
  std::uint32_t mask = 0;                    // the low `length` bits
  std::uint32_t bucket = ~std::uint32_t{0};  // padding entries belong to no bucket
  std::uint32_t group = kGroupCount;
};

struct FilterTables {
  std::array<std::uint64_t, (1u << 16) / 64> filter{};
  std::array<std::uint8_t, kFilterBuckets + 1>
      begin{};  // bucket b: entries [begin[b], begin[b + 1])
  // Sorted by bucket, then padded so that reading kWidestBucket entries from any begin stays
  // inside.
  std::array<Entry, kKeywords.size() + kWidestBucket> entries{};
};

constexpr FilterTables build_filter_tables() {
  static_assert(kKeywords.size() + kWidestBucket < 256, "bucket offsets are bytes");
  FilterTables t;
  std::array<std::size_t, kFilterBuckets + 1> next{};
  for (const auto& k : kKeywords) {
    const auto h = keyword_hash(k.text);
    t.filter[h >> 6] |= std::uint64_t{1} << (h & 63);
    ++next[(h >> 8) + 1];
  }
  for (std::size_t b = 1; b <= kFilterBuckets; ++b) next[b] += next[b - 1];
  for (std::size_t b = 0; b <= kFilterBuckets; ++b) t.begin[b] = static_cast<std::uint8_t>(next[b]);
  for (const auto& k : kKeywords) {
    const auto bucket = keyword_hash(k.text) >> 8;
    Entry& e = t.entries[next[bucket]++];
    for (std::size_t i = 0; i < k.text.size(); ++i)
      e.bytes[i] = static_cast<unsigned char>(k.text[i]);
    e.length = static_cast<std::uint32_t>(k.text.size());
    e.mask = e.length == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << e.length) - 1;
    e.bucket = bucket;
    e.group = static_cast<std::uint32_t>(k.group);
  }
  return t;
}

constexpr FilterTables kFilter = build_filter_tables();

inline std::uint32_t hash_at(const unsigned char* s) {
  return filter_hash(folded(s[0]), folded(s[1]), folded(s[2]));
}

// Whether the filter lets a keyword begin at `s` (three bytes readable). Branch-free.
inline bool may_begin_keyword(const unsigned char* s) {
  const std::uint32_t hash = hash_at(s);
  return ((kFilter.filter[hash >> 6] >> (hash & 63)) & 1u) != 0;
}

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

// The lower of `best` and the group of any keyword that begins at `s`, with `available` bytes
// (at least three) from `s` to the end of the text.
template <Lowering kLowering>
std::size_t best_group_at(const unsigned char* s, std::size_t available, std::size_t best) {
  const std::uint32_t bucket = hash_at(s) >> 8;
  for (std::size_t i = kFilter.begin[bucket]; i < kFilter.begin[bucket + 1]; ++i) {
    const Entry& e = kFilter.entries[i];
    if (e.group >= best || e.length > available) continue;
    std::size_t k = 0;
    while (k < e.length && lowered<kLowering>(s[k]) == e.bytes[k]) ++k;
    if (k == e.length) best = e.group;
  }
  return best;
}

// --- Step 1: the screen -------------------------------------------------------------------
//
// Keyword bytes are space or '-' (high nibble 2) or letters (high nibbles 6 and 7). For each
// trigram position and each of those high nibbles a 16-entry table, indexed by the low nibble,
// holds the bits of the buckets that accept the byte.

constexpr std::size_t kScreenBuckets = 8;
constexpr std::array<unsigned, 3> kHighNibbles = {2, 6, 7};

struct ScreenTables {
  // [trigram position][high-nibble class][low nibble] -> bucket bits
  std::array<std::array<std::array<std::uint8_t, 16>, kHighNibbles.size()>, kTrigram> accepts{};
};

constexpr std::size_t high_nibble_class(unsigned char b) {
  for (std::size_t c = 0; c < kHighNibbles.size(); ++c) {
    if (b >> 4 == kHighNibbles[c]) return c;
  }
  throw std::logic_error("byte outside the screened classes");
}

// Buckets are filled greedily, each trigram going where it least enlarges the set of byte
// triples its bucket accepts, so that few positions of ordinary text pass by accident.
constexpr ScreenTables build_screen_tables() {
  std::array<std::array<unsigned char, kTrigram>, kKeywords.size()> trigrams{};
  std::size_t count = 0;
  for (const auto& k : kKeywords) {
    const std::array<unsigned char, kTrigram> t = {static_cast<unsigned char>(k.text[0]),
                                                   static_cast<unsigned char>(k.text[1]),
                                                   static_cast<unsigned char>(k.text[2])};
    if (std::find(trigrams.begin(), trigrams.begin() + count, t) == trigrams.begin() + count)
      trigrams[count++] = t;
  }
  using ByteSet = std::array<std::uint64_t, 2>;  // bytes 0..127
  std::array<std::array<ByteSet, kTrigram>, kScreenBuckets> accepted{};
  std::array<std::size_t, kScreenBuckets> sizes{};
  auto volume = [&accepted](std::size_t bucket, const std::array<unsigned char, kTrigram>* extra) {
    std::uint64_t v = 1;
    for (std::size_t j = 0; j < kTrigram; ++j) {
      ByteSet set = accepted[bucket][j];
      if (extra) set[(*extra)[j] >> 6] |= std::uint64_t{1} << ((*extra)[j] & 63);
      v *= static_cast<std::uint64_t>(std::popcount(set[0]) + std::popcount(set[1]));
    }
    return v;
  };
  ScreenTables t;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t best = 0;
    std::uint64_t best_growth = ~std::uint64_t{0};
    for (std::size_t b = 0; b < kScreenBuckets; ++b) {
      const std::uint64_t growth = volume(b, &trigrams[i]) - volume(b, nullptr);
      if (growth < best_growth || (growth == best_growth && sizes[b] < sizes[best])) {
        best = b;
        best_growth = growth;
      }
    }
    ++sizes[best];
    for (std::size_t j = 0; j < kTrigram; ++j) {
      const unsigned char b = trigrams[i][j];
      accepted[best][j][b >> 6] |= std::uint64_t{1} << (b & 63);
      t.accepts[j][high_nibble_class(b)][b & 0x0F] |= static_cast<std::uint8_t>(1u << best);
    }
  }
  return t;
}

#ifdef TOLLGARD_KEYWORD_SCAN_AVX2

constexpr ScreenTables kScreen = build_screen_tables();
constexpr std::size_t kBlock = 32;

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return has;
}

TOLLGARD_AVX2_TARGET inline __m256i table_of(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

struct Accepts {
  __m256i at[kTrigram];
};

// For 32 bytes, per trigram position j, the bits of the buckets that accept each byte there.
TOLLGARD_AVX2_TARGET inline void accepting_buckets(const unsigned char* bytes, Accepts& out) {
  const __m256i f = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)),
                                    _mm256_set1_epi8(0x20));
  const __m256i low = _mm256_and_si256(f, _mm256_set1_epi8(0x0F));
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(f, 4), _mm256_set1_epi8(0x0F));
  __m256i index[kHighNibbles.size()];
  for (std::size_t c = 0; c < kHighNibbles.size(); ++c) {
    // A shuffle index with its top bit set yields 0: bytes of another high nibble get nothing.
    const __m256i other = _mm256_andnot_si256(
        _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(kHighNibbles[c]))),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    index[c] = _mm256_or_si256(low, other);
  }
  for (std::size_t j = 0; j < kTrigram; ++j) {
    __m256i accepts = _mm256_setzero_si256();
    for (std::size_t c = 0; c < kHighNibbles.size(); ++c) {
      accepts =
          _mm256_or_si256(accepts, _mm256_shuffle_epi8(table_of(kScreen.accepts[j][c]), index[c]));
    }
    out.at[j] = accepts;
  }
}

// The 32 bytes that start `kShift` bytes into `current` and continue into `next`.
template <int kShift>
TOLLGARD_AVX2_TARGET inline __m256i shifted(__m256i current, __m256i next) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(current, next, 0x21), current, kShift);
}

// Step 3 where 32 bytes from `s` are readable: every entry of the position's filter bucket is
// compared at once, a fixed number of them, without branches.
template <Lowering kLowering>
TOLLGARD_AVX2_TARGET inline std::size_t best_group_at_wide(const unsigned char* s,
                                                           std::size_t best) {
  __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  if constexpr (kLowering == Lowering::ascii_on_the_fly) {
    // The whole text is ASCII, so every byte is non-negative as a signed byte.
    const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(text, _mm256_set1_epi8('A' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), text));
    text = _mm256_add_epi8(text, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
  }
  const std::uint32_t bucket = hash_at(s) >> 8;
  const Entry* entries = kFilter.entries.data() + kFilter.begin[bucket];
  for (std::size_t k = 0; k < kWidestBucket; ++k) {
    const Entry& e = entries[k];
    const auto equal = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        text, _mm256_load_si256(reinterpret_cast<const __m256i*>(e.bytes.data())))));
    // Arithmetic instead of conditions keeps compilers from branching on the outcome: `miss` is
    // 0 exactly when the entry matches, and a miss offers a group no better than kGroupCount.
    const std::uint64_t miss = ((equal & e.mask) ^ e.mask) | (e.bucket ^ bucket);
    const std::uint64_t found = (miss - 1) >> 63;
    best = std::min<std::size_t>(best, e.group + (1 - found) * kGroupCount);
  }
  return best;
}

// Positions that passed the screen are collected per stretch of text and handled in tight
// loops. They are 32-bit offsets from the start of the stretch.
constexpr std::size_t kStretchBlocks = 32;
using Positions = std::array<std::uint32_t, kStretchBlocks * kBlock + 8>;

// For each byte value, the indices of its set bits, padded to eight.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kBitIndices = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    std::size_t n = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit) {
      if ((byte >> bit) & 1) t[byte][n++] = bit;
    }
  }
  return t;
}();

// Appends `base + k` for the set bits k of `mask`; returns how many. Each byte of the mask
// writes eight entries and advances by its bit count, so no branch depends on the mask.
TOLLGARD_AVX2_TARGET inline std::size_t append_positions(std::uint32_t mask, std::uint32_t base,
                                                         std::uint32_t* out) {
  std::size_t count = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    const std::uint32_t byte = (mask >> (8 * b)) & 0xFFu;
    const __m128i bits =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kBitIndices[byte].data()));
    const __m256i positions = _mm256_add_epi32(_mm256_cvtepu8_epi32(bits),
                                               _mm256_set1_epi32(static_cast<int>(base + 8 * b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), positions);
    count += static_cast<std::size_t>(std::popcount(byte));
  }
  return count;
}

// Steps 2 and 3 for the collected positions of a stretch starting at `p`.
template <Lowering kLowering>
TOLLGARD_AVX2_TARGET std::size_t best_group_among(const unsigned char* p, std::uint32_t* positions,
                                                  std::size_t count, std::size_t best) {
  std::size_t passed = 0;
  for (std::size_t k = 0; k < count; ++k) {
    positions[passed] = positions[k];
    passed += may_begin_keyword(p + positions[k]) ? 1 : 0;
  }
  for (std::size_t k = 0; k < passed; ++k)
    best = best_group_at_wide<kLowering>(p + positions[k], best);
  return best;
}

// Screens whole blocks; returns where the scalar scan continues, with `best` lowered by what
// was found. A block is screened only while the next one is readable too, so every position
// it passes on has 32 readable bytes. Stops early once the first group is found.
template <Lowering kLowering>
TOLLGARD_AVX2_TARGET std::size_t screen_blocks(const unsigned char* p, std::size_t n,
                                               std::size_t& best) {
  if (n < 2 * kBlock) return 0;
  Positions positions;
  Accepts current;
  Accepts next;
  accepting_buckets(p, current);
  std::size_t i = 0;
  while (i + 2 * kBlock <= n) {
    const std::size_t stretch = i;
    std::size_t count = 0;
    for (std::size_t block = 0; block < kStretchBlocks && i + 2 * kBlock <= n;
         ++block, i += kBlock) {
      accepting_buckets(p + i + kBlock, next);
      const __m256i all =
          _mm256_and_si256(_mm256_and_si256(current.at[0], shifted<1>(current.at[1], next.at[1])),
                           shifted<2>(current.at[2], next.at[2]));
      const auto survivors = ~static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(all, _mm256_setzero_si256())));
      count += append_positions(survivors, static_cast<std::uint32_t>(i - stretch),
                                positions.data() + count);
      current = next;
    }
    best = best_group_among<kLowering>(p + stretch, positions.data(), count, best);
    if (best == 0) return n;  // nothing can beat the first group
  }
  return i;
}

#endif  // TOLLGARD_KEYWORD_SCAN_AVX2

template <Lowering kLowering>
std::size_t first_group_in(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t best = kGroupCount;
  std::size_t i = 0;
#ifdef TOLLGARD_KEYWORD_SCAN_AVX2
  if (cpu_has_avx2()) i = screen_blocks<kLowering>(p, n, best);
#endif
  for (; i + kTrigram <= n && best != 0; ++i) {
    if (may_begin_keyword(p + i)) best = best_group_at<kLowering>(p + i, n - i, best);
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

}  // namespace

std::optional<std::size_t> first_keyword_group(std::string_view text) {
  // ASCII text (decided on the whole text) is lower-cased on the fly while it is scanned; any
  // other text is lowered by ICU first, as a whole, because the mapping depends on context.
  const std::size_t group = is_ascii(text) ? first_group_in<Lowering::ascii_on_the_fly>(text)
                                           : first_group_in<Lowering::done>(unicode_lower(text));
  if (group == kGroupCount) return std::nullopt;
  return group;
}

}  // namespace tollgard::intent
