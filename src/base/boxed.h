#pragma once

// An optional value kept on the heap, for a large member that most owners
// leave empty: the owner carries one pointer instead of the whole value,
// so moving it, queueing it and copying it when empty stay cheap. It reads
// like std::optional and keeps value semantics: a copy copies the value.

#include <memory>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace kestrane::base {

template <class T>
class Boxed {
 public:
  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}  // NOLINT(google-explicit-constructor)
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Boxed(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
    if (v) p_ = std::make_unique<T>(*v);
  }
  Boxed(std::optional<T>&& v) {  // NOLINT(google-explicit-constructor)
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& o) {
    if (this != &o) assign_from(o.p_.get());
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    assign_from(&v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    if (p_)
      *p_ = std::move(v);
    else
      p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  Boxed& operator=(const std::optional<T>& v) {
    assign_from(v ? &*v : nullptr);
    return *this;
  }
  Boxed& operator=(std::optional<T>&& v) {
    if (v)
      *this = std::move(*v);
    else
      p_.reset();
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  // The value as a std::optional, for owners that keep it inline.
  operator std::optional<T>() const& {  // NOLINT(google-explicit-constructor)
    if (!p_) return std::nullopt;
    return *p_;
  }
  operator std::optional<T>() && {  // NOLINT(google-explicit-constructor)
    if (!p_) return std::nullopt;
    return std::move(*p_);
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    if (!a.p_ || !b) return !a.p_ && !b;
    return *a.p_ == *b;
  }
  friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  T& checked() const {
    if (!p_) ::kestrane::panic("an empty boxed value was read");
    return *p_;
  }
  void assign_from(const T* v) {
    if (!v)
      p_.reset();
    else if (p_)
      *p_ = *v;
    else
      p_ = std::make_unique<T>(*v);
  }

  std::unique_ptr<T> p_;
};

}  // namespace kestrane::base
