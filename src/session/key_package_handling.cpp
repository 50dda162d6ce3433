// A peer's key package as it arrives: a session reset it asks for, its
// keeping as the peer's pending key package, the reply and the session.

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

constexpr const char* kDispatchTarget = "protocol::message_dispatch";
constexpr const char* kKeyPackageHandlingStorageTarget = "protocol::storage";
constexpr std::string_view kKeyPackageArrived = "peer_key_package";
// A joiner sends its key package as it joins, often ahead of its
// confirmation: one that comes this soon after our Welcome left says
// nothing of a lost Welcome.
constexpr std::int64_t kTakenWelcomeQuietSecs = 30;

}  // namespace

bool SessionManager::session_reset_permitted(std::string_view sender, const KeyPackagePayload& payload,
                                             bool is_signed, bool age_established) {
  // Without the sender's signature the frame could come from anyone who
  // knows the sender's id.
  if (!is_signed) {
    KLOG_WARN(kDispatchTarget, "Ignoring a session reset on an unsigned control frame", {"sender", std::string(sender)});
    return false;
  }
  if (!age_established && settings_.enforce_control_freshness && around_.control_freshness_proved(sender)) {
    KLOG_WARN(kDispatchTarget,
              "Ignoring a session reset on a control frame whose age is not established; the peer re-sends a fresh "
              "one if the reset was real",
              {"sender", std::string(sender)});
    return false;
  }
  // The payload's own timestamp is covered by the signature whatever the
  // frame's age: a reset is acted on once, and only a later one after it.
  if (auto mark = around_.spent_reset_mark(sender); mark && payload.timestamp_ms <= *mark) {
    KLOG_WARN(kDispatchTarget,
              "Ignoring a session reset already acted on; the frame is a replay of one this node has spent",
              {"sender", std::string(sender)});
    return false;
  }
  around_.spend_reset_mark(sender, payload.timestamp_ms);
  return true;
}

bool SessionManager::carry_out_session_reset(std::string_view sender) {
  auto has = around_.has_mls_session(sender);
  if (!has || !*has) return false;
  KLOG_INFO(kDispatchTarget, "Session reset requested — deleting stale local session", {"sender", std::string(sender)});
  if (auto deleted = mls_delete_session(sender); !deleted) {
    KLOG_DEBUG(kDispatchTarget, "No MLS session to clean up for session reset", {"sender", std::string(sender)},
               {"error", deleted.error().display()});
  }
  // What the peer sealed under the session it gave up never opens now; its
  // sender resends it under the next.
  around_.purge_pending_decrypt(sender);
  key_package_sent_at_.erase(sender);
  auto still = around_.has_mls_session(sender);
  return still && !*still;
}

bool SessionManager::messages_wait_for_session(std::string_view peer) {
  if (around_.hold_for_session(peer) > 0) return true;
  const std::vector<std::string> queued = around_.recipients_awaiting_session();
  return std::find(queued.begin(), queued.end(), peer) != queued.end();
}

bool SessionManager::announces_data_version(std::string_view peer, std::uint8_t version) const {
  if (version < 1 || version > 7) return false;
  const PeerAnnouncement* said = capabilities_.find(peer);
  return said != nullptr && (said->data_bits & (1u << (version - 1))) != 0;
}

