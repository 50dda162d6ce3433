// Stand-ins for two library facilities that libstdc++ 12 offers only to
// compilers newer than clang 14: std::expected (needs conditionally trivial
// special members) and std::source_location (needs a newer builtin).
// Force-included only into the clang fuzz build; g++ uses the real headers.
#pragma once

// clang 14 folds `if consteval` to true wherever it folds the condition of
// an `if` that calls the function holding it, so libstdc++'s
// std::__is_constant_evaluated() took its compile-time branch at run time:
// every string and vector copy, move, fill and comparison went element by
// element instead of through memcpy and its kin. Without the feature macro
// libstdc++ asks __builtin_is_constant_evaluated(), which clang 14 answers
// right. Nothing of ours uses `if consteval`.
#undef __cpp_if_consteval

#include <version>

#if !defined(__cpp_lib_source_location)
#include <cstdint>
namespace std {
// Supplies caller-location capture and a value-or-error type to standard libraries that lack them,
// each in its own guarded block, so a real library version wins when present. The location half is
// plain data filled in by a static factory. In the other half, unexpected wraps an error on its
// way into expected, which keeps either a value or an error in one union with a flag telling which
// is live. Callers test the flag and then read, call value() and let bad_expected_access report
// the error, or chain steps that pass the unused side through untouched.
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           std::uint_least32_t line = __builtin_LINE(),
                                           std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location s;
    s.file_ = file;
    s.function_ = function;
    s.line_ = line;
    s.column_ = column;
    return s;
  }
  constexpr source_location() noexcept = default;
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
}  // namespace std
// Lets code that tests the standard feature macro take std::source_location as available.
#define __cpp_lib_source_location 201907L
#endif

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The constraints keep this forwarding constructor from competing with copy and move: a
  // non-const unexpected lvalue would otherwise match Err&& better than const unexpected&. The
  // in_place_t exclusion leaves that tag to the constructor below.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : val_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : val_(std::forward<Args>(args)...) {}
  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;
  constexpr const E& error() const& noexcept { return val_; }
  constexpr E& error() & noexcept { return val_; }
  constexpr E&& error() && noexcept { return std::move(val_); }
  constexpr const E&& error() const&& noexcept { return std::move(val_); }
  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E val_;
};
// Deduces E from a by-value parameter, so arrays decay: unexpected("gone") is an unexpected<const
// char*>, not a wrapper around a char array.
template <class E>
unexpected(E) -> unexpected<E>;

// Declared ahead so the void specialization can be complete before the general template derives
// from it.
template <class E>
class bad_expected_access;
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};
// Deriving from the void form lets a handler catch bad_expected_access<void> without knowing E,
// while one that names E can also read the error.
template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : val_(std::move(e)) {}
  const E& error() const& noexcept { return val_; }
  E& error() & noexcept { return val_; }

 private:
  E val_;
};

struct unexpect_t {
  // The explicit default constructor stops a bare {} from turning into this tag during overload
  // resolution.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected;

namespace expected_detail {
// Tells expected's converting constructor, value assignment and value comparison that an argument
// is itself an expected, so they step aside for the overloads meant for it.
template <class T>
struct is_expected : false_type {};
template <class T, class E>
struct is_expected<expected<T, E>> : true_type {};
}  // namespace expected_detail

// Invariant: has_ is true while val_ is the live union member and false while err_ is.
// Constructors start exactly one member with placement new, and assignments end the old one before
// starting the next. The unchecked accessors rely on the caller having tested has_value(), since
// reading the member that is not live is undefined behaviour.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, error_type>;

