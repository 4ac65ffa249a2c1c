/*
 * Adds usage amounts field by field with add_pico and files them in ordered maps. Lookups use a
 * non-owning key.
 */
#include "server/spend/totals.hpp"

namespace tollgard::server::spend {

void Amounts::add(const Amounts& other) {
  requests = add_pico(requests, other.requests);
  input_tokens = add_pico(input_tokens, other.input_tokens);
  output_tokens = add_pico(output_tokens, other.output_tokens);
  cost = add_pico(cost, other.cost);
  saved = add_pico(saved, other.saved);
}

TotalsKey TotalsKeyView::owned() const {
  TotalsKey key;
  if (profile) key.profile = std::string(*profile);
  key.model = std::string(model);
  key.traffic = traffic;
  return key;
}

void add_to(TotalsMap& totals, const TotalsKeyView& key, const Amounts& amounts) {
  // TotalsOrder is transparent, so find compares the view directly; the key's text is copied only
  // when a new entry is needed.
  auto it = totals.find(key);
  if (it == totals.end()) it = totals.emplace(key.owned(), Amounts{}).first;
  it->second.add(amounts);
}

}  // namespace tollgard::server::spend
