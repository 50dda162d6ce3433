/*
 * Turns a ColumnarError into text, as a message for display and as a debug form with the variant's
 * name and its payload. Both pick their text by the variant's index, so the order of its
 * alternatives is shared with the switch and the name table and has to change in all of them
 * together.
 */
#include "engine/columnar/columnar_error.h"

#include <fmt/format.h>

namespace vorn {

std::string ColumnarError::display() const {
  using E = ColumnarError;
  // Each case number must match the type its std::get asks for; a mismatch throws
  // std::bad_variant_access.
  switch (v_.index()) {
    case 0: return fmt::format("{}: {}", kSerialFormErrorPrefix, std::get<E::SerializeError>(v_).text);
    case 1: return fmt::format("`{}` during columnar encoding", std::get<E::ColumnarEncodeError>(v_).text);
    case 2: return fmt::format("`{}` during columnar decoding", std::get<E::ColumnarDecodeError>(v_).text);
    case 3: return fmt::format("`{}` during rle encoding", std::get<E::RleEncodeError>(v_).text);
    case 4: return fmt::format("`{}` during rle decoding", std::get<E::RleDecodeError>(v_).text);
    case 5: return fmt::format("invalid strategy code `{}`", std::get<E::InvalidStrategy>(v_).code);
    case 6: return fmt::format("io error: {}", std::get<E::IOError>(v_).text);
    case 7: return "overflow error";
    default: return "unknown data store error";
  }
}

bool ColumnarError::is_decode_side() const {
  return std::holds_alternative<ColumnarDecodeError>(v_) || std::holds_alternative<RleEncodeError>(v_) ||
         std::holds_alternative<RleDecodeError>(v_) || std::holds_alternative<OverflowError>(v_);
}

std::string to_string(const ColumnarError& e) { return e.display(); }

void debug_fmt(DebugFmt& f, const ColumnarError& e) {
  using E = ColumnarError;
  // Indexed by the variant's position, so a new alternative needs its name at the same place.
  static constexpr const char* kNames[] = {"SerializeError", "ColumnarEncodeError", "ColumnarDecodeError",
                                           "RleEncodeError", "RleDecodeError",      "InvalidStrategy",
                                           "IOError",        "OverflowError",       "UnknownError"};
  const char* name = kNames[e.variant().index()];
  if (const auto* v = e.get<E::InvalidStrategy>()) {
    f.tuple(name).field(v->code).finish();
  } else if (e.get<E::OverflowError>() || e.get<E::UnknownError>()) {
    f.write(name);
  } else {
    std::visit(
        [&](const auto& v) {
          // visit compiles this for every alternative, including those without a text member, so
          // the check has to be made at compile time.
          if constexpr (requires { v.text; }) f.tuple(name).field(v.text).finish();
        },
        e.variant());
  }
}

}  // namespace vorn