  constexpr expected()
    requires is_default_constructible_v<T>
      : has_(true) {
    ::new (std::addressof(val_)) T();
  }
  constexpr expected(const expected& o) : has_(o.has_) {
    if (has_)
      ::new (std::addressof(val_)) T(o.val_);
    else
      ::new (std::addressof(err_)) E(o.err_);
  }
  // The source keeps its flag, so a moved-from expected still holds a moved-from T or E that its
  // own destructor must end. Moving out of a success does not turn it into an error.
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T> &&
                                            is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_)
      ::new (std::addressof(val_)) T(std::move(o.val_));
    else
      ::new (std::addressof(err_)) E(std::move(o.err_));
  }
  template <class U, class G>
    requires(is_constructible_v<T, const U&> && is_constructible_v<E, const G&>)
  constexpr expected(const expected<U, G>& o) : has_(o.has_value()) {
    if (has_)
      ::new (std::addressof(val_)) T(*o);
    else
      ::new (std::addressof(err_)) E(o.error());
  }
  // The same-type case is excluded here and left to the move constructor above. Only the side that
  // o reports as live is read and converted.
  template <class U, class G>
    requires(is_constructible_v<T, U> && is_constructible_v<E, G> && !is_same_v<expected<U, G>, expected>)
  constexpr expected(expected<U, G>&& o) : has_(o.has_value()) {
    if (has_)
      ::new (std::addressof(val_)) T(std::move(*o));
    else
      ::new (std::addressof(err_)) E(std::move(o.error()));
  }
  // Lets a function returning expected<T, E> simply return a value. The exclusions send tags,
  // wrapped errors and other expected types to their own constructors. Construction is implicit
  // only where U converts implicitly to T: a string literal can initialize expected<std::string,
  // int> with =, but an int* needs direct initialization to become expected<std::unique_ptr<int>,
  // int>.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !expected_detail::is_expected<remove_cvref_t<U>>::value &&
             !is_same_v<remove_cvref_t<U>, unexpected<E>> && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& v) : has_(true) {
    ::new (std::addressof(val_)) T(std::forward<U>(v));
  }
  template <class G>
    requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u) : has_(false) {
    ::new (std::addressof(err_)) E(u.error());
  }
  template <class G>
    requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : has_(false) {
    ::new (std::addressof(err_)) E(std::move(u.error()));
  }
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_(true) {
    ::new (std::addressof(val_)) T(std::forward<Args>(args)...);
  }
  // The tag settles which side is built even when T and E are the same type: expected<int,
  // int>(unexpect, 5) is an error holding 5, whereas expected<int, int>(5) is a value. The
  // chaining methods below use it to forward errors.
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    ::new (std::addressof(err_)) E(std::forward<Args>(args)...);
  }
  // Being user-provided, this makes the type non-trivially destructible even for expected<int,
  // int>, so code must not depend on it being trivially copyable.
  constexpr ~expected() { destroy(); }

  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      // The copy is made before anything is destroyed, so a copy constructor that throws leaves
      // the target as it was.
      expected tmp(o);
      destroy();
      construct_from(std::move(tmp));
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<T> &&
                                                        is_nothrow_move_constructible_v<E>) {
    // Without this test, self-assignment would destroy the contents and then move from the
    // destroyed object.
    if (this != &o) {
      destroy();
      construct_from(std::move(o));
    }
    return *this;
  }
  template <class U = T>
    requires(!is_same_v<expected, remove_cvref_t<U>> &&
             !expected_detail::is_expected<remove_cvref_t<U>>::value &&
             !is_same_v<remove_cvref_t<U>, unexpected<E>> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    // Converting into a local first means a throwing conversion leaves the old contents alone, and
    // v may refer to the value held here, which destroy() is about to end.
    T tmp(std::forward<U>(v));
    destroy();
    ::new (std::addressof(val_)) T(std::move(tmp));
    has_ = true;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // Same order as value assignment: build the new error, end the old member, then flip the flag.
    // destroy() reads has_ to pick the destructor, so the flag must not change before it runs.
    E tmp(u.error());
    destroy();
    ::new (std::addressof(err_)) E(std::move(tmp));
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    E tmp(std::move(u.error()));
    destroy();
    ::new (std::addressof(err_)) E(std::move(tmp));
    has_ = false;
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    ::new (std::addressof(val_)) T(std::forward<Args>(args)...);
    has_ = true;
    return val_;
  }
  constexpr void swap(expected& o) {
    // Three moves through a temporary cover all four pairings of value and error, because move
    // assignment rebuilds whichever member the source holds.
    expected tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }
  friend constexpr void swap(expected& a, expected& b) { a.swap(b); }

  // No check is made here or in operator*; only value() tests the flag and throws.
  constexpr const T* operator->() const noexcept { return std::addressof(val_); }
  constexpr T* operator->() noexcept { return std::addressof(val_); }
  constexpr const T& operator*() const& noexcept { return val_; }
  constexpr T& operator*() & noexcept { return val_; }
  constexpr T&& operator*() && noexcept { return std::move(val_); }
  constexpr const T&& operator*() const&& noexcept { return std::move(val_); }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr T&& value() && {
    // On an rvalue the error is moved into the exception, so this expected is left with a
    // moved-from error.
    if (!has_) throw bad_expected_access<E>(std::move(err_));
    return std::move(val_);
  }
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    // The fallback is converted to T only when there is no value, though the caller has already
    // evaluated the argument expression itself.
    return has_ ? val_ : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(d));
  }

  // Chains a step that can itself fail: f must return an expected whose error can be built from E.
  // On an error f is not called and the error is copied into R, so in a chain of three steps a
  // failure in the first skips the other two. The const and rvalue overloads differ in how they
  // pass the contents on, the latter by moving.
  template <class F>
  constexpr auto and_then(F&& f) & {
    using R = remove_cvref_t<invoke_result_t<F, T&>>;
    if (has_) return std::invoke(std::forward<F>(f), val_);
    return R(unexpect, err_);
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const T&>>;
    if (has_) return std::invoke(std::forward<F>(f), val_);
    return R(unexpect, err_);
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F, T&&>>;
    if (has_) return std::invoke(std::forward<F>(f), std::move(val_));
    return R(unexpect, std::move(err_));
  }
  // Mirror of and_then: a value passes through into R without calling f, and an error is handed to
  // f, which may recover with a value or return another error.
  template <class F>
  constexpr auto or_else(F&& f) & {
    using R = remove_cvref_t<invoke_result_t<F, E&>>;
    if (has_) return R(in_place, val_);
    return std::invoke(std::forward<F>(f), err_);
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F, E&&>>;
    if (has_) return R(in_place, std::move(val_));
    return std::invoke(std::forward<F>(f), std::move(err_));
  }
  template <class F>
  constexpr auto transform(F&& f) & {
    using U = remove_cv_t<invoke_result_t<F, T&>>;
    // A void result cannot be passed on as a constructor argument, so the call stands as its own
    // statement and success is reported as an empty expected<void, E>.
    if constexpr (is_void_v<U>) {
      if (has_) {
        std::invoke(std::forward<F>(f), val_);
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, err_);
    } else {
      // Unlike and_then, the plain result is wrapped here: a value of 20 and an f that doubles
      // give an expected<int, E> holding 40. An f that returns an expected would end up nested.
      if (has_) return expected<U, E>(in_place, std::invoke(std::forward<F>(f), val_));
      return expected<U, E>(unexpect, err_);
    }
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&>>;
    if (has_) return expected<U, E>(in_place, std::invoke(std::forward<F>(f), val_));
    return expected<U, E>(unexpect, err_);
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = remove_cv_t<invoke_result_t<F, T&&>>;
    if (has_) return expected<U, E>(in_place, std::invoke(std::forward<F>(f), std::move(val_)));
    return expected<U, E>(unexpect, std::move(err_));
  }
  // Changes the error type and leaves the value side alone, for example to turn a low-level code
  // into a caller's own error type. f runs only when there is an error.
  template <class F>
  constexpr auto transform_error(F&& f) & {
    using G = remove_cv_t<invoke_result_t<F, E&>>;
    if (has_) return expected<T, G>(in_place, val_);
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), err_));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_) return expected<T, G>(in_place, val_);
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), err_));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = remove_cv_t<invoke_result_t<F, E&&>>;
    if (has_) return expected<T, G>(in_place, std::move(val_));
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), std::move(err_)));
  }

  template <class T2, class E2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    // Differing states are settled first, so the next line reads the same live side of both
    // operands.
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? (*x == *y) : (x.error() == y.error());
  }
  template <class T2>
    requires(!expected_detail::is_expected<T2>::value)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    // An error compares unequal to any plain value; the short circuit also keeps val_ from being
    // read when it is not live.
    return x.has_value() && static_cast<bool>(*x == v);
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && static_cast<bool>(x.error() == e.error());
  }

 private:
  // Ends the live member but leaves has_ unchanged, so the object is unusable until a caller
  // starts a new member and sets the flag to match.
  constexpr void destroy() {
    if (has_)
      val_.~T();
    else
      err_.~E();
  }
  // Expects that no member is live, so destroy() must come first. It takes over the flag and then
  // moves the matching side; o keeps its flag and its moved-from contents.
  constexpr void construct_from(expected&& o) {
    has_ = o.has_;
    if (has_)
      ::new (std::addressof(val_)) T(std::move(o.val_));
    else
      ::new (std::addressof(err_)) E(std::move(o.err_));
  }
  // The anonymous union turns off automatic construction and destruction of both members, which is
  // why the class does it by hand with placement new and explicit destructor calls.
  union {
    T val_;
    E err_;
  };
  bool has_;
};

