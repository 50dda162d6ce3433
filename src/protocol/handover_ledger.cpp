#include "protocol/handover_ledger.h"

#include "base/log.h"
#include "crypto/secret_bytes.h"
#include "persistence/handover_records.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/receive_event_builders.h"

namespace kestrane::protocol {
namespace {

using persistence::kHandoverGroupReceivedKeyType;
using persistence::kHandoverOutcomesKeyType;
using persistence::kHandoverReceivedKeyType;
using persistence::kStorageLogTarget;

constexpr const char* kHandoverReceiveTarget = "kestrane::protocol::receive";

bool handover_acknowledgement_withheld(std::string_view id) {
  KLOG_WARN(kHandoverReceiveTarget, "Not acknowledging a message that could not be kept until its host has it",
            {"message_id", std::string(id)});
  return false;
}

template <class LedgerState>
persistence::PersistContext handover_context(const LedgerState& s) {
  persistence::PersistContext ctx;
  ctx.state_store = s.store.get();
  ctx.record_key = s.record_key;
  ctx.env = s.env;
  return ctx;
}

template <class LedgerState>
bool write_handover(const LedgerState& s, std::string_view key_type, const std::string& id, const std::string& json,
                    persistence::RecordWrite write = persistence::RecordWrite::Ordinary) {
  const persistence::PersistContext ctx = handover_context(s);
  auto stored = persistence::persist_protocol_state_record(ctx, *s.store, key_type, id, base::as_bytes(json), write);
  if (!stored) {
    KLOG_WARN(kStorageLogTarget, "Failed to persist an event awaiting hand-over", {"key_type", std::string(key_type)},
              {"message_id", id}, {"error", stored.error().display()});
    return false;
  }
  return true;
}

// Every key of a family, at most the cap; a store that cannot list is logged.
std::vector<std::string> listed_handover_keys(ProtocolStateStorageProvider& store, std::string_view key_type) {
  auto listed = store.list_keys(key_type);
  if (!listed) {
    if (listed.error().kind() != ProtocolStateError::Kind::NotFound)
      KLOG_WARN(kStorageLogTarget, "Failed to list events awaiting hand-over", {"key_type", std::string(key_type)},
                {"error", listed.error().display()});
    return {};
  }
  if (listed->size() > kHandoverRestoreCap) listed->resize(kHandoverRestoreCap);
  return std::move(*listed);
}

}  // namespace

std::optional<HandoverKey> handover_key_of(const ProtocolEvent& event) {
  if (const auto* e = event.get<event::MessageReceived>()) return HandoverKey{HandoverKey::Kind::Received, e->message_id};
  if (const auto* e = event.get<event::GroupMessageReceived>())
    return HandoverKey{HandoverKey::Kind::GroupReceived, e->message_id};
  if (const auto* e = event.get<event::MessageDelivered>()) return HandoverKey{HandoverKey::Kind::Outcome, e->message_id};
  if (const auto* e = event.get<event::MessageFailed>()) return HandoverKey{HandoverKey::Kind::Outcome, e->message_id};
  return std::nullopt;
}

void HandoverLedger::attach(std::shared_ptr<ProtocolStateStorageProvider> store, std::optional<RecordKey> record_key,
                            base::Env* env) {
  auto s = base::lock_or_recover(state_);
  s->store = std::move(store);
  if (s->record_key) crypto::secure_zero(*s->record_key);
  s->record_key = record_key;
  s->env = env;
  attached_.store(s->store != nullptr, std::memory_order_release);
}

void HandoverLedger::detach() {
  auto s = base::lock_or_recover(state_);
  s->store.reset();
  attached_.store(false, std::memory_order_release);
  if (s->record_key) crypto::secure_zero(*s->record_key);
  s->record_key.reset();
  s->received.clear();
  s->marks.clear();
  s->group_received.clear();
  s->group_marks.clear();
  s->outcomes.clear();
}

bool HandoverLedger::kept_for_acknowledgement(const core::Message& message, std::string_view transport,
                                              bool encrypted) {
  if (!message.requires_ack || !may_hold() || hold_received(message, transport, encrypted)) return true;
  return handover_acknowledgement_withheld(core::display_message_id(message.id));
}

bool HandoverLedger::kept_for_acknowledgement(std::string_view carrying_id, const event::GroupMessageReceived& event) {
  if (!may_hold() || hold_group_received(carrying_id, event)) return true;
  return handover_acknowledgement_withheld(carrying_id);
}

bool HandoverLedger::kept_as_seen(std::string_view id) {
  if (!may_hold()) return true;
  auto s = base::lock_or_recover(state_);
  if (!s->store) return true;
  const std::string key(id);
  if (s->marks.contains(key) || s->received.contains(key)) return true;
  persistence::ReceivedHandoverRecord mark;
  if (!write_handover(*s, kHandoverReceivedKeyType, key, mark.to_json())) return handover_acknowledgement_withheld(key);
  s->marks.insert(key);
  return true;
}

bool HandoverLedger::hold_received(const core::Message& message, std::string_view transport, bool encrypted) {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return false;
  const std::string id = core::display_message_id(message.id);
  persistence::ReceivedHandoverRecord record{message, std::string(transport), encrypted};
  if (!write_handover(*s, kHandoverReceivedKeyType, id, record.to_json())) return false;
  s->marks.erase(id);
  s->received.insert(id);
  return true;
}

bool HandoverLedger::hold_group_received(std::string_view carrying_id, const event::GroupMessageReceived& event) {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return false;
  const std::string key(carrying_id);
  persistence::GroupHandoverRecord record{event};
  if (!write_handover(*s, kHandoverGroupReceivedKeyType, key, record.to_json())) return false;
  s->group_marks.erase(key);
  auto [it, fresh] = s->group_received.try_emplace(event.message_id, key);
  // One record per group message: an earlier copy's would never be handed over.
  if (!fresh && it->second != key) {
    (void)s->store->remove(kHandoverGroupReceivedKeyType, it->second);
    it->second = key;
  }
  return true;
}

void HandoverLedger::hold_outcome(const ProtocolEvent& event) {
  const auto* delivered = event.get<event::MessageDelivered>();
  const auto* failed = delivered ? nullptr : event.get<event::MessageFailed>();
  if ((!delivered && !failed) || !may_hold()) return;
  const std::string& id = delivered ? delivered->message_id : failed->message_id;
  auto s = base::lock_or_recover(state_);
  // A deferred event is held when deferred, and met again when raised.
  if (!s->store || s->outcomes.contains(id)) return;
  persistence::OutcomeHandoverRecord record;
  if (delivered) {
    record.latency_ms = delivered->latency_ms;
    record.hop_count = delivered->hop_count;
    record.transport = delivered->transport;
  } else {
    record.delivered = false;
    record.reason = failed->reason;
    record.retry_count = failed->retry_count;
  }
  if (write_handover(*s, kHandoverOutcomesKeyType, id, record.to_json())) s->outcomes.insert(id);
}

// What records that the host has an event is unawaited: nothing leaving
// waits on it, and lost in a power cut it costs that event raised again.
void HandoverLedger::handed_over(const HandoverKey& key) {
  constexpr auto unawaited = persistence::RecordWrite::Unawaited;
  auto s = base::lock_or_recover(state_);
  if (!s->store) return;
  if (key.kind == HandoverKey::Kind::Outcome) {
    if (s->outcomes.erase(key.message_id) == 0) return;
    if (auto r = s->store->remove_unawaited(kHandoverOutcomesKeyType, key.message_id); !r)
      KLOG_WARN(kStorageLogTarget, "Failed to delete a handed-over event", {"message_id", key.message_id},
                {"error", r.error().display()});
    return;
  }
  if (key.kind == HandoverKey::Kind::GroupReceived) {
    auto it = s->group_received.find(key.message_id);
    if (it == s->group_received.end()) return;
    const std::string carrying = std::move(it->second);
    s->group_received.erase(it);
    persistence::GroupHandoverRecord mark;
    if (write_handover(*s, kHandoverGroupReceivedKeyType, carrying, mark.to_json(), unawaited))
      s->group_marks.insert(carrying);
    return;
  }
  if (s->received.erase(key.message_id) == 0) return;
  persistence::ReceivedHandoverRecord mark;
  if (write_handover(*s, kHandoverReceivedKeyType, key.message_id, mark.to_json(), unawaited))
    s->marks.insert(key.message_id);
}

void HandoverLedger::seen_set_written() {
  auto s = base::lock_or_recover(state_);
  if (!s->store) return;
  // After the seen set in the journal's one sequence: never durable without it.
  for (const std::string& id : s->marks) (void)s->store->remove_unawaited(kHandoverReceivedKeyType, id);
  for (const std::string& id : s->group_marks) (void)s->store->remove_unawaited(kHandoverGroupReceivedKeyType, id);
  s->marks.clear();
  s->group_marks.clear();
}

HandoverLedger::Restored HandoverLedger::restore(persistence::DeleteBudget* budget) {
  Restored out;
  auto s = base::lock_or_recover(state_);
  if (!s->store) return out;
  const persistence::PersistContext ctx = handover_context(*s);
  auto read = [&](std::string_view key_type, const std::string& id) -> std::optional<std::string> {
    auto loaded = persistence::load_protocol_state_record(ctx, *s->store, key_type, id, budget);
    if (!loaded) return std::nullopt;
    auto* found = std::get_if<persistence::ReadFound>(&*loaded);
    if (!found) return std::nullopt;
    return std::string(base::as_chars(found->value));
  };
  auto drop = [&](std::string_view key_type, const std::string& id, const std::string& error) {
    KLOG_WARN(kStorageLogTarget, "Dropping unreadable event awaiting hand-over", {"key_type", std::string(key_type)},
              {"message_id", id}, {"error", error});
    if (persistence::DeleteBudget::try_spend(budget)) (void)s->store->remove(key_type, id);
  };
  // A received family: each record's carrying frame is seen, and one with
  // content is taken up by `take` (a mark is one without).
  auto restore_received = [&](std::string_view key_type, auto parse, auto take) {
    for (const std::string& id : listed_handover_keys(*s->store, key_type)) {
      auto text = read(key_type, id);
      if (!text) continue;
      auto record = parse(*text);
      if (!record || record->version != 1 || !core::parse_message_id(id)) {
        drop(key_type, id, record ? "unknown version" : record.error().display());
        continue;
      }
      out.seen_ids.push_back(id);
      take(id, *record);
    }
  };
  restore_received(kHandoverReceivedKeyType, persistence::ReceivedHandoverRecord::from_json,
                   [&](const std::string& id, persistence::ReceivedHandoverRecord& record) {
                     if (!record.message) {
                       s->marks.insert(id);
                       return;
                     }
                     s->received.insert(id);
                     out.events.emplace_back(event::message_received_from(*record.message, record.transport,
                                                                          record.message->timestamp, record.encrypted));
                   });
  restore_received(kHandoverGroupReceivedKeyType, persistence::GroupHandoverRecord::from_json,
                   [&](const std::string& id, persistence::GroupHandoverRecord& record) {
                     if (!record.event) {
                       s->group_marks.insert(id);
                       return;
                     }
                     if (!s->group_received.try_emplace(record.event->message_id, id).second) {
                       // A second copy of one group message is raised once.
                       if (persistence::DeleteBudget::try_spend(budget))
                         (void)s->store->remove(kHandoverGroupReceivedKeyType, id);
                       return;
                     }
                     out.events.emplace_back(std::move(*record.event));
                   });
  for (const std::string& id : listed_handover_keys(*s->store, kHandoverOutcomesKeyType)) {
    auto text = read(kHandoverOutcomesKeyType, id);
    if (!text) continue;
    auto record = persistence::OutcomeHandoverRecord::from_json(*text);
    auto parsed = core::parse_message_id(id);
    if (!record || record->version != 1 || !parsed) {
      drop(kHandoverOutcomesKeyType, id, record ? "unknown version" : record.error().display());
      continue;
    }
    s->outcomes.insert(id);
    out.settled.push_back(*parsed);
    if (record->delivered)
      out.events.emplace_back(event::MessageDelivered{id, record->latency_ms, record->hop_count, record->transport});
    else
      out.events.emplace_back(event::MessageFailed{id, record->reason, record->retry_count});
  }
  return out;
}

bool HandoverLedger::attached() const { return base::lock_or_recover(state_)->store != nullptr; }

std::size_t HandoverLedger::held_count() const {
  auto s = base::lock_or_recover(state_);
  return s->received.size() + s->group_received.size() + s->outcomes.size();
}

}  // namespace kestrane::protocol
