// The inbound road's admission of control messages: the sender bound to
// its link peer, its signature checked, its freshness weighed.

#include <array>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "protocol/control_admission.h"
#include "protocol/control_signing.h"
#include "protocol/encryption_capability.h"
#include "protocol/inbound_road.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/ports/group_space_ports.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {
namespace {

// Decides whether a control message is admitted and answers with an AdmissionOutcome, an empty one
// meaning refusal. `admit_control_message` holds the claimed sender against the link peer, then
// verifies the signature and ties its key to that sender, and last weighs the timestamp. The order
// matters: what a peer has proved about itself is recorded, and its stamp compared with this
// device's clock, only once the signature holds. Unsigned traffic has one narrow way in, for
// frames a relay originates. Refusals are logged each time, while the host's warning passes
// through a gate in `peers_` keyed by peer and kind.
constexpr const char* kCtrlSig = "__ctrl_sig";
constexpr const char* kCtrlPk = "__ctrl_pk";
constexpr std::size_t kMaxBase64FieldBytes = 1'048'576;

// Consulted only for a frame with neither signature nor key, so an entry added here widens what is
// admitted unsigned.
constexpr std::array<std::string_view, 6> kRelayOriginatedMarkers = {
    "__GROUP_CREATED__", "__GROUP_MEMBER_ADDED__", "__GROUP_MEMBER_REMOVED__",
    "__GROUP_INFO__",    "__USER_GROUPS__",        "__GROUP_ERROR__",
};

constexpr const char* kIdentityMismatchDetail = "Control message sender does not match transport peer identity";
// One text covers each way the signature step can fail; the exact reason goes to the log only.
constexpr const char* kSignatureInvalidDetail =
    "Control message rejected: its signature, signing metadata, or sender/key derivation failed verification";
constexpr const char* kSkewDetail =
    "Control message refused for clock skew: its signed timestamp is further ahead of this device's clock than is "
    "allowed. If this device's own clock is wrong, every peer looks like this";
constexpr const char* kStaleDetail =
    "Control message refused as stale: its signed timestamp is older than this node accepts, which is what a "
    "replayed capture looks like";
constexpr const char* kDowngradeDetail =
    "Control message refused as a downgrade: this peer has proved it signs the payload that states freshness, so "
    "one that does not is either a recording or a stripped signature";
constexpr const char* kUnsignedDetail =
    "Unsigned control message rejected: control traffic must carry a signature from the key its sender address "
    "derives from";

// A prefix match: whatever follows the marker is ignored, but a leading space or other byte before
// it makes the answer false.
bool relay_originated(std::string_view content) {
  for (std::string_view m : kRelayOriginatedMarkers)
    if (content.starts_with(m)) return true;
  return false;
}

// An entry that is present but empty comes back as an empty string, not as nothing, so the caller
// treats the field as supplied and goes on to verify it.
std::optional<std::string> field(const core::Message& m, const char* key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end()) return std::nullopt;
  return it->second;
}

