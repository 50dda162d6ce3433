/*
 * Registers groups with the Internet relay and sends a group message as one tracked broadcast,
 * falling back to per-member copies under the same message id. Each broadcast the relay takes is
 * kept in relay_broadcasts_ until a delivery report, the expiry pass, a full table or the loss of
 * the relay takes it out. Whoever takes an entry out must settle it: send it again and put it
 * back, or cover the members with copies. Both expiry passes compare wall-clock stamps with a
 * fixed window, so they must be run regularly. broadcast_allowed links the two halves, since a
 * group has to be synced before it may be broadcast to.
 */
#include "group_delivery/group_relay_delivery.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "base/uuid.h"
#include "group_delivery/relay_frames.h"
#include "groups/group_message_payload.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::group_delivery {
namespace {

namespace event = protocol::event;

// Text of nothing but white space gives an empty string, which the callers test for. For "  ab "
// first is 2 and last is 3, so the length is 3 - 2 + 1 = 2.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Reuses the stored ciphertext, epoch and sealed record, so the fallback needs no new encryption
// and keeps the broadcast's message id.
groups::GroupCopies copies_of(const std::string& message_id, const RelayBroadcastTracker& entry,
                              std::vector<std::string> members) {
  // Initialised by position: the order here has to follow the member order of GroupCopies, and two
  // swapped strings would still compile.
  return groups::GroupCopies{entry.group_id, std::move(members), message_id,        entry.ciphertext,
                             entry.epoch,    entry.reply_to,     entry.forward_info, entry.priority,
                             entry.sealed};
}

}  // namespace

// ---- Registration ----------------------------------------------------------

RelayResult<bool> GroupRelayDelivery::register_group_with_relay(RelayDeliveryPort& port, const std::string& group_id,
                                                                const std::optional<std::string>& name,
                                                                const std::vector<std::string>& members) {
  if (!port.switches().registration || !port.internet_relay_available()) return false;
  GroupRelayRegistration registration{group_id, std::nullopt, members, std::nullopt};
  const groups::RelayRegistrationFacts facts = port.registration_facts(group_id);
  if (name) {
    if (std::string given = trimmed(*name); !given.empty()) registration.group_name = std::move(given);
  }
  if (!registration.group_name && facts.name) {
    if (std::string stored = trimmed(*facts.name); !stored.empty()) registration.group_name = std::move(stored);
  }
  registration.is_admin = facts.is_admin;

  // Recorded below only after the hand-off succeeds, so a failed send neither uses up an attempt
  // nor restarts the answer window.
  auto sent = port.send_to_relay(std::string(protocol::kGroupRelayRegMarker) + registration.serialize());
  if (!sent) {
    KLOG_DEBUG(kGroupDeliveryTarget, "Failed to register group with relay", {"group_id", group_id},
               {"error", sent.error().display()});
    return false;
  }
  const std::uint32_t attempts = registrations_.record_sent(group_id, env_.wall_clock_ms());
  KLOG_DEBUG(kGroupDeliveryTarget, "Sent group registration to relay server", {"group_id", group_id},
             {"attempts", std::to_string(attempts)});
  return true;
}

// For a group not yet synced, true means only that the registration was handed over, not that the
// relay confirmed it. False is no error: it is what register_group_with_relay returns when it
// could not send.
RelayResult<bool> GroupRelayDelivery::request_group_relay_registration(RelayDeliveryPort& port,
                                                                       const std::string& group_id) {
  if (registrations_.is_synced(group_id)) return true;
  std::optional<std::vector<std::string>> roster = port.group_roster(group_id);
  if (!roster) return std::unexpected(protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::GroupNotFound,
                                                                         group_id));
  return register_group_with_relay(port, group_id, std::nullopt, *roster);
}

void GroupRelayDelivery::internet_relay_capabilities(std::span<const std::string> capabilities) {
  const std::size_t count = registrations_.set_capabilities(capabilities);
  KLOG_DEBUG(kGroupDeliveryTarget, "Relay capabilities updated", {"count", std::to_string(count)});
}

