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
#include "session/unreadable_peers.h"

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

// Judges `code`, the code a frame of `kind` from `sender` carried.
SessionProof judge_confirmation_code(SessionSurroundings& around, std::string_view sender, ConfirmationFrame kind,
                                     std::string_view code);

// A question (unreadable_peers.h) rides on a probe after its code, and its
// answer on the ack after the code of the answering side: "." and the
// challenge, base64. The frame's signature covers it, so an answer cannot
// be moved to another question nor an old one replayed for a new one. An
// older peer reads the whole text as a code, finds none, and answers
// without the challenge.
inline constexpr char kChallengeSeparator = '.';

struct ConfirmationText {
  std::string_view code;
  // Present only when it reads as a challenge of the right length.
  std::optional<UnreadableChallenge> challenge;
};
// What followed the marker, taken apart.
ConfirmationText read_confirmation_text(std::string_view text);
// `code` with `challenge` after it.
std::string with_challenge(std::string code, const UnreadableChallenge& challenge);

}  // namespace kestrane::session
