// The handle's Nostr relay feed: the host owns the relay connections; the
// transport signs, seals and opens the events, the Nostr discovery module
// keeps the lookups, publications, the connection report and the watermark.
// Before MLS initialisation builds the transport, every transport step is
// skipped: the pulls and getters answer nothing and the feeds succeed.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "ffi/handle_locks.h"
#include "ffi/kestrane_handle.h"
#include "ffi/protocol_error_mapping.h"
#include "nostr_discovery/nostr_discovery_module.h"
#include "protocol_api/event/transport_events.h"
#include "transport/frame_codec.h"
#include "transport/nostr_transport.h"

namespace kestrane::ffi {
namespace {

// Connects the host's relay sockets to the Nostr transport and its discovery module. Incoming
// frames are unsealed, queued and drained into the core, and only then may their sender become a
// neighbour; query answers pass from the transport to the discovery module. Outgoing events and
// queries are pulled by the host one at a time, and the host reports back whether a message was
// sent. Several methods work in two separate holds of the inner lock, so state may change between
// them and is looked up again.
constexpr const char* kNostrLabel = "Nostr";
constexpr const char* kNostrConnected = "Connected to Nostr relays";
constexpr const char* kNostrDisconnected = "Disconnected from Nostr relays";
constexpr const char* kNostrSendFailed = "Nostr transport send failed";
constexpr const char* kNostrFailureText = "Failed to process nostr message: ";

// Null when the discovery module is absent or has no transport attached yet. Callers here hold the
// inner lock, and the shared pointer is looked up again after each new lock.
std::shared_ptr<transport::NostrTransport> nostr_of(const Kestrane& handle) {
  nostr_discovery::NostrDiscoveryModule* module = handle.nostr_discovery();
  return module ? module->transport() : nullptr;
}

}  // namespace

std::expected<void, FfiError> Kestrane::nostr_frame_received(const std::string& sender_pubkey, base::ByteView data,
                                                             std::optional<std::uint64_t> created_at) {
  std::optional<transport::FrameOrigin> decoded;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // Comes before the transport sees the data, so a frame refused because the stores cannot be
    // synced is not left in the queue.
    if (auto admitted = (*inner)->admit_input(); !admitted) return admitted;
    if (auto nostr = nostr_of(*this)) {
      base::Bytes frame = nostr->unseal_event_payload(sender_pubkey, base::Bytes(data.begin(), data.end()));
      // Decoded once: the transport queues it and names its origin for the neighbour check.
      auto handed = nostr->receive_frame(frame);
      // Two outcomes are kept apart: an error goes back to the host, while an empty value means
      // the frame could not be decoded and is only logged further down.
      if (!handed)
        return std::unexpected(
            FfiError(FfiError::Kind::Transport, fmt::format("{}{}", kNostrFailureText, handed.error().display())));
      decoded = std::move(*handed);
    }
    // Has to run before the seen check below, since it is the draining that gets the frame
    // admitted.
    drain_inbound(*inner);
    if (created_at && decoded && nostr_discovery_) {
      // Capped before the cast because the watermark is signed. A created_at of
      // 9223372036854775808 becomes 9223372036854775807; cast uncapped, it would turn negative.
      const std::uint64_t capped = std::min<std::uint64_t>(*created_at, std::numeric_limits<std::int64_t>::max());
      nostr_discovery_->advance_nostr_watermark(static_cast<std::int64_t>(capped));
    }
  }
  // Answered with success: the host can do nothing about a frame that does not decode. The same
  // path is taken when there is no transport.
  if (!decoded) {
    KLOG_WARN(kHostbindTarget, "Undecodable Nostr frame; skipping neighbor discovery", {"nostr_pubkey", sender_pubkey});
    return {};
  }
  // The sender a frame names is only a claim: it becomes a neighbour once
  // its frame was admitted (it opened under a session or passed the control
  // signature check), which leaves the frame in the seen set.
  bool admitted = false;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    admitted = (*inner)->owners().context.inbound().seen(core::display_message_id(decoded->id));
  }
  // A frame that was not admitted is no error for the host; its sender is simply not noted.
  if (!admitted) return {};
  return note_neighbor_seen(decoded->sender.as_str(), kNostrLabel, std::nullopt);
}