// Tells the host only when forget() returns true, so a call for a group it has nothing to report
// on stays silent.
void GroupRelayDelivery::group_gone(RelayDeliveryPort& port, const std::string& group_id, const std::string& reason) {
  if (registrations_.forget(group_id)) port.emit(protocol::ProtocolEvent(event::GroupRelaySyncChanged{group_id, false, reason}));
}

// Retries registrations left unanswered for 30 seconds. With a limit of 3, an entry at 1 or 2
// attempts is sent again and one at 3 is dropped. Nothing is judged while the relay is
// unavailable, so an outage does not by itself end a pending registration.
void GroupRelayDelivery::expire_relay_registrations(RelayDeliveryPort& port) {
  if (!port.switches().registration || !registrations_.has_pending() || !port.internet_relay_available()) return;
  // Held as a value of its own, because the loop changes registrations_ through record_sent and
  // drop_pending.
  const auto due = registrations_.registrations_due(env_.wall_clock_ms() - kRelayRegistrationWindowMs);
  for (const auto& [group_id, attempts] : due) {
    // A group whose roster is no longer cached is not worth another attempt; it falls through to
    // the drop below.
    const bool known = port.roster_cached(group_id);
    const bool synced = registrations_.is_synced(group_id);
    if (attempts < kRelayRegistrationAttempts && known && !synced) {
      // A hand-off that fails leaves the entry as it was, to be tried again.
      if (auto roster = port.group_roster(group_id)) (void)register_group_with_relay(port, group_id, std::nullopt, *roster);
      continue;
    }
    // Reached when the attempts are used up, the roster is not cached, or the group is synced
    // after all. The host hears "ack_timeout" only in the first case, and only if neither of the
    // others holds as well.
    registrations_.drop_pending(group_id);
    KLOG_DEBUG(kGroupDeliveryTarget, "Expired unanswered relay group registration", {"group_id", group_id},
               {"attempts", std::to_string(attempts)});
    if (attempts >= kRelayRegistrationAttempts && known && !synced)
      port.emit(protocol::ProtocolEvent(event::GroupRelaySyncChanged{group_id, false, "ack_timeout"}));
  }
}

// ---- Broadcasts ------------------------------------------------------------

bool GroupRelayDelivery::broadcast_allowed(RelayDeliveryPort& port, const std::string& group_id) const {
  // The answer holds for this moment only, so expire_relay_broadcasts asks again before each
  // re-send. send_group_relay_broadcast does not ask, which leaves the check to its caller.
  return port.switches().broadcast && registrations_.is_synced(group_id) &&
         registrations_.has_capability(kGroupDeliveryCapability) && port.internet_relay_available();
}

