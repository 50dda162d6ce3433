/*
 * Signs this device's address over a gateway's challenge, and handles the acknowledgements and
 * refusals that relays and gateways send back. Signing needs an established identity and an MLS
 * manager, which is used under its read lock. An acknowledgement of our own address is only
 * logged; other answers are logged and may also raise a security warning. Gateway warnings first
 * pass an interval limit whose stamps live in `warnings_`, while relay warnings go straight to the
 * inbound side.
 */
#include "protocol/address_declarations.h"

#include <fmt/format.h>

#include "base/log.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"
#include "protocol/control_admission.h"
#include "protocol/module_context.h"

namespace kestrane::protocol {
namespace {

// Converted to nanoseconds because it is compared with differences of the monotonic clock.
constexpr std::uint64_t kAddressWarningIntervalNs = kGatewayWarningIntervalSecs * 1'000'000'000ull;

constexpr const char* kRelayForeignBinding =
    "relay bound this connection to an address that is not this device's: its frames are attributed to an identity "
    "we cannot prove, so receivers will reject our security-gated control traffic";
constexpr const char* kRelayUndeclaredBinding =
    "relay bound this connection to an address while this device has no established identity to declare: no "
    "declaration was sent from here";
constexpr const char* kRelayRefusal =
    "relay refused this connection's address declaration: frames stay attributed by account name, so new encrypted "
    "sessions cannot be established over the relay until a later connection declares successfully";
constexpr const char* kGatewayUndeclaredBinding =
    "gateway bound this connection to an address while this device has no established identity to declare: no "
    "declaration was sent from here";
constexpr const char* kGatewayForeignBinding =
    "gateway bound this connection to an address that is not this device's: it will attribute our frames to an "
    "identity we cannot prove, and answer presence about an address we do not hold";
constexpr const char* kGatewayRefusal =
    "gateway refused this connection's address declaration: the session can be told verdicts but is never a "
    "recipient, so the carrier is not offered for sending until a later connection declares successfully";

// At most once per interval: stamps the instant when it allows.
bool interval_allows(std::optional<std::uint64_t>& last, std::uint64_t now_ns) {
  // The first call passes, since nothing is stamped yet. A refused call leaves the stamp alone, so
  // the interval runs from the last allowed warning and steady repeats cannot keep pushing it
  // back.
  if (last && now_ns - *last < kAddressWarningIntervalNs) return false;
  last = now_ns;
  return true;
}

// The first characters of a gateway's text, never splitting one.
std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 length: 0xC3 means 2 bytes, 0xE2 means 3 and 0xF0 means 4. A
    // stray continuation byte, 0x80 to 0xBF, counts as one character of its own.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Limited to the bytes that remain, so a sequence cut short at the end of the text does not
    // carry the index past it.
    i += std::min(len, text.size() - i);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::expected<GatewayAddressDeclaration, ProtocolError> AddressDeclarationAnswers::gateway_declaration(
    const ModuleContext& ctx, const std::shared_ptr<MlsLock>& mls, base::ByteView challenge) const {
  // The length is checked before the lock is taken or anything is signed, so a challenge of
  // another size never reaches the identity key.
  if (challenge.size() != kGatewayChallengeBytes)
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("gateway challenge must be {} bytes, got {}", kGatewayChallengeBytes, challenge.size())));
  if (!ctx.storage().identity_established() || !mls) return std::unexpected(ProtocolError::mls_not_initialized());
  // The guard must live until the signature is made: `manager` points at what the lock protects,
  // and the public key and the signature have to come from the same manager.
  auto guard = mls->read();
  if (guard.was_poisoned())
    return std::unexpected(ProtocolError::internal(std::string("MLS lock poisoned: ") + base::kRwLockPoisoned));
  const mls::MlsManager* manager = guard->get();
  // The lock can exist while it holds no manager, so this is a separate case from the null `mls`
  // above.
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  auto public_key = manager->identity_public_key();
  if (!public_key)
    return std::unexpected(ProtocolError::internal("failed to get identity public key: " + public_key.error().display()));
  // The same address goes into the signed payload and the returned declaration, so the proof
  // covers the address it is sent with.
  const std::string& address = ctx.peer_facts().local_user_id();
  auto payload = mls::gateway_address_payload(address, challenge);
  if (!payload)
    return std::unexpected(ProtocolError::internal("failed to build the gateway proof: " + payload.error().display()));
  auto signature = manager->sign(*payload);
  if (!signature)
    return std::unexpected(ProtocolError::internal("failed to sign the gateway proof: " + signature.error().display()));
  KLOG_DEBUG(kSecurityTarget, "Built a gateway address declaration", {"address", address});
  return GatewayAddressDeclaration{address, std::move(*public_key), std::move(*signature)};
}