std::expected<void, FfiError> Kestrane::nostr_message_received(std::string sender_pubkey, base::ByteView data) {
  // Without a timestamp the watermark stays where it is.
  return nostr_frame_received(sender_pubkey, data, std::nullopt);
}

std::expected<void, FfiError> Kestrane::nostr_message_received_at(std::string sender_pubkey, base::ByteView data,
                                                                  std::uint64_t created_at) {
  return nostr_frame_received(sender_pubkey, data, created_at);
}

std::expected<void, FfiError> Kestrane::nostr_query_event_received(std::string query_id, std::string event_json) {
  std::optional<transport::NostrResolutionRecord> record;
  {
    auto inner = lock_inner_recovering();
    auto nostr = nostr_of(*this);
    if (!nostr) return {};
    auto taken = nostr->query_event_received(query_id, base::as_bytes(event_json));
    if (!taken) return std::unexpected(FfiError(FfiError::Kind::Transport, taken.error().display()));
    // The transport took the event but it yielded no record to act on, which is a success.
    if (!*taken) return {};
    record = std::move(**taken);
  }
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!nostr_discovery_) return {};
  // A key package is matched first, together with the address that was asked for, and its handling
  // may fail. A discovery record is handed over with no result to check.
  if (auto* kp = std::get_if<transport::NostrKeyPackageRecord>(&*record)) {
    if (auto r = nostr_discovery_->handle_key_package_resolution(kp->plaintext, kp->queried_address); !r)
      return std::unexpected(from_protocol_error(std::move(r.error())));
    return {};
  }
  // Throws std::bad_variant_access if the record holds neither type, so a new alternative in
  // NostrResolutionRecord needs a branch before this line.
  auto& discovery = std::get<transport::NostrDiscoveryRecord>(*record);
  nostr_discovery_->handle_discovery_record(query_id, discovery.author, discovery.plaintext);
  return {};
}

void Kestrane::nostr_query_completed(std::string query_id) {
  std::optional<std::string> username;
  {
    auto inner = lock_inner_recovering();
    if (auto nostr = nostr_of(*this)) username = nostr->complete_query(query_id);
  }
  // The name only tells that this was a username lookup; the module finds the result by the query
  // id. Other queries end here without an event.
  if (!username) return;
  auto inner = lock_inner_recovering();
  if (nostr_discovery_) nostr_discovery_->emit_username_resolution(query_id);
}

std::optional<NostrOutbound> Kestrane::nostr_get_next_message() {
  auto inner = lock_inner_recovering();
  // Tested before the transport is asked, so a withheld event stays queued and is not taken out
  // and lost.
  if (inner->outputs_withheld()) return std::nullopt;
  if (!nostr_discovery_ || !nostr_discovery_->relays_connected()) return std::nullopt;
  auto nostr = nostr_discovery_->transport();
  if (!nostr) return std::nullopt;
  auto next = nostr->get_next_signed_event();
  // A failed signing is logged and then looks to the host like an empty queue, as the return type
  // has no room for an error.
  if (!next) {
    KLOG_WARN(kHostbindTarget, "Failed to create signed Nostr event", {"error", next.error().display()});
    return std::nullopt;
  }
  if (!*next) return std::nullopt;
  return NostrOutbound{std::move((*next)->message_id), std::move((*next)->event_id), std::move((*next)->relay_frame)};
}

std::optional<NostrQuery> Kestrane::nostr_get_next_query() {
  std::optional<transport::NostrQuery> query;
  {
    auto inner = lock_inner_recovering();
    auto nostr = nostr_of(*this);
    if (!nostr) return std::nullopt;
    auto next = nostr->get_next_query();
    if (!next) {
      KLOG_ERROR(kHostbindTarget, "Failed to build a Nostr resolution query", {"error", next.error().display()});
      return std::nullopt;
    }
    if (!*next) return std::nullopt;
    query = std::move(**next);
  }
  // Noted before the host receives the query, so the module already knows the id when the first
  // answer arrives. Only username lookups are noted.
  if (query->username) {
    auto inner = lock_inner_recovering();
    if (nostr_discovery_)
      nostr_discovery_->note_discovery_query_minted(query->query_id, *query->username);
  }
  // The id is moved out here, after the note above has read it.
  return NostrQuery{std::move(query->query_id), std::move(query->request)};
}