// Serves both the first send and the re-sends. The payload carries the same message_id each time,
// so a report on any of the attempts finds the same tracker entry.
RelayResult<void> GroupRelayDelivery::send_relay_broadcast_content(RelayDeliveryPort& port,
                                                                   const std::string& message_id,
                                                                   const RelayBroadcastTracker& entry) {
  const groups::GroupMlsMessagePayload payload{entry.group_id,     entry.ciphertext, entry.epoch, entry.reply_to,
                                               entry.forward_info, message_id,       entry.sealed};
  // The id of the carrying message is dropped: reports are matched by the message_id inside the
  // payload.
  auto sent = port.send_to_relay(std::string(groups::kGroupRelayBroadcastMarker) + payload.serialize());
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// The order matters: hand over, make room, then insert. The new entry is not in the table while
// room is made, so it cannot be picked as the oldest.
RelayResult<std::string> GroupRelayDelivery::send_group_relay_broadcast(RelayDeliveryPort& port,
                                                                        const groups::GroupCopies& copies) {
  // One id serves as table key, payload id and id of any later per-member copies.
  const std::string message_id = base::Uuid::new_v4(env_).to_string();
  RelayBroadcastTracker entry{copies.group_id, copies.ciphertext,   copies.reply_to, copies.forward_info,
                              copies.epoch,    env_.wall_clock_ms(), 1,               copies.priority,
                              copies.sealed};
  // Sent before room is made, so a failed hand-off pushes no older broadcast out of the table.
  if (auto sent = send_relay_broadcast_content(port, message_id, entry); !sent)
    return std::unexpected(std::move(sent.error()));
  // These entries have already left the table, so without the downgrade here nothing would follow
  // them up any more.
  for (auto& [old_id, old_entry] : relay_broadcasts_.make_room()) {
    KLOG_WARN(kGroupDeliveryTarget, "Relay broadcast tracker full, downgrading oldest to per-member fan-out",
              {"msg_id", old_id});
    downgrade_relay_broadcast(port, old_id, old_entry);
  }
  // Stamped again because the hand-off and the downgrades may have taken time; the report window
  // starts when the entry is stored.
  entry.sent_at_ms = env_.wall_clock_ms();
  relay_broadcasts_.insert(message_id, std::move(entry));
  KLOG_DEBUG(kGroupDeliveryTarget, "Sent group message via relay broadcast, awaiting delivery report",
             {"group_id", copies.group_id}, {"msg_id", message_id});
  return message_id;
}

// Makes an unknown group look like one without members, so callers need no separate path for it.
std::vector<std::string> GroupRelayDelivery::roster_or_empty(RelayDeliveryPort& port, const std::string& group_id) {
  return port.group_roster(group_id).value_or(std::vector<std::string>{});
}

// Works on an entry already taken out of the table and does not touch the table itself. The whole
// roster is addressed, since no report has told who was reached. A failure is logged and not
// retried.
void GroupRelayDelivery::downgrade_relay_broadcast(RelayDeliveryPort& port, const std::string& message_id,
                                                   const RelayBroadcastTracker& entry) {
  std::vector<std::string> roster = roster_or_empty(port, entry.group_id);
  KLOG_INFO(kGroupDeliveryTarget, "Downgrading relay group broadcast to per-member fan-out",
            {"group_id", entry.group_id}, {"msg_id", message_id}, {"members", std::to_string(roster.size())});
  // With no roster there is nobody to address, and the broadcast ends here.
  if (roster.empty()) return;
  auto sent = port.send_group_copies(copies_of(message_id, entry, std::move(roster)));
  if (!sent)
    KLOG_ERROR(kGroupDeliveryTarget, "Failed to downgrade group broadcast to per-member fan-out",
               {"group_id", entry.group_id}, {"msg_id", message_id}, {"error", sent.error().display()});
}

// If the pass runs on time, a broadcast sent at 0 ms is sent again at 60000 (attempts 2) and
// 120000 (attempts 3), then downgraded at 180000.
void GroupRelayDelivery::expire_relay_broadcasts(RelayDeliveryPort& port) {
  if (relay_broadcasts_.empty()) return;
  // due() returns copies of the ids, so the loop may take and insert entries freely, and one put
  // back is not visited again in this pass.
  for (const std::string& id : relay_broadcasts_.due(env_.wall_clock_ms() - kBroadcastReportWindowMs)) {
    std::optional<RelayBroadcastTracker> entry = relay_broadcasts_.take(id);
    if (!entry) continue;
    if (broadcast_allowed(port, entry->group_id) && entry->attempts < kBroadcastAttempts) {
      // Only a hand-off the relay transport really took counts as a re-send.
      auto sent = send_relay_broadcast_content(port, id, *entry);
      if (sent) {
        ++entry->attempts;
        KLOG_WARN(kGroupDeliveryTarget, "Group broadcast delivery report lost, re-sent broadcast",
                  {"group_id", entry->group_id}, {"msg_id", id}, {"attempts", std::to_string(entry->attempts)});
        // A fresh stamp gives the re-sent broadcast a full window; with the old one it would be
        // due again on the next pass.
        entry->sent_at_ms = env_.wall_clock_ms();
        relay_broadcasts_.insert(id, std::move(*entry));
        continue;
      }
      KLOG_WARN(kGroupDeliveryTarget, "Failed to re-send group broadcast to the relay", {"group_id", entry->group_id},
                {"msg_id", id}, {"error", sent.error().display()});
    }
    // Reached when broadcasting is no longer allowed, the attempts are used up or the re-send
    // failed. A failed re-send is thus not tried again but goes straight to copies.
    downgrade_relay_broadcast(port, id, *entry);
  }
}

RelayResult<void> GroupRelayDelivery::handle_group_delivery_report(RelayDeliveryPort& port,
                                                                   std::string_view report_json) {
  auto report = RelayGroupDeliveryReport::from_json(report_json);
  if (!report)
    return std::unexpected(protocol::ProtocolError::serialization("Parse group delivery report: " +
                                                                  report.error().display()));
  // Points into the table, so it may be used only until take() below removes the entry.
  const RelayBroadcastTracker* armed = relay_broadcasts_.find(report->message_id);
  // This is also the normal end for a late or repeated report, whose broadcast was already settled
  // or downgraded.
  if (armed == nullptr) {
    KLOG_DEBUG(kGroupDeliveryTarget, "Group delivery report correlates with no in-flight broadcast, ignoring",
               {"group_id", report->group_id}, {"msg_id", report->message_id});
    return {};
  }
  // The entry stays armed, so a matching report or the expiry pass can still settle it.
  if (armed->group_id != report->group_id) {
    KLOG_WARN(kGroupDeliveryTarget, "Group delivery report names a different group than the armed broadcast, ignoring",
              {"report_group", report->group_id}, {"armed_group", armed->group_id}, {"msg_id", report->message_id});
    return {};
  }
  // The dereference holds because find() has just found this id. From here on the broadcast is
  // settled, whatever becomes of the copies.
  RelayBroadcastTracker entry = *relay_broadcasts_.take(report->message_id);
  for (const RelayGroupDeliveryMiss& miss : report->missed)
    KLOG_DEBUG(kGroupDeliveryTarget, "Relay reports group member missed", {"group_id", report->group_id},
               {"member", miss.username}, {"reason", miss.reason});

  // Worked out before the report's lists are moved into the event below.
  const std::vector<std::string> unreached =
      unreached_members(roster_or_empty(port, entry.group_id), port.local_user_id(), *report);
  std::vector<std::string> reissued;
  if (!unreached.empty()) {
    KLOG_INFO(kGroupDeliveryTarget, "Re-sending group message per-member to members the relay did not reach",
              {"group_id", entry.group_id}, {"msg_id", report->message_id}, {"count", std::to_string(unreached.size())});
    // A failure here does not fail the call: reissued stays empty and the event still goes out.
    auto sent = port.send_group_copies(copies_of(report->message_id, entry, unreached));
    if (!sent)
      KLOG_ERROR(kGroupDeliveryTarget, "Failed to re-issue per-member copies for unreached members",
                 {"group_id", entry.group_id}, {"msg_id", report->message_id}, {"error", sent.error().display()});
    else
      reissued = std::move(sent->succeeded);
  }
  port.emit(protocol::ProtocolEvent(event::GroupMessageDeliveryReport{
      entry.group_id, report->message_id, std::move(report->delivered), std::move(report->pushed),
      std::move(reissued)}));
  return {};
}

// ---- The relay's availability ----------------------------------------------

void GroupRelayDelivery::relay_availability_pass(RelayDeliveryPort& port) {
  // Returns before the stored state is updated, so a change that happens while registration is off
  // is noticed once it is on again.
  if (!port.switches().registration) return;
  const bool available = port.internet_relay_available();
  // Stores the new state and yields the old one, so each change is acted on once. The state starts
  // as false, which makes the first pass with a relay present count as its return.
  const bool before = std::exchange(relay_was_available_, available);
  if (available && !before) {
    for (const std::string& group_id : port.cached_groups()) {
      if (registrations_.is_synced(group_id)) continue;
      auto roster = port.group_roster(group_id);
      if (!roster) continue;
      (void)register_group_with_relay(port, group_id, std::nullopt, *roster);
    }
  } else if (!available && before) {
    for (const std::string& group_id : registrations_.take_all())
      port.emit(protocol::ProtocolEvent(event::GroupRelaySyncChanged{group_id, false, "internet_dropped"}));
    registrations_.clear_capabilities();
    // drain() empties the table first and the loop runs over its own list. No broadcast stays
    // armed for a relay that is gone.
    for (auto& [id, entry] : relay_broadcasts_.drain()) downgrade_relay_broadcast(port, id, entry);
  }
}

}  // namespace kestrane::group_delivery