std::expected<base::Bytes, std::string> decode_field(const std::string& text) {
  // Measured on the encoded text before decoding, so an oversized field costs no decode. Exactly
  // 1,048,576 characters pass, which is at most 786,432 decoded bytes; one character more is
  // refused.
  if (text.size() > kMaxBase64FieldBytes)
    return std::unexpected("base64 payload of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                           std::to_string(kMaxBase64FieldBytes));
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

struct SignatureCheck {
  base::Bytes public_key;
  // True when the v2 payload verified, false when only v1 did. The timestamp is trusted as signed
  // only in the first case.
  bool freshness_bound = false;
};

// The verified key and form, or the failure text.
std::expected<SignatureCheck, std::string> check_signature(InboundRoad& road, const core::Message& m,
                                                           const std::string& sig, const std::string& pk) {
  auto sig_bytes = decode_field(sig);
  if (!sig_bytes) return std::unexpected("Invalid control signature encoding: " + sig_bytes.error());
  auto pk_bytes = decode_field(pk);
  if (!pk_bytes) return std::unexpected("Invalid control public key encoding: " + pk_bytes.error());

  // The newer payload is tried first. Only a clean "does not verify" falls back to v1; an error
  // while building or checking either form ends the whole check.
  bool freshness_bound = true;
  auto v2 = control_signing_bytes_v2(m);
  if (!v2) return std::unexpected(v2.error().display());
  auto ok = verify_control_signature(*pk_bytes, *v2, *sig_bytes);
  if (!ok) return std::unexpected(ok.error().display());
  if (!*ok) {
    freshness_bound = false;
    auto v1 = control_signing_bytes_v1(m);
    if (!v1) return std::unexpected(v1.error().display());
    ok = verify_control_signature(*pk_bytes, *v1, *sig_bytes);
    if (!ok) return std::unexpected(ok.error().display());
    if (!*ok) return std::unexpected(std::string("Control message signature verification failed"));
  }
  // A valid signature shows only that the holder of the enclosed key signed. Without this step a
  // message could name any sender and carry a key of its own making.
  if (auto bound = bind_signing_key_to_sender(road, m.sender.as_str(), *pk_bytes); !bound)
    return std::unexpected(bound.error().display());
  return SignatureCheck{std::move(*pk_bytes), freshness_bound};
}

}  // namespace

// Tells whether this side has its own reason to count the peer: a shared group, or a session the
// host chose. A missing group or session module counts as no. The answer is passed on to the clock
// comparison in `hear_signed_time`.
bool InboundRoad::vouched_for(const std::string& peer) {
  if (GroupSpaces* groups = modules_.group_spaces(); groups && !groups->groups_with_member(peer).empty()) return true;
  // A session alone is no sign: with proactive key exchange anyone in reach
  // has one, made by the libraries with no word of either host.
  Sealer* sessions = modules_.sealer();
  return sessions && sessions->chosen_by_host(peer);
}

ClockDisagreement::Reading InboundRoad::clock_reading() const {
  // The wall clock is in milliseconds and the monotonic one in nanoseconds; the two must not be
  // mixed or swapped.
  return ClockDisagreement::Reading{env_.wall_clock_ms(), env_.monotonic_ns()};
}

std::optional<ClockDisagreement::Direction> InboundRoad::own_clock_off() const {
  return clock_disagreement_.verdict(clock_reading());
}

std::optional<ClockDisagreement::Direction> InboundRoad::own_clock_off_among(std::span<const std::string> peers) const {
  return clock_disagreement_.verdict_among(peers, clock_reading());
}

// Call this only with a stamp the signature covers. `check_control_freshness` does so by skipping
// v1 messages.
void InboundRoad::hear_signed_time(const std::string& peer, std::int64_t signed_at) {
  const ClockDisagreement::Reading now = clock_reading();
  const std::optional<ClockDisagreement::Direction> off =
      clock_disagreement_.observe(peer, vouched_for(peer), signed_at, kMaxControlClockSkewMs, now);
  // Every group member refuses a group change stamped far ahead of its own
  // clock whether freshness is enforced or not, so a clock that looks ahead
  // is told of either way.
  if (off && (config_.enforce_control_freshness || *off == ClockDisagreement::Direction::Ahead))
    warn_of_own_clock(*off);
}

void InboundRoad::warn_of_own_clock(ClockDisagreement::Direction off) {
  const bool ahead = off == ClockDisagreement::Direction::Ahead;
  KLOG_WARN(kSecurityTarget, "Signed controls from several peers disagree with this device's clock",
            {"direction", ahead ? "ahead" : "behind"});
  // Filed under the local user's id rather than a peer's, so it does not use up the warning of
  // this kind for the peer whose message tipped the verdict.
  emit_security_warning_once(installation_.local_user_id(), SecurityWarningKind::StaleControlFrame,
                             std::string(ahead ? kOwnClockAheadDetail : kOwnClockBehindDetail));
}

// The freshness rules of a verified message. What its stamp says of this
// device's clock is heard whatever they say.
AdmissionOutcome InboundRoad::check_control_freshness(const core::Message& m, bool freshness_bound) {
  const std::string sender = m.sender.as_str();
  const std::string id = core::display_message_id(m.id);
  if (freshness_bound) hear_signed_time(sender, m.timestamp);
  // With enforcement off, a verified message passes however old its stamp is, and the outcome
  // carries no timestamp. `admit_control_message` may still set `timestamp_signed` on it.
  if (!config_.enforce_control_freshness) return AdmissionOutcome{true, true, std::nullopt};
  // Positive means stamped in the past, negative ahead of this clock. The subtraction saturates
  // because the stamp comes from the sender and may be extreme.
  const std::int64_t age = saturating_sub_ms(clock_reading().wall_ms, m.timestamp);
  if (freshness_bound) {
    // Adding one before negating keeps the lowest 64-bit value from overflowing. With a limit of
    // 1,000 ms, say, an age of -1,000 gives 999 and passes, while -1,001 gives 1,000 and is
    // refused.
    if (age < 0 && -(age + 1) >= kMaxControlClockSkewMs) {
      // Undoes the added one in unsigned arithmetic, where the largest possible skew still fits:
      // an age of -1,001 is logged as 1001.
      const std::uint64_t skew = static_cast<std::uint64_t>(-(age + 1)) + 1;
      KLOG_WARN(kSecurityTarget,
                "Dropping control message: stamped ahead of this device's clock by more than the freshness window allows",
                {"sender", sender}, {"message_id", id}, {"skew_ms", std::to_string(skew)});
      emit_security_warning_once(sender, SecurityWarningKind::StaleControlFrame, kSkewDetail);
      return {};
    }
    // An age exactly at the limit is still accepted.
    if (age > kMaxControlAgeMs) {
      KLOG_WARN(kSecurityTarget, "Dropping control message: stamped further in the past than the freshness window allows",
                {"sender", sender}, {"message_id", id}, {"age_ms", std::to_string(age)});
      emit_security_warning_once(sender, SecurityWarningKind::StaleControlFrame, kStaleDetail);
      return {};
    }
    // The one path that hands the stamp on: it is covered by the signature and lies inside the
    // window on both sides.
    return AdmissionOutcome{true, true, static_cast<std::uint64_t>(m.timestamp)};
  }
  // From here on the message verified only under v1. A peer that never proved v2 is admitted
  // without a timestamp, so older peers keep working. This message cannot itself have supplied the
  // proof, since the caller records it for v2 alone.
  if (!peers_.control_freshness_proved(sender)) return AdmissionOutcome{true, true, std::nullopt};
  // The only content a proved peer may still send in the older form. It leaves without a
  // timestamp, just like a message from an unproved peer.
  if (m.content.starts_with("__MLS_KEY_PKG__")) {
    KLOG_DEBUG(kSecurityTarget,
               "Admitting a key package under the older payload from a peer held to the newer one; its session reset "
               "will be ignored",
               {"sender", sender}, {"message_id", id});
    return AdmissionOutcome{true, true, std::nullopt};
  }
  KLOG_WARN(kSecurityTarget,
            "Dropping control message: peer has proved it signs the freshness-bound payload and this frame does not "
            "carry one",
            {"sender", sender}, {"message_id", id});
  emit_security_warning_once(sender, SecurityWarningKind::StaleControlFrame, kDowngradeDetail);
  return {};
}

void InboundRoad::emit_security_warning_once(const std::string& peer, SecurityWarningKind kind, std::string detail) {
  // The gate sees peer and kind but not the detail. Skew, staleness and downgrade share
  // StaleControlFrame, so once one of them is noted for a peer, the others count as the same
  // warning.
  if (!peers_.note_security_warning(peer, static_cast<std::uint8_t>(kind))) return;
  events_.emit(event::SecurityWarning{peer, kind, std::move(detail)});
}

// `missing_refused` decides only what an absent link peer means: when false it passes silently,
// when true it is refused or logged according to `require_transport_identity`. A direct peer that
// differs from the sender is refused either way.
bool InboundRoad::sender_matches_link(const core::Message& message, bool missing_refused) {
  const std::string sender = message.sender.as_str();
  const std::string id = core::display_message_id(message.id);
  const std::optional<std::string>& peer = message.transport_peer_id;

  // Transport identity: a relayed frame's link peer is its carrier.
  bool identity_ok = true;
  // Comparing a carrier with the origin would refuse every relayed frame. For control messages the
  // sender then rests on the signature and its key binding.
  if (peer && message.hop_count != 0) {
    KLOG_DEBUG(kSecurityTarget, "Relayed control message: transport peer is the carrier, not the origin; skipping strict match",
               {"claimed_sender", sender}, {"transport_peer", *peer},
               {"hop_count", std::to_string(message.hop_count)}, {"message_id", id});
  } else if (peer) {
    if (*peer != sender) {
      KLOG_WARN(kSecurityTarget, "Sender identity mismatch: claimed sender does not match transport peer",
                {"claimed_sender", sender}, {"transport_peer", *peer}, {"message_id", id});
      identity_ok = false;
    }
  } else if (missing_refused && config_.require_transport_identity) {
    KLOG_WARN(kSecurityTarget, "Rejecting control message without transport peer identity (require_transport_identity=true)",
              {"claimed_sender", sender}, {"message_id", id});
    identity_ok = false;
  } else if (missing_refused) {
    KLOG_DEBUG(kSecurityTarget, "Control message passed without transport peer identity (best-effort)",
               {"sender", sender}, {"message_id", id}, {"require_identity", "false"});
  }
  if (!identity_ok) {
    KLOG_WARN(kSecurityTarget, "Dropping control message: sender/transport identity mismatch or missing",
              {"sender", sender}, {"message_id", id});
    emit_security_warning_once(sender, SecurityWarningKind::TransportIdentityMismatch, kIdentityMismatchDetail);
  }
  return identity_ok;
}

AdmissionOutcome InboundRoad::admit_control_message(const core::Message& message,
                                                     std::optional<TransportType> arrived_on) {
  const std::string sender = message.sender.as_str();
  const std::string id = core::display_message_id(message.id);
  const std::optional<std::string>& peer = message.transport_peer_id;
  // Runs before any decoding or verification, so a mismatched link costs no signature work and
  // leaves nothing recorded about the claimed sender.
  if (!sender_matches_link(message, true)) return {};

  const std::optional<std::string> sig = field(message, kCtrlSig);
  const std::optional<std::string> pk = field(message, kCtrlPk);
  // Either field alone commits the message to this branch. A frame starting with `__GROUP_INFO__`
  // that carries only a key is thus refused as malformed and never reaches the unsigned exception
  // below.
  if (sig || pk) {
    std::string failure;
    if (!sig) {
      failure = "Control message has public key but missing signature (malformed)";
    } else if (!pk) {
      failure = "Control message has signature but missing public key";
    } else {
      auto checked = check_signature(*this, message, *sig, *pk);
      if (checked) {
        // Both records are made before freshness is weighed, so a verified v2 message proves its
        // sender's abilities even when its stamp is then refused.
        const CapabilityRecordContext records = capability_records();
        record_encryption_capable_peer(records, sender);
        if (checked->freshness_bound) record_control_freshness(records, sender);
        AdmissionOutcome out = check_control_freshness(message, checked->freshness_bound);
        out.timestamp_signed = out.admitted && checked->freshness_bound;
        return out;
      }
      failure = checked.error();
    }
    KLOG_WARN(kSecurityTarget, "Dropping control message: signature verification failed", {"sender", sender},
              {"message_id", id}, {"error", failure});
    emit_security_warning_once(sender, SecurityWarningKind::ControlSignatureInvalid, kSignatureInvalidDetail);
    return {};
  }

  // All three conditions are needed: no link peer, arrival over the internet transport and a known
  // marker. With `require_transport_identity` set, a frame without a peer was already refused
  // above, so this is reached only when it is off.
  if (!peer && arrived_on == TransportType::Internet && relay_originated(message.content)) {
    KLOG_DEBUG(kSecurityTarget, "Accepting unsigned relay-originated control frame (no peer signs these)",
               {"sender", sender}, {"message_id", id});
    // The second value is false here and true for messages whose signature verified, which lets a
    // caller tell the two apart.
    return AdmissionOutcome{true, false, std::nullopt};
  }
  KLOG_WARN(kSecurityTarget, "Dropping unsigned control message: control traffic must be signed", {"sender", sender},
            {"message_id", id});
  emit_security_warning_once(sender, SecurityWarningKind::UnsignedControlRejected, kUnsignedDetail);
  return {};
}

}  // namespace kestrane::protocol
