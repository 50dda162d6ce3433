#pragma once

#include <string>

namespace kestrane::protocol {

// What the control dispatcher made of one received message.
struct DispatchOutcome {
  enum class Kind : unsigned char {
    NotControl,     // an ordinary message
    Consumed,       // protocol traffic, finished; never shown as an application message
    Rejected,       // refused; nothing was acted on
    Undecryptable,  // ciphertext that cannot be opened yet
    Decrypted,      // the plaintext of an encrypted message, processed as its content
  };
  Kind kind = Kind::NotControl;
  std::string plaintext;  // Decrypted only

  static DispatchOutcome not_control() { return {}; }
  static DispatchOutcome consumed() { return {Kind::Consumed, {}}; }
  static DispatchOutcome rejected() { return {Kind::Rejected, {}}; }
  static DispatchOutcome undecryptable() { return {Kind::Undecryptable, {}}; }
  static DispatchOutcome decrypted(std::string text) { return {Kind::Decrypted, std::move(text)}; }
};

}  // namespace kestrane::protocol
