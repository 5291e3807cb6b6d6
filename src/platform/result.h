// Result<T, E>: a value or an error, the way every fallible operation in the
// launcher reports its outcome. Nothing throws across a module boundary.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace launcher {

// Carries an error on its way into a Result. Being a type of its own, it keeps failure apart from
// success even when both types match: in Result<int, int>, a plain 5 is a value and err(5) an
// error.
template <class E>
struct Err {
  E error;
};
// Decaying the type makes the Err own its error: err(handle.error()) on an int lvalue gives an
// Err<int> holding a copy, not a reference.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // The is_same_v test keeps this forwarding constructor from hijacking copies and moves of Result
  // itself. Building by index, not by type, stays unambiguous when T and E are the same.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT implicit
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT implicit

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Test has_value() first: std::get throws std::bad_variant_access when the Result holds an
  // error, and error() does the same on a success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

struct Ok {};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // A default-constructed variant holds its first alternative, monostate, so this is success.
  Result() = default;
  Result(Ok) {}  // NOLINT implicit
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT implicit

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace launcher