void AddressDeclarationAnswers::relay_ack(ModuleContext& ctx, std::string_view address) {
  const std::string declared(address);
  // A matching address is not enough; without an established identity it still counts as a
  // declaration this device never made.
  if (ctx.storage().identity_established() && declared == ctx.peer_facts().local_user_id()) {
    KLOG_INFO(kSecurityTarget, "Relay bound this connection to our address; frames are attributed by address",
              {"address", declared});
    return;
  }
  if (ctx.storage().identity_established()) {
    KLOG_WARN(kSecurityTarget, "Relay acknowledged an address that is not ours", {"declared", declared},
              {"local", ctx.peer_facts().local_user_id()});
    ctx.inbound().emit_security_warning_once(declared, SecurityWarningKind::RelayAddressBindingMismatch, kRelayForeignBinding);
    return;
  }
  // Reached only without an established identity, whatever address the relay named.
  KLOG_WARN(kSecurityTarget, "Relay acknowledged an address declaration this node never made", {"declared", declared});
  ctx.inbound().emit_security_warning_once(declared, SecurityWarningKind::RelayAddressBindingMismatch, kRelayUndeclaredBinding);
}

void AddressDeclarationAnswers::relay_refusal(ModuleContext& ctx, std::string_view reason) {
  KLOG_WARN(kSecurityTarget, "Relay refused our address declaration; staying in account-name space",
            {"reason", std::string(reason)});
  // A refusal names no address, so the warning is raised under the local user id.
  ctx.inbound().emit_security_warning_once(ctx.peer_facts().local_user_id(), SecurityWarningKind::RelayAddressDeclarationRefused, kRelayRefusal);
}

void AddressDeclarationAnswers::gateway_ack(ModuleContext& ctx, std::string_view address) {
  // The shortened text is what the comparison, the logs and the warning below use.
  const std::string declared = first_chars(address, kGatewayReportMaxChars);
  if (ctx.storage().identity_established() && declared == ctx.peer_facts().local_user_id()) {
    KLOG_INFO(kSecurityTarget, "Gateway bound this connection to our address", {"address", declared});
    return;
  }
  // Asked only after the matching case has returned, so a good acknowledgement does not use up the
  // interval. Both mismatch cases below share this stamp: a warning for one also holds back the
  // other until the interval has passed.
  const bool allowed = interval_allows(warnings_.gateway_mismatch_at_ns, ctx.env().monotonic_ns());
  if (!ctx.storage().identity_established()) {
    KLOG_WARN(kSecurityTarget, "Gateway acknowledged an address declaration this node never made",
              {"declared", declared});
    // Only the warning is limited; the log line above is written for each acknowledgement.
    if (allowed)
      ctx.inbound().emit_security_warning_once(declared, SecurityWarningKind::GatewayAddressBindingMismatch, kGatewayUndeclaredBinding);
    return;
  }
  KLOG_WARN(kSecurityTarget, "Gateway acknowledged an address that is not ours", {"declared", declared},
            {"local", ctx.peer_facts().local_user_id()});
  if (allowed) ctx.inbound().emit_security_warning_once(declared, SecurityWarningKind::GatewayAddressBindingMismatch, kGatewayForeignBinding);
}

void AddressDeclarationAnswers::gateway_refusal(ModuleContext& ctx, std::string_view reason) {
  KLOG_WARN(kSecurityTarget, "Gateway refused our address declaration; the carrier stays unavailable",
            {"reason", first_chars(reason, kGatewayReportMaxChars)});
  // Refusals have their own stamp, so a recent mismatch warning does not hold back a refusal
  // warning, nor the other way round.
  if (interval_allows(warnings_.gateway_refusal_at_ns, ctx.env().monotonic_ns()))
    ctx.inbound().emit_security_warning_once(ctx.peer_facts().local_user_id(), SecurityWarningKind::GatewayAddressDeclarationRefused, kGatewayRefusal);
}

}  // namespace kestrane::protocol