std::optional<std::string> Kestrane::nostr_get_subscription_filter(std::string subscription_id) {
  auto inner = lock_inner_recovering();
  auto nostr = nostr_of(*this);
  if (!nostr) return std::nullopt;
  auto filter = nostr->subscription_filter(subscription_id);
  if (!filter) return std::nullopt;
  return std::move(*filter);
}

std::optional<std::string> Kestrane::nostr_get_public_key() {
  auto inner = lock_inner_recovering();
  auto nostr = nostr_of(*this);
  if (!nostr) return std::nullopt;
  return nostr->public_key_hex();
}

// Tells the send road first and the transport second. A failure in the first step is logged and
// does not stop the second, so the transport still learns that the message went out.
void Kestrane::nostr_confirm_sent(std::string message_id) {
  {
    auto inner = lock_inner_recovering();
    if (auto r = inner->owners().send_road.handle_confirm_sent(message_id); !r)
      KLOG_WARN(kHostbindTarget, "Failed to apply welcome lifecycle transport confirmation (nostr)",
                {"message_id", message_id}, {"error", r.error().display()});
  }
  auto inner = lock_inner_recovering();
  if (auto nostr = nostr_of(*this)) nostr->confirm_sent(message_id);
}

void Kestrane::nostr_send_failed(std::string message_id) {
  nostr_send_failed_with_reason(std::move(message_id), std::string(kNostrSendFailed));
}

// Keeps the same order as a confirmation: the send road gets the reason and the carrier, then the
// transport is told, even if the first step failed.
void Kestrane::nostr_send_failed_with_reason(std::string message_id, std::optional<std::string> reason) {
  {
    auto inner = lock_inner_recovering();
    if (auto r = inner->owners().send_road.handle_send_failed(message_id, reason, core::TransportType::Nostr); !r)
      KLOG_WARN(kHostbindTarget, "Failed to apply welcome lifecycle transport failure (nostr)",
                {"message_id", message_id}, {"error", r.error().display()});
  }
  auto inner = lock_inner_recovering();
  if (auto nostr = nostr_of(*this)) nostr->report_send_failure(message_id);
}

std::expected<void, FfiError> Kestrane::nostr_status_changed(bool is_connected) {
  bool was_connected = false;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (nostr_discovery_) {
      // Returns the earlier report while storing the new one, which is what the edge test below
      // relies on. Without a discovery module it stays false.
      was_connected = nostr_discovery_->set_relays_connected(is_connected);
      if (auto nostr = nostr_discovery_->transport())
        nostr->set_status(is_connected ? protocol::TransportStatus::Available : protocol::TransportStatus::Disconnected);
    }
  }
  // Flushes only when the relays come up. With the module present and no earlier connection, the
  // reports true, true, false, true flush on the first and the fourth. The lock is taken again
  // because the first hold has ended.
  if (is_connected && !was_connected) {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    (*inner)->owners().send_road.flush_on_carrier_edge();
  }
  // The event is pushed on each report, repeated ones included, and after the lock is let go. A
  // connection names no previous transport; a disconnection goes from Nostr to "None".
  if (is_connected)
    push_event_json(protocol::event::TransportSwitched{std::nullopt, kNostrLabel, kNostrConnected});
  else
    push_event_json(protocol::event::TransportSwitched{kNostrLabel, "None", kNostrDisconnected});
  return {};
}

std::expected<bool, FfiError> Kestrane::resolve_username(std::string username) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Discovery that is switched off is a configuration error and not false, so the host can tell it
  // from an answer the module gave.
  if (!nostr_discovery_)
    return std::unexpected(from_protocol_error(
        protocol::ProtocolError::invalid_config(std::string(nostr_discovery::kUsernameDiscoveryDisabled))));
  auto r = nostr_discovery_->resolve_username(username);
  if (!r) return std::unexpected(from_protocol_error(std::move(r.error())));
  return *r;
}

}  // namespace kestrane::ffi
