/*
 * Holds a kind plus the data for it: a text for timeouts and limits, or a wrapped core error.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/core_error.h"

namespace kestrane::protocol {

// The error of the reliability tables (acknowledgements, retries, dedup).
class ReliabilityError {
 public:
  enum class Kind : std::uint8_t { AckTimeout, Core, LimitReached };

  static ReliabilityError ack_timeout(std::string message_id);
  static ReliabilityError limit_reached(std::string text);
  explicit ReliabilityError(core::CoreError error);

  Kind kind() const { return kind_; }
  std::string display() const;

  bool operator==(const ReliabilityError&) const = default;

 private:
  ReliabilityError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  // The bare message id for AckTimeout, the whole display text for LimitReached, empty for Core.
  std::string text_;
  std::optional<core::CoreError> core_;
};

}  // namespace kestrane::protocol
