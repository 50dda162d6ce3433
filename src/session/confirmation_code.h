#pragma once

// What a confirmation probe or its ack carries after its marker: a code
// only a holder of the sender's session with us derives (an MLS exporter
// value of the session's epoch, bound to the frame's kind and to who sends
// it to whom). Two sessions a pair made at once share their group id and
// epoch but never their codes, so a probe or ack confirms the one session
// its sender holds. A frame that carries no code (older peers send the bare
// marker, and ignore what follows it) proves nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/session_surroundings.h"

namespace kestrane::session {

enum class ConfirmationFrame : std::uint8_t { Probe, Ack };

// What a received code says of the session this side holds with its sender.
enum class SessionProof : std::uint8_t {
  Holds,    // the sender holds our session
  Another,  // the sender holds a session that is not ours
  Nothing,  // no readable code, or none of ours to judge it by
};

// The text after the marker of a frame of `kind` from this side to `peer`:
// the code, base64; nothing when no session with the peer gives one.
std::optional<std::string> confirmation_code_text(SessionSurroundings& around, std::string_view peer,
                                                  ConfirmationFrame kind);

// Judges `text`, what followed the marker of a frame of `kind` from `sender`.
SessionProof judge_confirmation_code(SessionSurroundings& around, std::string_view sender, ConfirmationFrame kind,
                                     std::string_view text);

}  // namespace kestrane::session
