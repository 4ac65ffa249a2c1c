#pragma once
// A value or an error, for operations whose failures are expected (bad input, a refused
// connection). Kept small because g++ 12 / clang 14 have no std::expected.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tollgard {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  // An error converts directly when it cannot be mistaken for a value.
  template <class G>
  requires(std::is_convertible_v<G, E> && !std::is_convertible_v<G, T> &&
           !std::is_same_v<std::decay_t<G>, Result>) Result(G&& e)
      : v_(std::in_place_index<1>, std::forward<G>(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

}  // namespace tollgard
