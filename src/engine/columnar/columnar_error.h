#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/common/debug.h"

namespace vorn {

// The error of the column codecs.
class ColumnarError {
 public:
  struct SerializeError { std::string text; };  // a compact serial form error
  struct ColumnarEncodeError { std::string text; };
  struct ColumnarDecodeError { std::string text; };
  struct RleEncodeError { std::string text; };
  struct RleDecodeError { std::string text; };
  struct InvalidStrategy { std::uint8_t code; };
  struct IOError { std::string text; };
  struct OverflowError {};
  struct UnknownError {};

  using Variant = std::variant<SerializeError, ColumnarEncodeError, ColumnarDecodeError, RleEncodeError,
                               RleDecodeError, InvalidStrategy, IOError, OverflowError, UnknownError>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ColumnarError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }
  std::string display() const;
  // The variants an engine error reports as a decode failure.
  bool is_decode_side() const;

 private:
  Variant v_;
};

inline constexpr const char* kSerialFormErrorPrefix = "compact serial form error";

std::string to_string(const ColumnarError& e);
void debug_fmt(DebugFmt& f, const ColumnarError& e);

}  // namespace vorn

VORN_DISPLAY_FORMATTER(vorn::ColumnarError);