// Success carries no data here, so the union has a live member only while has_ is false.
// Construction, destruction and assignment thus touch err_ only in the error state.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& o) : has_(o.has_) {
    if (!has_) ::new (std::addressof(err_)) E(o.err_);
  }
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) : has_(o.has_) {
    if (!has_) ::new (std::addressof(err_)) E(std::move(o.err_));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    ::new (std::addressof(err_)) E(u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    ::new (std::addressof(err_)) E(std::move(u.error()));
  }
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    ::new (std::addressof(err_)) E(std::forward<Args>(args)...);
  }
  constexpr ~expected() {
    if (!has_) err_.~E();
  }
  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      // Copying first keeps a throwing copy from disturbing the target; the move assignment below
      // does the actual replacement.
      expected tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      // The old flag decides whether an error must be ended, and the new one whether an error must
      // be started. Going from error to success only destroys, success to error only constructs,
      // and error to error does both.
      if (!has_) err_.~E();
      has_ = o.has_;
      if (!has_) ::new (std::addressof(err_)) E(std::move(o.err_));
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // Converts the error into a temporary expected before the move assignment ends the old one, so
    // a throwing conversion leaves the target unchanged.
    return *this = expected(u);
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    return *this = expected(std::move(u));
  }
  // Switches to success, ending a held error first; on an object already in success it changes
  // nothing.
  constexpr void emplace() noexcept {
    if (!has_) err_.~E();
    has_ = true;
  }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  // Yields nothing and checks nothing, but lets generic code dereference an expected<void, E> like
  // any other.
  constexpr void operator*() const noexcept {}
  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
  }
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }

  // With no value to pass on, f is called without arguments, and only on success.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, err_);
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, std::move(err_));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    // There is no value to carry over, so success is expressed by default-constructing f's result
    // type, which for an expected<void, G> means success.
    if (has_) return remove_cvref_t<invoke_result_t<F, const E&>>();
    return std::invoke(std::forward<F>(f), err_);
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F>>;
    // The same split as in the general template: a void f is called as a statement, while a
    // non-void result becomes the value of a new expected<U, E>.
    if constexpr (is_void_v<U>) {
      if (has_) {
        std::invoke(std::forward<F>(f));
        return expected<void, E>();
      }
      return expected<void, E>(unexpect, err_);
    } else {
      if (has_) return expected<U, E>(in_place, std::invoke(std::forward<F>(f)));
      return expected<U, E>(unexpect, err_);
    }
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_) return expected<void, G>();
    return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), err_));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = remove_cv_t<invoke_result_t<F, E&&>>;
    if (has_) return expected<void, G>();
    return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), std::move(err_)));
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Two successes are equal without looking at err_, which is not live in either.
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && static_cast<bool>(x.error() == e.error());
  }

 private:
  union {
    E err_;
  };
  bool has_;
};

}  // namespace std

#endif
