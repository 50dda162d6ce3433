// Our key package on its way to a peer, with what this node speaks.

#include "base/log.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

constexpr const char* kKeyPackageSendingSendTarget = "protocol::send";

}  // namespace

// Announces a feature only while its setting is on, so a disabled one goes out as an empty list.
// wants_key_package stays false here; send_key_package sets it afterwards.
KeyPackagePayload SessionManager::build_key_package_payload(const mls::KeyPackageBundle& bundle,
                                                            bool session_reset) const {
  const std::int64_t clock = env_.wall_clock_ms();
  // A clock before the epoch counts as 0, as a negative value cast to unsigned would become a huge
  // time and make the package look expired.
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  KeyPackagePayload p;
  p.user_id = around_.local_user_id();
  p.key_package_data = bundle.key_package_data;
  // The comparison guards an unsigned subtraction that would wrap. With expiry at 5000, a now of
  // 2000 leaves 3000 and a now of 7000 leaves 0.
  p.remaining_lifetime_ms = bundle.expires_at_ms > now ? bundle.expires_at_ms - now : 0;
  p.timestamp_ms = now;
  p.session_reset = session_reset;
  if (settings_.wire_v1_enabled) p.wire_versions = {1};
  if (settings_.envelope_v1_enabled) p.env_versions = {1};
  if (settings_.rich_v1_enabled) p.rich_versions = {1};
  if (settings_.data_layer_enabled) p.data_versions = {1, 2, 3, 4, 5, 6, 7};
  p.ctrl_versions = {2, kCtrlAckSigningVersion};
  p.nostr_pubkey = around_.nostr_public_key();
  return p;
}

// Each failure returns before key_package_sent_at_ is touched, so an entry there stands for a send
// that was accepted, and a failed first send leaves the peer open to the backfill.
std::expected<void, protocol::ProtocolError> SessionManager::send_key_package(std::string_view peer,
                                                                             bool session_reset,
                                                                             bool wants_key_package) {
  // Filled inside the callback. Two errors are kept apart: with_mls failing, which is checked
  // first, and the MLS manager failing to supply a package, which is looked at only once the
  // optional holds a value.
  std::optional<mls::MlsResult<mls::PushKeyPackage>> pushed;
  if (auto ran = around_.with_mls([&](mls::MlsManager& m) { pushed.emplace(m.key_package_for_push(peer)); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!*pushed) return std::unexpected(protocol::ProtocolError(pushed->error()));
  std::string content(kKeyPackageMarker);
  KeyPackagePayload payload = build_key_package_payload((*pushed)->bundle, session_reset);
  payload.wants_key_package = wants_key_package;
  content += write_key_package_payload(payload);
  auto message = around_.signed_control_message(peer, std::move(content), core::MessagePriority::Low);
  if (!message) return std::unexpected(message.error());
  if (auto sent = around_.send(*message); !sent) {
    KLOG_DEBUG(kKeyPackageSendingSendTarget, "Key package send deferred", {"peer_id", std::string(peer)},
               {"error", sent.error().display()});
    return std::unexpected(sent.error());
  }
  KeyPackageSent entry;
  // The repush count carries over from the earlier entry, so sending again does not clear it. A
  // session reset starts it afresh.
  if (const auto* old = key_package_sent_at_.find(peer); old && !session_reset) entry.repushes = old->repushes;
  // Monotonic time, unlike the wall clock in the payload, so adjusting the system clock does not
  // distort the age of the entry.
  entry.sent_at_ns = env_.monotonic_ns();
  // A full table drops its oldest entry: a flood of new peers must not make
  // us forget whom we already answered.
  key_package_sent_at_.put(peer, entry);
  KLOG_DEBUG(kKeyPackageSendingSendTarget, "Sent key package", {"peer_id", std::string(peer)},
             {"message_id", message->id.to_string()});
  return {};
}

// Sends to the peers that have no entry in key_package_sent_at_. One failure does not stop the
// loop, and as it records nothing, a later call tries that peer again. A peer whose entry was
// dropped from the full table is sent to once more.
void SessionManager::send_backfill_key_packages(const std::vector<std::string>& peers) {
  for (const auto& peer : peers) {
    if (key_package_sent_at_.contains(peer)) continue;
    if (auto sent = send_key_package(peer, false); !sent)
      KLOG_DEBUG(kKeyPackageSendingSendTarget, "Rich-capability backfill key package deferred (peer unreachable)",
                 {"member", peer}, {"error", sent.error().display()});
  }
}

}  // namespace kestrane::session
