#pragma once

// The error of the data store's checks and of the document handle, and its
// conversion into the protocol error the data layer returns.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::data_store {

inline constexpr const char* kDataTarget = "kestrane::data_store";

class DataError {
 public:
  enum class Kind : std::uint8_t { Corrupt, Poisoned, OverCap, ValueTooLarge, InvalidName, InvalidAttachment,
                                   OutOfRange, Engine, InvalidValue };

  static DataError corrupt(std::string text) { return DataError(Kind::Corrupt, std::move(text)); }
  static DataError poisoned() { return DataError(Kind::Poisoned, {}); }
  static DataError over_cap(std::uint64_t bytes, std::uint64_t cap) { return DataError(Kind::OverCap, {}, bytes, cap); }
  static DataError value_too_large(std::uint64_t bytes, std::uint64_t limit) {
    return DataError(Kind::ValueTooLarge, {}, bytes, limit);
  }
  static DataError invalid_name(std::string name, std::string reason) {
    DataError e(Kind::InvalidName, std::move(name));
    e.reason_ = std::move(reason);
    return e;
  }
  static DataError invalid_attachment(std::string reason) { return DataError(Kind::InvalidAttachment, std::move(reason)); }
  static DataError out_of_range(std::uint64_t pos, std::uint64_t len) { return DataError(Kind::OutOfRange, {}, pos, len); }
  static DataError engine(std::string text) { return DataError(Kind::Engine, std::move(text)); }
  // A value no replica could hold in a meaningful way (a counter delta that
  // is not a finite number).
  static DataError invalid_value(std::string reason) { return DataError(Kind::InvalidValue, std::move(reason)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  protocol::ProtocolError into_protocol_error() const;

  bool operator==(const DataError&) const = default;

 private:
  DataError(Kind kind, std::string text, std::uint64_t a = 0, std::uint64_t b = 0)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}
  Kind kind_;
  std::string text_;
  std::string reason_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

// The name between double quotes, with quotes, backslashes and the
// characters that do not print escaped.
std::string quote_name(std::string_view name);

// The text-only protocol error (what the host reads unchanged).
inline protocol::ProtocolError text_error(std::string text) { return protocol::ProtocolError::internal(std::move(text)); }
protocol::ProtocolError document_vanished();

// Keeps the display text of the first storage failure only.
void remember_first_error(std::optional<std::string>& slot, const protocol::ProtocolStateError& e);

}  // namespace kestrane::data_store