void SessionManager::store_peer_capabilities(std::string_view sender, const KeyPackagePayload& payload,
                                             bool is_signed) {
  // Only a signed package can move the peer's Nostr key; an unsigned one
  // keeps the stored key in force.
  std::optional<std::string> key;
  if (is_signed) {
    key = payload.nostr_pubkey;
  } else {
    if (payload.nostr_pubkey)
      KLOG_DEBUG(kDispatchTarget, "Ignoring nostr_pubkey from an unsigned key package", {"sender", std::string(sender)});
    const persistence::PeerCapabilitiesLoad loaded = persistence::load_peer_capabilities(ctx_, sender);
    if (const auto* stored = std::get_if<persistence::PeerCapabilities>(&loaded)) key = stored->nostr_pubkey;
  }
  // Frames to the peer over Nostr are sealed to this key from now on rather
  // than to the one anyone can derive from its address.
  around_.set_nostr_peer_key(sender, key);
  persistence::PeerCapabilities caps;
  caps.env_versions = persistence::first_capability_entries(payload.env_versions);
  caps.rich_versions = persistence::first_capability_entries(payload.rich_versions);
  caps.data_versions = persistence::first_capability_entries(payload.data_versions);
  caps.ctrl_versions = persistence::first_capability_entries(payload.ctrl_versions);
  if (key && key->size() == 64 &&
      std::all_of(key->begin(), key->end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    std::transform(key->begin(), key->end(), key->begin(), [](unsigned char c) { return std::tolower(c); });
    caps.nostr_pubkey = std::move(key);
  }
  if (!caps.empty()) {
    persistence::persist_peer_capabilities(ctx_, sender, caps);
  } else if (ctx_.state_store) {
    (void)ctx_.state_store->remove(persistence::kPeerCapabilitiesKeyType, sender);
  }
}

void SessionManager::store_received_key_package(std::string_view sender, const KeyPackagePayload& payload) {
  const std::uint64_t lifetime =
      payload.remaining_lifetime_ms >= 1 && payload.remaining_lifetime_ms < kMaxKeyPackageLifetimeMs
          ? payload.remaining_lifetime_ms
          : kMaxKeyPackageLifetimeMs;
  const std::int64_t clock = env_.wall_clock_ms();
  const std::uint64_t now = clock < 0 ? 0 : static_cast<std::uint64_t>(clock);
  const std::uint64_t expires =
      lifetime > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                 : now + lifetime;
  if (!received_key_packages_.contains(sender) && received_key_packages_.size() >= kReceivedKeyPackageCapacity) {
    auto soonest = received_key_packages_.begin();
    for (auto it = received_key_packages_.begin(); it != received_key_packages_.end(); ++it) {
      if (it->second.local_expires_at_ms < soonest->second.local_expires_at_ms) soonest = it;
    }
    KLOG_DEBUG(kDispatchTarget, "Pending key packages at capacity, evicting soonest-to-expire",
               {"peer_id", std::string(sender)}, {"evicted", soonest->first},
               {"cap", std::to_string(kReceivedKeyPackageCapacity)});
    persistence::delete_peer_key_package_record(ctx_.state_store, soonest->first);
    // Its capabilities go too, unless a session still rests on them.
    if (auto has = around_.has_mls_session(soonest->first); ctx_.state_store && !(has && *has))
      (void)ctx_.state_store->remove(persistence::kPeerCapabilitiesKeyType, soonest->first);
    received_key_packages_.erase(soonest);
  }
  persistence::ReceivedKeyPackage entry{payload.key_package_data, expires};
  received_key_packages_.insert_or_assign(std::string(sender), entry);
  if (!ctx_.state_store) return;
  std::string json;
  base::json::Writer w(json);
  w.begin_object();
  base::json::write_member(w, "key_package_data", entry.key_package_data);
  base::json::write_member(w, "local_expires_at_ms", entry.local_expires_at_ms);
  w.end_object();
  if (auto stored = persistence::persist_protocol_state_record(ctx_, *ctx_.state_store,
                                                               persistence::kPeerKeyPackagesKeyType, sender,
                                                               base::as_bytes(json));
      !stored) {
    KLOG_WARN(kKeyPackageHandlingStorageTarget, "Failed to persist peer key package", {"peer_id", std::string(sender)},
              {"error", stored.error().display()});
  }
}

void SessionManager::answer_key_package_request(std::string_view sender) {
  if (!settings_.encryption_enabled) return;
  // Only a peer that settled on a session with us has a reason to ask.
  if (auto has = around_.has_mls_session(sender); !has || !*has) return;
  const std::int64_t now = run_clock_.now_ms();
  if (const std::int64_t* last = key_package_requests_answered_.find(sender);
      last && now - *last < kKeyPackageRequestSpacingMs)
    return;
  if (auto sent = send_key_package(sender, false); !sent) {
    KLOG_DEBUG(kDispatchTarget, "Key package the peer asked for deferred", {"sender", std::string(sender)},
               {"error", sent.error().display()});
    return;
  }
  key_package_requests_answered_.put(sender, now);
}

void SessionManager::handle_key_package(std::string_view sender, std::string_view text, bool is_signed,
                                        bool age_established, std::int64_t /*frame_time_ms*/) {
  auto payload = read_key_package_payload(text);
  if (!payload) return;
  KLOG_DEBUG(kDispatchTarget, "Received key package", {"sender", std::string(sender)},
             {"session_reset", payload->session_reset ? "true" : "false"});
  start_probe_round(sender);
  const auto speaks_v1 = [](const base::Bytes& versions) {
    return std::find(versions.begin(), versions.end(), 1) != versions.end();
  };
  // Learnt afresh from every key package; never stored.
  if (settings_.wire_v1_enabled) around_.set_wire_v1_peer(sender, speaks_v1(payload->wire_versions));
  // A full table drops its oldest peer, but never one holding a session: a
  // burst of throwaway identities must not push every known peer back to
  // signatures without a timestamp, nor a session peer's acknowledgements
  // back to being taken on anyone's word.
  capabilities_.put(sender,
                    announcement_of(payload->ctrl_versions, payload->rich_versions, payload->env_versions,
                                    payload->data_versions),
                    session_check());
  // The peer speaks for itself now: what group data vouched for it goes,
  // as the record written next carries no attested lists.
  around_.forget_attested_capabilities(sender);
  store_peer_capabilities(sender, *payload, is_signed);
  const bool reset = payload->session_reset && session_reset_permitted(sender, *payload, is_signed, age_established) &&
                     carry_out_session_reset(sender);
  store_received_key_package(sender, *payload);
  // A session we made whose Welcome ran out, or whose Welcome the link took
  // but the peer never kept (lost past the link, or to a power loss before
  // the peer's join was on disk), would otherwise answer this and every
  // later key package with "Session already exists": a peer beyond the
  // neighbours never shows itself any other way. A peer that did join
  // answers the copy with its confirmation.
  if (!reset && !establishment_.is_confirmed(sender)) {
    if (auto has = around_.has_mls_session(sender); has && *has)
      resend_welcome_the_peer_lacks(sender, kKeyPackageArrived, kTakenWelcomeQuietSecs);
  }
  bool answered = false;
  if (settings_.auto_key_exchange && settings_.encryption_enabled && !key_package_sent_at_.contains(sender)) {
    answered = send_key_package(sender, false).has_value();
  }
  if (payload->wants_key_package && is_signed && !answered) answer_key_package_request(sender);
  if (!settings_.auto_key_exchange) {
    // The peer reset the session and sent the key package for the next one:
    // what waits for it sets that one up, as a new send to the peer would.
    if (reset && messages_wait_for_session(sender)) {
      if (auto created = create_session_from_key_package(sender);
          !created && created.error().kind() != protocol::ProtocolError::Kind::SessionNotReady) {
        KLOG_DEBUG(kDispatchTarget, "Session after a reset deferred", {"sender", std::string(sender)},
                   {"error", created.error().display()});
      }
    }
    return;
  }
  auto had = around_.has_mls_session(sender);
  if (!had) return;
  if (*had) return;
  if (auto established = create_session_from_key_package(sender); !established) {
    KLOG_DEBUG(kDispatchTarget, "Auto-establish deferred (session not ready yet)", {"sender", std::string(sender)},
               {"error", established.error().display()});
  } else {
    KLOG_INFO(kDispatchTarget, "Auto-established secure session after key package exchange",
              {"sender", std::string(sender)});
  }
}

}  // namespace kestrane::session
