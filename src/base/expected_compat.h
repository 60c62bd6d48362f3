/*
 * Holds either a value or an error in one object. expected<T, E> keeps a variant with the value at
 * index 0 and the error at index 1; expected<void, E> needs only an optional error. Functions
 * return a plain value or an unexpected, and the type returned selects the constructor and so the
 * state. value() checks the state and aborts on an error, while *, -> and error() do not check, so
 * callers test the object first, as the ZORI_TRY macros do.
 */
#pragma once

// zori::expected and zori::unexpected for compilers whose standard library
// keeps <expected> hidden: libstdc++ 12 offers it only to compilers that
// report full C++20 concepts, which clang 14 (the compiler of the fuzzing
// build) does not. It covers what this code base uses of std::expected,
// with the same spelling, so no other source needs to know; expected.h
// picks it or the real one. g++ never sees it.

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zori {

template <class E>
class unexpected {
 public:
  // Excluding unexpected itself leaves copies and moves to the implicit constructors; otherwise
  // this template would be a candidate for copying a non-const object.
  template <class Err = E>
  requires(!std::is_same_v<std::remove_cvref_t<Err>, unexpected> &&
           std::is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : error_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Lets unexpected(error) be written without naming E. The by-value parameter makes E a plain type,
// without reference or const.
template <class E>
unexpected(E) -> unexpected<E>;

namespace expected_compat {
// False for any type but the specialisation below; expected's value constructor uses it to turn
// away unexpected<G> whatever G is.
template <class T>
inline constexpr bool kIsUnexpected = false;
template <class E>
inline constexpr bool kIsUnexpected<unexpected<E>> = true;

// Where the real one throws bad_expected_access; nothing here throws.
[[noreturn]] inline void BadAccess() { std::abort(); }
}  // namespace expected_compat

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // The alternative is chosen by index, not by type, so T and E may be the same type.
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}

  // Lets a function write "return current;" for an expected<std::string, Error>. The exclusions
  // keep copies, in_place_t and unexpected away from it, so that an error is not stored as a value
  // when T could be built from anything. It is implicit only where U converts to T implicitly.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !expected_compat::kIsUnexpected<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>)
      expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : v_(std::in_place_index<1>, u.error()) {}

  // Moves the error out of a temporary, so passing a failure up through several callers need not
  // copy its message.
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // The comma operator runs Checked before get_if is dereferenced; its void result is dropped.
  constexpr T& value() & { return Checked(), *std::get_if<0>(&v_); }
  constexpr const T& value() const& { return Checked(), *std::get_if<0>(&v_); }
  constexpr T&& value() && { return Checked(), std::move(*std::get_if<0>(&v_)); }

  // Requires a held value: on an error get_if returns null, and dereferencing that is undefined.
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  // The mirror case: requires an error, since get_if<1> is null while a value is held.
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    // The first * gives this object and the second its value. The fallback argument is evaluated
    // by the caller even when it goes unused.
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    // *this is an lvalue even in an && member, so the value needs an explicit move to avoid a
    // copy.
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  constexpr void Checked() const {
    if (!has_value()) expected_compat::BadAccess();
  }

  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is the absence of an error here.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // An empty e_ means success, which is what "return {};" produces.
  constexpr expected() noexcept = default;

  // Any unexpected makes this a failure, even if its error is a default one with an empty message:
  // the state is the optional's, not the error's.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : e_(u.error()) {}

  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) expected(unexpected<G>&& u)
      : e_(std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (!has_value()) expected_compat::BadAccess();
  }
  // Does nothing, and does not check the state either; it lets generic code dereference either
  // form of expected.
  constexpr void operator*() const noexcept {}

  // Valid only after a failure: on success the optional is empty and dereferencing it is
  // undefined.
  constexpr E& error() & noexcept { return *e_; }
  constexpr const E& error() const& noexcept { return *e_; }
  constexpr E&& error() && noexcept { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace zori
