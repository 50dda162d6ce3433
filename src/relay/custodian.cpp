/*
 * Handles both ends of message custody. As custodian, it takes frames the relay gives up on,
 * passes them through a fixed series of tests and then the quotas, evicts older frames if the
 * configuration allows it, and stores, persists and acknowledges what it accepts. As depositor, it
 * reads the receipts other nodes send back and notes who holds an outbox message and until when.
 * Each refusal and each receipt outcome goes to a counter in the custody store.
 */
#include "relay/custodian.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "persistence/persist_gate.h"
#include "protocol_api/message/reserved_markers.h"
#include "relay/custody_receipt.h"
#include "relay/relay_module.h"
#include "router/battery_gate.h"
#include "router/mesh_relay_state.h"

namespace kestrane::relay {
namespace {

using protocol::CustodyConfig;
using protocol::ProtocolStateStorageProvider;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Compares before adding, so the test itself cannot wrap. A sum that would overflow becomes the
// maximum instead of a small number that would slip under a byte limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Returns a reference so that the caller can bump the counter in place. A duplicate counts as
// absorbed, since the frame is already held.
std::uint64_t& refusal_counter(CustodyCounters& c, CustodyRefusal r) {
  switch (r) {
    case CustodyRefusal::NoRequest: return c.refused_no_request;
    case CustodyRefusal::Disabled: return c.refused_disabled;
    case CustodyRefusal::UnknownClass: return c.refused_unknown_class;
    case CustodyRefusal::NotSealed: return c.refused_not_sealed;
    case CustodyRefusal::UnprovenPeer: return c.refused_unproven_peer;
    case CustodyRefusal::NotDepositor: return c.refused_not_depositor;
    case CustodyRefusal::Duplicate: return c.absorbed;
    case CustodyRefusal::StrangerRefused: return c.refused_stranger;
    case CustodyRefusal::Battery: return c.refused_battery;
    case CustodyRefusal::DepositorFull: return c.refused_depositor_full;
    case CustodyRefusal::StoreFull: return c.refused_store_full;
  }
  return c.refused_no_request;
}

void refuse(CustodyStore& custody, const core::Message& m, CustodyRefusal r) {
  bump(refusal_counter(custody.counters(), r));
  const std::string id = core::display_message_id(m.id);
  if (r == CustodyRefusal::Duplicate) {
    KLOG_DEBUG(kCustodianTarget, "Deposit of a frame already held; absorbed", {"message_id", id});
    return;
  }
  KLOG_DEBUG(kCustodianTarget, "Frame abandoned at the drop point and not taken into custody", {"message_id", id},
             {"reason", std::string(custody_refusal_code(r))});
}

// Looks at the prefix only; what follows the marker is not examined.
bool sealed(const std::string& content) { return content.size() >= kSealedMarker.size() && content.starts_with(kSealedMarker); }

// The first refusal among the tests that need no quota arithmetic.
std::optional<CustodyRefusal> gate(const CustodyStore& custody, const router::RelayQueueEntry& e, bool stranger,
                                   bool battery_open) {
  // The order decides which reason is counted and logged when several apply. It also protects the
  // reads: the class and the previous hop are dereferenced only after the tests that they exist.
  const CustodyConfig& cfg = custody.config();
  if (!e.custody_class) return CustodyRefusal::NoRequest;
  if (!cfg.enabled) return CustodyRefusal::Disabled;
  if (*e.custody_class != kDataCustodyClass) return CustodyRefusal::UnknownClass;
  if (!sealed(e.message.content)) return CustodyRefusal::NotSealed;
  if (!e.previous_hop) return CustodyRefusal::UnprovenPeer;
  // The frame must come straight from its sender, so the peer whose quota is charged is also the
  // one named as the author.
  if (e.message.sender.as_str() != *e.previous_hop) return CustodyRefusal::NotDepositor;
  if (custody.holds(e.message.id)) return CustodyRefusal::Duplicate;
  // Setting either stranger limit to 0 turns custody for strangers off altogether.
  if (stranger && (cfg.stranger_max_entries == 0 || cfg.stranger_max_bytes == 0))
    return CustodyRefusal::StrangerRefused;
  if (!battery_open) return CustodyRefusal::Battery;
  return std::nullopt;
}

void persist_record(const persistence::PersistContext& ctx, const CustodyEntry& entry) {
  ProtocolStateStorageProvider* store = ctx.state_store;
  // Without a state store custody lives in memory only.
  if (!store) return;
  const std::string id = core::display_message_id(entry.message.id);
  const CustodyRecord record{1, entry.depositor, entry.message, static_cast<std::uint64_t>(entry.accepted_at_ms),
                             entry.custody_class};
  const std::string json = record.to_json();
  auto stored =
      persistence::persist_protocol_state_record(ctx, *store, kCustodyEntriesKeyType, id,
                                                 base::as_bytes(json));
  // A failed write is only logged; the frame stays held in memory.
  if (!stored)
    KLOG_WARN(kCustodianTarget, "Failed to persist a custody record", {"message_id", id},
              {"error", stored.error().display()});
}

}  // namespace

// These codes are the reasons written to the log by refuse.
std::string_view custody_refusal_code(CustodyRefusal r) {
  switch (r) {
    case CustodyRefusal::NoRequest: return "no_request";
    case CustodyRefusal::Disabled: return "disabled";
    case CustodyRefusal::UnknownClass: return "unknown_class";
    case CustodyRefusal::NotSealed: return "not_sealed";
    case CustodyRefusal::UnprovenPeer: return "unproven_peer";
    case CustodyRefusal::NotDepositor: return "not_depositor";
    case CustodyRefusal::Duplicate: return "duplicate";
    case CustodyRefusal::StrangerRefused: return "stranger_refused";
    case CustodyRefusal::Battery: return "battery";
    case CustodyRefusal::DepositorFull: return "depositor_full";
    case CustodyRefusal::StoreFull: return "store_full";
  }
  return "no_request";
}

// Tells the depositor that its frame is held. Every early exit counts the receipt as not sent and
// leaves the frame in custody, and nothing here tries again.
void RelayModule::send_custody_receipt(const std::string& depositor, const core::MessageId& held) {
  CustodyCounters& counters = custody_.counters();
  if (!views_.sessions.advertises_custody_receipts(depositor)) {
    KLOG_DEBUG(kCustodianTarget, "Receipt withheld: the depositor does not advertise the custody entry",
               {"depositor", depositor});
    bump(counters.receipts_not_sent);
    return;
  }
  if (!views_.storage.mls_ready()) {
    bump(counters.receipts_not_sent);
    return;
  }
  // Carries the id of the held frame, not that of the receipt message, together with the
  // configured hold time.
  const CustodyReceipt receipt{1, core::display_message_id(held), custody_.config().hold_ms};
  std::string content(protocol::kCustodyReceiptMarker);
  content += receipt.to_json();
  auto built = views_.sending.build_message(depositor, std::move(content), core::MessagePriority::Low);
  if (!built) {
    KLOG_WARN(kCustodianTarget, "Could not build a custody receipt", {"depositor", depositor},
              {"error", built.error().display()});
    bump(counters.receipts_not_sent);
    return;
  }
  if (auto signed_ok = views_.sending.sign_with_identity(*built); !signed_ok) {
    KLOG_WARN(kCustodianTarget, "Could not sign a custody receipt", {"depositor", depositor},
              {"error", signed_ok.error().display()});
    bump(counters.receipts_not_sent);
    return;
  }
  const std::string own_id = core::display_message_id(built->id);
  // The receipt's own id is noted before it goes out, so a copy coming back finds it already
  // known. The id stays noted if the send fails.
  views_.inbound.record_outbound_id(own_id);
  (void)relay_.seen().check_and_insert(own_id);
  auto sent = views_.links.send_to_link_peer(depositor, *built);
  if (!sent) {
    KLOG_DEBUG(kCustodianTarget, "Dropped a custody receipt: the arrival link is gone", {"depositor", depositor},
               {"held", receipt.id}, {"error", sent.error().display()});
    bump(counters.receipts_not_sent);
    return;
  }
  KLOG_DEBUG(kCustodianTarget, "Sent a custody receipt", {"depositor", depositor}, {"held", receipt.id},
             {"transport", std::string(protocol::transport_display_name(*sent))});
  bump(counters.receipts_sent);
}

void RelayModule::deposit_into_custody(router::RelayQueueEntry entry) {
  // A frame that failed on its way out of custody is not a new deposit. It is released back before
  // any test, which would otherwise see it as an ordinary arrival.
  if (entry.redelivery_target) {
    custody_.release_custody_redelivery(entry.message.id);
    return;
  }
  CustodyStore& store = custody_;
  const CustodyConfig& cfg = store.config();
  const bool stranger = !entry.previous_hop || !views_.sessions.has_confirmed_session(*entry.previous_hop);
  // The battery is read only when a class was requested and custody is enabled. In the other cases
  // the value is true, but that admits nothing, because gate refuses on those grounds before it
  // looks at the battery.
  const bool battery_open = !(entry.custody_class && cfg.enabled) ||
                            router::reading_permits_carrying(views_.links.battery_reading(), config_.relay);
  const std::int64_t accepted_at = env_->wall_clock_ms();

  if (auto r = gate(store, entry, stranger, battery_open)) {
    refuse(store, entry.message, *r);
    return;
  }
  // The gate has passed, so the previous hop is present and equals the sender.
  const std::string depositor = *entry.previous_hop;
  const std::uint64_t entry_limit = stranger ? cfg.stranger_max_entries : cfg.max_entries_per_depositor;
  const std::uint64_t byte_limit = stranger ? cfg.stranger_max_bytes : cfg.max_bytes_per_depositor;
  const std::uint64_t s = custody_size_of(entry.message);
  // A frame larger than the whole byte allowance can never fit, so it is refused before anything
  // is evicted for it.
  if (s > byte_limit) {
    refuse(store, entry.message, CustodyRefusal::DepositorFull);
    return;
  }

  std::vector<core::MessageId> evicted;
  // Only the entry in memory goes now. The ids are collected so that the persisted records can be
  // deleted once the outcome is known, on acceptance as well as on refusal.
  auto evict = [&](const core::MessageId& id) {
    store.remove(id);
    bump(store.counters().evicted);
    evicted.push_back(id);
  };
  // Evictions already made stay made when the deposit is then refused.
  auto refuse_after_evictions = [&](CustodyRefusal r) {
    for (const core::MessageId& id : evicted) delete_custody_record(views_.storage.persist_context().state_store, id);
    refuse(store, entry.message, r);
  };

  // Makes room within the depositor's own share first, at the cost of its own oldest frames. With
  // a limit of 1,000 bytes, three held frames of 300 and a new one of 250, one eviction leaves 600
  // + 250 = 850, which fits. The usage is read again on each pass because an eviction changes it.
  while (true) {
    const DepositorUsage row = store.usage_of(depositor);
    if (row.count < entry_limit && sat_add(row.bytes, s) <= byte_limit) break;
    if (cfg.refuse_when_full) return refuse_after_evictions(CustodyRefusal::DepositorFull);
    const std::optional<core::MessageId> victim = store.oldest(depositor);
    // Nothing is left to evict and the frame still does not fit, as with an entry limit of 0; this
    // also ends the loop.
    if (!victim) return refuse_after_evictions(CustodyRefusal::DepositorFull);
    evict(*victim);
  }
  // Without this test a frame larger than the whole store would make the loop below evict every
  // depositor's frames before being refused.
  if (s > cfg.max_bytes) return refuse_after_evictions(CustodyRefusal::StoreFull);
  // The same for the store as a whole, except that the victim is now the oldest frame of any
  // depositor. The count must be strictly below the limit, since the new frame adds one.
  while (!(store.total_entries() < cfg.max_entries && sat_add(store.total_bytes(), s) <= cfg.max_bytes)) {
    if (cfg.refuse_when_full) return refuse_after_evictions(CustodyRefusal::StoreFull);
    const std::optional<core::MessageId> victim = store.oldest();
    if (!victim) return refuse_after_evictions(CustodyRefusal::StoreFull);
    evict(*victim);
  }

  // The message is moved out of the entry here, so neither refusal path may be used from this
  // point on: both read it.
  CustodyEntry held{std::move(entry.message), depositor, *entry.custody_class, std::nullopt, {}, accepted_at, s};
  // The id and the class are copied before the entry is moved into the store, as the log and the
  // receipt still need them.
  const core::MessageId id = held.message.id;
  const std::string custody_class = held.custody_class;
  store.insert(std::move(held));
  bump(store.counters().accepted);
  for (const core::MessageId& e : evicted) delete_custody_record(views_.storage.persist_context().state_store, e);
  // The local entry has been moved from, so the record is written from the stored one.
  if (const CustodyEntry* e = store.find(id)) persist_record(views_.storage.persist_context(), *e);
  KLOG_DEBUG(kCustodianTarget, "Took a frame into custody", {"message_id", core::display_message_id(id)},
             {"depositor", depositor}, {"class", custody_class}, {"evicted", std::to_string(evicted.size())});
  // Comes last, so that the depositor hears of custody only after the frame is in the store.
  send_custody_receipt(depositor, id);
}

// Notes that a custodian holds one of this node's messages. The body is what the peer claims, so
// it has to parse, carry a valid id and name a message still in the outbox; otherwise it is
// counted as refused and changes nothing.
void RelayModule::record_custody_receipt(const std::string& custodian, std::string_view body,
                                         std::uint64_t receipt_timestamp_ms) {
  CustodyCounters& counters = custody_.counters();
  auto receipt = CustodyReceipt::parse(body);
  if (!receipt) {
    KLOG_DEBUG(kCustodianTarget, "Refused a malformed custody receipt", {"custodian", custodian},
               {"error", std::string(custody_receipt_error_name(receipt.error()))});
    bump(counters.receipts_refused);
    return;
  }
  auto id = core::parse_message_id(receipt->id);
  if (!id) {
    bump(counters.receipts_refused);
    return;
  }
  if (!views_.outbox.outbox_holds(*id)) {
    KLOG_DEBUG(kCustodianTarget, "Custody receipt names nothing in the outbox", {"custodian", custodian},
               {"message_id", receipt->id});
    bump(counters.receipts_refused);
    return;
  }
  // A negative lifetime counts as 0. The claimed hold is then cut to the outbox lifetime, so a
  // peer cannot claim to hold a message for longer than that.
  const std::int64_t lifetime = std::max<std::int64_t>(config_.retry.outbox_max_lifetime_ms, 0);
  const std::uint64_t hold = std::min<std::uint64_t>(receipt->hold_ms, static_cast<std::uint64_t>(lifetime));
  // A timestamp beyond the signed range would turn negative in the cast, so it is clamped first.
  const std::int64_t stamp = receipt_timestamp_ms > static_cast<std::uint64_t>(kI64Max)
                                 ? kI64Max
                                 : static_cast<std::int64_t>(receipt_timestamp_ms);
  // The earlier of the two clocks counts. With a hold of 60,000 at local time 1,000,000, a stamp
  // of 990,000 gives an end at 1,050,000, while a stamp of 1,020,000 gives 1,060,000, so a stamp
  // from the future gains no extra time.
  const std::int64_t start = std::min(env_->wall_clock_ms(), stamp);
  const std::int64_t span = static_cast<std::int64_t>(std::min<std::uint64_t>(hold, static_cast<std::uint64_t>(kI64Max)));
  std::int64_t until;
  // On overflow the content of the result is not the true sum, so the end is set to the largest
  // time instead.
  if (__builtin_add_overflow(start, span, &until)) until = kI64Max;
  holders_.record(*id, custodian, until);
  KLOG_DEBUG(kCustodianTarget, "Recorded a custody receipt", {"custodian", custodian}, {"message_id", receipt->id},
             {"hold_ms", std::to_string(hold)});
  bump(counters.receipts_recorded);
}

}  // namespace kestrane::relay
