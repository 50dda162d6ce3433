#pragma once

#include <cstdint>
#include <string>

namespace kestrane::protocol {

// The MLS manager's error, as far as the protocol core tells its variants
// apart; every other failure of the MLS layer arrives as Other with its text.
class MlsError {
 public:
  enum class Kind : std::uint8_t { KeyPackageOutsideValidityWindow, SessionNotFound, Other };

  static MlsError key_package_outside_validity_window(bool window_closed);
  static MlsError session_not_found(std::string peer_id);
  static MlsError other(std::string text);

  Kind kind() const { return kind_; }
  // For KeyPackageOutsideValidityWindow: true when the window has already closed.
  bool window_closed() const { return window_closed_; }
  std::string display() const;

  bool operator==(const MlsError&) const = default;

 private:
  MlsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  bool window_closed_ = false;
};

}  // namespace kestrane::protocol
