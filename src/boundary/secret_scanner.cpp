#include "boundary/secret_scanner.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "boundary/builtin_database.hpp"
#include "boundary/rule_expressions.hpp"
#include "boundary/secret_value.hpp"

namespace tollgard::boundary {

namespace {

// The build's database of the built-in rules, or null when this machine cannot run it: a
// processor without a feature it was compiled for, or another Hyperscan version.
hs_database_t* load_builtin_database() {
  const BuiltinDatabase built = builtin_database();
  hs_platform_info_t host{};
  if (hs_populate_platform(&host) != HS_SUCCESS) return nullptr;
  if ((built.cpu_features & ~host.cpu_features) != 0) return nullptr;
  hs_database_t* database = nullptr;
  if (hs_deserialize_database(built.serialized.data(), built.serialized.size(), &database) !=
      HS_SUCCESS) {
    return nullptr;
  }
  return database;
}

// One database for every expression: the built-in rules, then `customs` custom rules, then the
// allow patterns. A failure names the entry whose expression Hyperscan refused.
Result<hs_database_t*, ScannerError> compile_database(const std::vector<std::string>& expressions,
                                                      std::size_t customs) {
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (compile_expressions(expressions, &database, &error) == HS_SUCCESS) return database;
  ScannerError failure{ScannerError::Entry::builtin_rule, 0,
                       error != nullptr ? error->message : "compilation failed"};
  const std::size_t builtins = builtin_rules().size();
  if (error != nullptr && error->expression >= 0) {
    const auto at = static_cast<std::size_t>(error->expression);
    if (at < builtins) {
      failure.index = at;
    } else if (at < builtins + customs) {
      failure.entry = ScannerError::Entry::custom_rule;
      failure.index = at - builtins;
    } else {
      failure.entry = ScannerError::Entry::allow_pattern;
      failure.index = at - builtins - customs;
    }
  }
  hs_free_compile_error(error);
  return failure;
}

bool is_rule_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// One match as Hyperscan reports it: an expression (a rule, or an allow pattern after the
// rules) and the leftmost start of its match ending at `end`.
struct RawMatch {
  std::uint32_t expression;
  std::size_t start;
  std::size_t end;
};

// Hyperscan's scratch space may serve one scan at a time. Each thread keeps its own, grown
// by hs_alloc_scratch to fit every database it met: a scan never suspends, so a worker
// thread never uses its scratch twice at once, and no request pays for an allocation. The
// match lists are kept with it for the same reason.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  // The databases `scratch` was sized for. hs_alloc_scratch takes about 100 us even when the
  // scratch fits already, so it runs once per database and thread, not once per scan.
  std::vector<std::weak_ptr<hs_database>> fitted;
  std::vector<RawMatch> matches;
  // Per expression: 1 + the index in `matches` of its latest match, 0 for none. All zero
  // between scans.
  std::vector<std::size_t> latest;
  // Per expression, for the scan under way: whether overlapping matches may become one
  // entry (see on_match).
  const std::vector<bool>* joins_overlaps = nullptr;
  bool out_of_memory = false;

  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

// Hyperscan reports every end offset of every match, in order of the end. Ends that share
// the start of the expression's latest match extend it, so a value of a million characters
// is one entry, not a million. A token rule's matches that overlap its latest one join it
// too: they would end as one finding over their union anyway, and a text of overlapping
// key ids (`AKIAAKIAAKIA...`) stays one entry instead of one per four bytes.
int on_match(unsigned int expression, unsigned long long from, unsigned long long to,
             unsigned int /*flags*/, void* context) {
  auto& state = *static_cast<ThreadScratch*>(context);
  std::size_t& latest = state.latest[expression];
  if (latest != 0) {
    RawMatch& last = state.matches[latest - 1];
    if (last.start == from || ((*state.joins_overlaps)[expression] && from < last.end)) {
      last.start = std::min<std::size_t>(last.start, from);
      last.end = std::max<std::size_t>(last.end, to);
      return 0;
    }
  }
  try {
    state.matches.push_back(RawMatch{expression, from, to});
  } catch (const std::bad_alloc&) {
    state.out_of_memory = true;
    return 1;  // stops the scan
  }
  latest = state.matches.size();
  return 0;
}

struct Candidate {
  std::uint32_t rule;
  std::size_t start;  // the secret
  std::size_t end;
  // The bytes the rule's match and check depend on: the whole match (a key, its separator,
  // the value; the scheme and user of a URL). Where another secret lies among them,
  // redacting that secret changes what the rule would see, so the candidate's own verdict
  // no longer stands.
  std::size_t read_start;
  std::size_t read_end;
  bool passes;  // the rule's own check; false for a value that is not a real secret
  // While set, the secret lies inside [allow_start, allow_end), a match of an allow pattern.
  bool allowed = false;
  std::size_t allow_start = 0;
  std::size_t allow_end = 0;
  bool accepted = false;  // a finding: passes and not allowed, or reads an accepted secret
};

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The union of the accepted secrets, as ordered disjoint spans.
Spans accepted_spans(const std::vector<Candidate>& candidates) {
  Spans spans;
  for (const Candidate& c : candidates) {
    if (c.accepted) spans.emplace_back(c.start, c.end);
  }
  std::sort(spans.begin(), spans.end());
  Spans merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

bool overlaps(const Spans& spans, std::size_t start, std::size_t end) {
  // The first span ending after `start` is the only one that can reach into [start, end).
  const auto at = std::upper_bound(spans.begin(), spans.end(), start,
                                   [](std::size_t x, const auto& span) { return x < span.second; });
  return at != spans.end() && at->first < end;
}

// Marks the candidates that lie inside one match of an allow pattern. Hyperscan reports
// each end with its leftmost start, so a candidate inside any match lies inside the
// reported match that starts at or before it and ends last.
void mark_allowed(std::vector<Candidate>& candidates, std::vector<RawMatch> allow_matches) {
  if (allow_matches.empty()) return;
  std::sort(allow_matches.begin(), allow_matches.end(),
            [](const RawMatch& a, const RawMatch& b) { return a.start < b.start; });
  // reach[i]: the match ending last among allow_matches[0..i].
  std::vector<std::size_t> reach(allow_matches.size());
  for (std::size_t i = 0; i < allow_matches.size(); ++i) {
    reach[i] = i > 0 && allow_matches[reach[i - 1]].end >= allow_matches[i].end ? reach[i - 1] : i;
  }
  for (Candidate& c : candidates) {
    const auto after =
        std::upper_bound(allow_matches.begin(), allow_matches.end(), c.start,
                         [](std::size_t at, const RawMatch& m) { return at < m.start; });
    if (after == allow_matches.begin()) continue;
    const RawMatch& holder =
        allow_matches[reach[static_cast<std::size_t>(after - allow_matches.begin()) - 1]];
    if (holder.end < c.end) continue;
    c.allowed = true;
    c.allow_start = holder.start;
    c.allow_end = holder.end;
  }
}

// Settles which candidates are findings. A candidate that passes its check and is not
// allowed is one. So is any candidate whose verdict rests on bytes of an accepted secret,
// which redaction replaces: a value that failed its check but holds a token or has its key
// inside another secret, a secret allowed by a match that reaches into another secret. Each
// round accepts at least one more candidate; there are few that are not accepted at once.
void settle(std::vector<Candidate>& candidates) {
  for (Candidate& c : candidates) c.accepted = c.passes && !c.allowed;
  bool changed = std::any_of(candidates.begin(), candidates.end(),
                             [](const Candidate& c) { return !c.accepted; });
  while (changed) {
    changed = false;
    const Spans taken = accepted_spans(candidates);
    for (Candidate& c : candidates) {
      if (c.accepted) continue;
      if (c.allowed && overlaps(taken, c.allow_start, c.allow_end)) c.allowed = false;
      if ((c.passes && !c.allowed) || overlaps(taken, c.read_start, c.read_end)) {
        c.accepted = true;
        changed = true;
      }
    }
  }
}

}  // namespace

std::string ScannerError::display() const {
  const char* list = "custom_rules";
  switch (entry) {
    case Entry::custom_rule:
      list = "custom_rules";
      break;
    case Entry::allow_pattern:
      list = "allow_patterns";
      break;
    case Entry::builtin_rule:
      list = "built-in rule";
      break;
    case Entry::platform:
      return message;
  }
  return std::string(list) + "[" + std::to_string(index) + "]: " + message;
}

namespace {

// Sizes the thread's scratch for `database` unless it was already.
void fit_scratch(ThreadScratch& state, const std::shared_ptr<hs_database>& database) {
  const auto same = [&](const std::weak_ptr<hs_database>& fitted) {
    return !fitted.owner_before(database) && !database.owner_before(fitted);
  };
  if (std::any_of(state.fitted.begin(), state.fitted.end(), same)) return;
  if (hs_alloc_scratch(database.get(), &state.scratch) != HS_SUCCESS) throw std::bad_alloc();
  std::erase_if(state.fitted, [](const auto& fitted) { return fitted.expired(); });
  state.fitted.emplace_back(database);
}

}  // namespace

SecretScanner::SecretScanner(SecretScanner&&) noexcept = default;
SecretScanner& SecretScanner::operator=(SecretScanner&&) noexcept = default;
SecretScanner::~SecretScanner() = default;

Result<SecretScanner, ScannerError> SecretScanner::compile(const ScannerSettings& settings) {
  if (hs_valid_platform() != HS_SUCCESS) {
    return ScannerError{ScannerError::Entry::platform, 0,
                        "the processor lacks SSSE3, which the secret scanner needs"};
  }
  SecretScanner scanner;
  // The built-in expressions as the build's database holds them, in the same order.
  std::vector<std::string> expressions = builtin_expressions();
  for (const SecretRule& rule : builtin_rules()) {
    scanner.rules_.push_back(Rule{std::string(rule.id), rule.kind, rule.value});
  }
  for (std::size_t i = 0; i < settings.custom_rules.size(); ++i) {
    const CustomRule& custom = settings.custom_rules[i];
    if (!is_rule_id(custom.id)) {
      return ScannerError{
          ScannerError::Entry::custom_rule, i,
          "the id \"" + custom.id + "\" is not letters, digits, '-', '_' and '.' only"};
    }
    const bool taken = std::any_of(scanner.rules_.begin(), scanner.rules_.end(),
                                   [&](const Rule& rule) { return rule.id == custom.id; });
    if (taken) {
      return ScannerError{ScannerError::Entry::custom_rule, i,
                          "the id \"" + custom.id + "\" is already a rule's"};
    }
    scanner.rules_.push_back(Rule{custom.id, RuleKind::token, AssignedValue::chosen});
    expressions.push_back(custom.pattern);
  }
  for (const std::string& pattern : settings.allow_patterns) expressions.push_back(pattern);

  hs_database_t* database = nullptr;
  if (settings.custom_rules.empty() && settings.allow_patterns.empty()) {
    database = load_builtin_database();
    scanner.precompiled_ = database != nullptr;
  }
  if (database == nullptr) {
    auto compiled = compile_database(expressions, settings.custom_rules.size());
    if (!compiled) return std::move(compiled).error();
    database = *compiled;
  }
  scanner.database_.reset(database, hs_free_database);
  for (const Rule& rule : scanner.rules_)
    scanner.joins_overlaps_.push_back(rule.kind == RuleKind::token);
  scanner.joins_overlaps_.resize(expressions.size(), false);
  scanner.allow_pattern_count_ = settings.allow_patterns.size();
  scanner.allow_ = settings.allow;
  std::sort(scanner.allow_.begin(), scanner.allow_.end());
  return scanner;
}

std::vector<Finding> SecretScanner::scan(std::string_view text) const {
  if (text.size() > UINT_MAX) throw std::length_error("text too long for the secret scanner");
  ThreadScratch& state = thread_scratch();
  fit_scratch(state, database_);
  const std::size_t expressions = rules_.size() + allow_pattern_count_;
  if (state.latest.size() < expressions) state.latest.resize(expressions, 0);
  state.matches.clear();
  state.joins_overlaps = &joins_overlaps_;
  state.out_of_memory = false;
  const hs_error_t status =
      hs_scan(database_.get(), text.data(), static_cast<unsigned int>(text.size()), 0,
              state.scratch, on_match, &state);
  for (const RawMatch& m : state.matches) state.latest[m.expression] = 0;
  if (state.out_of_memory) throw std::bad_alloc();
  // A scan that did not run must never read as a text without secrets.
  if (status != HS_SUCCESS) {
    throw std::runtime_error("secret scan failed: " + std::to_string(status));
  }

  if (state.matches.empty()) return {};
  std::vector<RawMatch> allow_matches;
  std::vector<Candidate> candidates;
  candidates.reserve(state.matches.size());
  for (const RawMatch& m : state.matches) {
    if (m.expression >= rules_.size()) {
      allow_matches.push_back(m);
      continue;
    }
    const std::string_view match = text.substr(m.start, m.end - m.start);
    Candidate c{m.expression, m.start, m.end, m.start, m.end, true};
    switch (rules_[m.expression].kind) {
      case RuleKind::token:
        break;
      case RuleKind::keyed_token:
        c.start += assigned_value_offset(match);
        break;
      case RuleKind::assignment:
        c.start += assigned_value_offset(match);
        c.passes =
            is_secret_value(text.substr(c.start, c.end - c.start), rules_[m.expression].value);
        break;
      case RuleKind::url_password: {
        const auto credentials = locate_url_credentials(match);
        if (!credentials) continue;
        c.start = m.start + credentials->password_start;
        c.end = m.start + credentials->password_end;
        const std::string_view user = match.substr(
            credentials->user_start, credentials->password_start - 1 - credentials->user_start);
        c.passes = is_secret_password(text.substr(c.start, c.end - c.start), user);
        break;
      }
    }
    if (c.start >= c.end) continue;
    candidates.push_back(c);
  }

  // Allowed values are no findings at all: they neither count nor join a neighbour.
  if (!allow_.empty()) {
    std::erase_if(candidates, [&](const Candidate& c) {
      return std::binary_search(allow_.begin(), allow_.end(), text.substr(c.start, c.end - c.start),
                                [](std::string_view a, std::string_view b) { return a < b; });
    });
  }
  mark_allowed(candidates, std::move(allow_matches));
  settle(candidates);
  std::erase_if(candidates, [](const Candidate& c) { return !c.accepted; });

  // Overlapping secrets form one finding over their union, named after the first candidate
  // in this order that passed its own check (else the first): earliest start, longest,
  // earlier rule. Candidates mostly come in this order already.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.rule < b.rule;
  };
  if (!std::is_sorted(candidates.begin(), candidates.end(), before)) {
    std::sort(candidates.begin(), candidates.end(), before);
  }
  std::vector<Finding> findings;
  std::size_t i = 0;
  while (i < candidates.size()) {
    Finding merged{candidates[i].rule, candidates[i].start, candidates[i].end};
    bool named = candidates[i].passes;
    for (; i < candidates.size() && candidates[i].start < merged.end; ++i) {
      merged.end = std::max(merged.end, candidates[i].end);
      if (candidates[i].passes && !named) {
        named = true;
        merged.rule = candidates[i].rule;
      }
    }
    findings.push_back(merged);
  }
  return findings;
}

}  // namespace tollgard::boundary
