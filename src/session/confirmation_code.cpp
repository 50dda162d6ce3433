/*
 * Derives the codes that confirmation probes and acks carry, and judges received ones by deriving
 * the expected code again. Sending and judging both go through code_of with the frame's sender
 * named first, so two holders of one session reach the same bytes. A received text is split by
 * read_confirmation_text before its code is judged; with_challenge is the reverse join.
 */
#include "session/confirmation_code.h"

#include "base/base64.h"
#include "crypto/constant_time.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"

namespace kestrane::session {
namespace {

constexpr std::string_view kConfirmationContextLabel = "kestrane-session-confirmation-v1";

std::string_view kind_name(ConfirmationFrame kind) { return kind == ConfirmationFrame::Probe ? "probe" : "ack"; }

// The code of a frame of `kind` from `from` to `to`, under this side's
// session with `peer` (one of the two).
std::optional<base::Bytes> code_of(SessionSurroundings& around, std::string_view peer, ConfirmationFrame kind,
                                   std::string_view from, std::string_view to) {
  auto context = mls::CanonicalPayload::build(
      kConfirmationContextLabel, {base::as_bytes(kind_name(kind)), base::as_bytes(from), base::as_bytes(to)});
  if (!context) return std::nullopt;
  std::optional<mls::MlsResult<base::Bytes>> code;
  // The with_mls test comes first because `code` stays empty unless the lambda ran.
  if (!around.with_mls([&](mls::MlsManager& m) { code.emplace(m.session_confirmation_code(peer, *context)); }) ||
      !*code)
    return std::nullopt;
  return std::move(**code);
}

}  // namespace

std::optional<std::string> confirmation_code_text(SessionSurroundings& around, std::string_view peer,
                                                  ConfirmationFrame kind) {
  auto code = code_of(around, peer, kind, around.local_user_id(), peer);
  if (!code) return std::nullopt;
  return base::base64_encode(*code);
}

SessionProof judge_confirmation_code(SessionSurroundings& around, std::string_view sender, ConfirmationFrame kind,
                                     std::string_view code) {
  auto received = base::base64_decode(code);
  // A bare marker decodes to nothing and must not read as Another, which would claim that the
  // sender holds a different session.
  if (!received || received->empty()) return SessionProof::Nothing;
  // The sender takes the `from` place: a probe from A to B is derived as (probe, A, B) on both
  // sides, so B's own probe sent back to it does not match.
  auto ours = code_of(around, sender, kind, sender, around.local_user_id());
  if (!ours) return SessionProof::Nothing;
  return crypto::constant_time_equal(*received, *ours) ? SessionProof::Holds : SessionProof::Another;
}

ConfirmationText read_confirmation_text(std::string_view text) {
  const std::size_t at = text.find(kChallengeSeparator);
  // The returned code is a view into `text`, which must outlive it.
  if (at == std::string_view::npos) return ConfirmationText{text, std::nullopt};
  ConfirmationText out{text.substr(0, at), std::nullopt};
  // A challenge of the wrong length is dropped while the code before it is kept.
  if (auto bytes = base::base64_decode(text.substr(at + 1)); bytes && bytes->size() == kUnreadableChallengeBytes) {
    UnreadableChallenge challenge{};
    std::copy(bytes->begin(), bytes->end(), challenge.begin());
    out.challenge = challenge;
  }
  return out;
}

std::string with_challenge(std::string code, const UnreadableChallenge& challenge) {
  code += kChallengeSeparator;
  code += base::base64_encode(challenge);
  return code;
}

}  // namespace kestrane::session
