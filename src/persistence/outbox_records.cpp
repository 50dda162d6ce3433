/*
 * Stores sent messages that still await an outcome and rebuilds the outbox from them at a restart.
 * The restore runs in a fixed order: read and decode each record, drop those past their lifetime,
 * cut the rest to capacity, then renew the send time of entries that waited too long. Its deletes
 * draw on one budget, and when that runs out the remaining records stay on disk for a later
 * launch. Events for the host are gathered in the result, with those for unreadable records after
 * those for expired and surplus ones.
 */
#include "persistence/outbox_records.h"

#include <algorithm>
#include <limits>

#include "base/json_record.h"
#include "base/json_types.h"
#include "base/log.h"
#include "persistence/loss_events.h"
#include "persistence/persist_gate.h"
#include "persistence/record_catalogue.h"
#include "persistence/stored_record_readers.h"
#include "protocol_api/event/message_events.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

// from_json switches on the index in this table, so the order here and the case numbers there must
// change together; `origin`, at 6, is the default case.
constexpr json::Field kOutboxFields[] = {{"message"},
                                         {"attempt_count"},
                                         {"first_sent_at"},
                                         {"last_sent_at"},
                                         {"last_transport", json::Presence::Optional},
                                         {"relay_pushed", json::Presence::Defaulted},
                                         {"origin", json::Presence::Defaulted}};
constexpr json::RecordLayout kOutboxLayout{"struct OutboxEntry", kOutboxFields};

// Seven days: 7 * 86'400 seconds.
constexpr std::int64_t kRelayPushWindowSecs = 604'800;
// Only quoted in the restore's budget warning; the budget itself comes from the caller's `pool`.
constexpr std::uint64_t kPoolSize = 512;
constexpr std::int64_t kMinUnixSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

// `t` less `ms` milliseconds, or nothing outside the representable range.
std::optional<base::UtcDateTime> minus_ms(const base::UtcDateTime& t, std::int64_t ms) {
  // Expects `ms` of zero or more, since only a borrow is handled, not a carry. For 10.2 s less
  // 1'500 ms, `secs` is 1 and `nanos` is 200'000'000 - 500'000'000, below zero; the borrow makes
  // them 2 and 700'000'000, which gives 8.7 s.
  std::int64_t secs = ms / 1000;
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos()) - (ms % 1000) * 1'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    ++secs;
  }
  std::int64_t out = 0;
  if (__builtin_sub_overflow(t.unix_seconds(), secs, &out)) return std::nullopt;
  if (out < kMinUnixSeconds || out > kMaxUnixSeconds) return std::nullopt;
  return base::UtcDateTime::from_unix(out, static_cast<std::uint32_t>(nanos));
}

bool is_probe(const core::Message& m) { return m.content.starts_with(kConfirmProbeMarker); }

}  // namespace

std::string OutboxRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("message");
  message.serialize(w);
  json::write_member(w, "attempt_count", attempt_count);
  json::write_member(w, "first_sent_at", first_sent_at);
  json::write_member(w, "last_sent_at", last_sent_at);
  json::write_member(w, "last_transport", last_transport);
  json::write_member(w, "relay_pushed", relay_pushed);
  // Left out when absent, unlike `last_transport`, which is written every time; the reader takes a
  // missing `origin` and a null one alike.
  if (origin) {
    w.key("origin");
    origin->serialize(w);
  }
  w.end_object();
  return out;
}

json::Result<OutboxRecord> OutboxRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<OutboxRecord> {
    std::optional<core::Message> message;
    std::uint32_t attempt_count = 0;
    base::UtcDateTime first_sent_at, last_sent_at;
    std::optional<core::TransportType> last_transport;
    bool relay_pushed = false;
    std::optional<core::PendingMessage> origin;
    auto done = json::read_record(r, kOutboxLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: {
          auto m = core::read_stored_message(r);
          if (!m) return std::unexpected(m.error());
          message.emplace(std::move(*m));
          return {};
        }
        case 1: return json::read_into(r, attempt_count);
        case 2: return json::read_into(r, first_sent_at);
        case 3: return json::read_into(r, last_sent_at);
        case 4: {
          auto t = read_optional_transport_type(r);
          if (!t) return std::unexpected(t.error());
          last_transport = *t;
          return {};
        }
        case 5: return json::read_into(r, relay_pushed);
        default: {
          auto null = r.consume_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          auto o = core::PendingMessage::deserialize(r);
          if (!o) return std::unexpected(o.error());
          origin.emplace(std::move(*o));
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    // Relies on read_record failing when `message` is missing, since the table gives that field no
    // presence mark. If it were made optional, this would dereference an empty optional.
    return OutboxRecord{std::move(*message), attempt_count, first_sent_at, last_sent_at, last_transport, relay_pushed,
                        std::move(origin)};
  });
}

// The restore deletes stored records of these same two kinds, so a kind added here needs its
// counterpart there.
bool outbox_record_wanted(const core::Message& message) {
  return message.content_type != core::ContentType::FileChunk && !is_probe(message);
}

void persist_outbox_entry(const PersistContext& ctx, const OutboxRecord& record) {
  if (!ctx.state_store || !outbox_record_wanted(record.message)) return;
  // The key must be this text form of the id: the restore's later deletes rebuild it from the
  // decoded message instead of keeping the listed key.
  const std::string id = core::display_message_id(record.message.id);
  const std::string json = record.to_json();
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kOutboxKeyType, id, base::as_bytes(json));
  if (!stored)
    KLOG_WARN(kStorageLogTarget, "Failed to persist outbox entry", {"message_id", id},
              {"error", stored.error().display()});
}

void delete_outbox_key(protocol::ProtocolStateStorageProvider* store, std::string_view key_id) {
  if (!store) return;
  if (auto removed = store->remove(kOutboxKeyType, key_id); !removed)
    KLOG_WARN(kStorageLogTarget, "Failed to delete outbox key", {"message_id", std::string(key_id)},
              {"error", removed.error().display()});
}

std::expected<OutboxRestore, protocol::ProtocolError> restore_outbox_records(const PersistContext& ctx,
                                                                            std::uint64_t& pool,
                                                                            std::int64_t lifetime_ms) {
  OutboxRestore result;
  if (!ctx.state_store) return result;
  auto& store = *ctx.state_store;
  auto listed = store.list_keys(kOutboxKeyType);
  std::vector<std::string> keys;
  if (listed) {
    // NotFound means that nothing was stored and leaves `keys` empty. Other errors are returned,
    // because an empty result would look like an empty outbox.
    keys = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to list outbox entries: " + listed.error().display()));
  }

  DeleteBudget share = DeleteBudget::from_counter(pool);
  share.enforce = false;
  bool budget_stop = false;
  // Asked before an entry is handled, not in the middle of one. With `pool` at 0 the first key
  // already stops the loop: nothing is read, and all records stay on disk.
  auto budget_left = [&] { return pool > 0 && share.spent < share.share; };
  std::vector<std::string> lost;
  std::vector<OutboxRecord> survivors;
  std::uint64_t probes = 0;

  const std::size_t examined = std::min(keys.size(), kOutboxRestoreListCap);
  for (std::size_t i = 0; i < examined; ++i) {
    if (!budget_left()) {
      budget_stop = true;
      break;
    }
    const std::string& key = keys[i];
    auto read = load_protocol_state_record(ctx, store, kOutboxKeyType, key, &share);
    // No event here: the record is still on disk and may be readable at a later launch, so its
    // message has not failed.
    if (!read || std::holds_alternative<ReadSkipped>(*read)) {
      KLOG_WARN(kStorageLogTarget, "Outbox entry could not be read this session; leaving it in place",
                {"message_id", key});
      continue;
    }
    if (std::holds_alternative<ReadAbsent>(*read)) continue;
    if (std::holds_alternative<ReadDropped>(*read)) {
      KLOG_WARN(kStorageLogTarget, "Dropping unreadable outbox entry", {"message_id", key});
      // Only the key is known for such an entry; its event is made from that at the end.
      lost.push_back(key);
      continue;
    }
    const base::Bytes& value = std::get<ReadFound>(*read).value;
    auto decoded = OutboxRecord::from_json(base::as_chars(value));
    if (!decoded) {
      KLOG_WARN(kStorageLogTarget, "Dropping corrupted outbox entry", {"message_id", key},
                {"error", decoded.error().display()});
      DeleteBudget::try_spend(&share);
      delete_outbox_key(&store, key);
      lost.push_back(key);
      continue;
    }
    // persist_outbox_entry refuses this kind, so a record found here is removed with a log line
    // and no event to the host.
    if (decoded->message.content_type == core::ContentType::FileChunk) {
      KLOG_WARN(kStorageLogTarget, "Dropping persisted media outbox entry", {"message_id", key});
      DeleteBudget::try_spend(&share);
      delete_outbox_key(&store, key);
      continue;
    }
    // Also refused on writing. The host gets no event, and the log gets one line with the count
    // instead of one per probe.
    if (is_probe(decoded->message)) {
      DeleteBudget::try_spend(&share);
      delete_outbox_key(&store, key);
      ++probes;
      continue;
    }
    survivors.push_back(std::move(*decoded));
  }
  if (probes > 0)
    KLOG_INFO(kStorageLogTarget, "outbox_entry_dropped", {"event", "outbox_entry_dropped"},
              {"repair_action", "legacy_confirmation_probe"}, {"count", std::to_string(probes)});

  // Lifetime filter.
  const base::UtcDateTime now = base::UtcDateTime::from_unix_ms(ctx.env->wall_clock_ms());
  const auto relay_cutoff = minus_ms(now, kRelayPushWindowSecs * 1000);
  const auto last_cutoff = minus_ms(now, lifetime_ms);
  std::optional<base::UtcDateTime> first_cutoff;
  // If four lifetimes overflow, `first_cutoff` stays empty and no entry expires by lifetime.
  if (std::int64_t four = 0; !__builtin_mul_overflow(lifetime_ms, 4, &four)) first_cutoff = minus_ms(now, four);
  std::vector<OutboxRecord> kept;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    OutboxRecord& r = survivors[i];
    const bool relay_expired = r.relay_pushed && relay_cutoff && r.first_sent_at <= *relay_cutoff;
    // Both times must be past their limit. With a lifetime of one day, an entry first sent five
    // days ago and last sent two days ago expires. One first sent three days ago and last sent two
    // days ago stays and gets a new send time below.
    const bool lifetime_expired =
        last_cutoff && first_cutoff && r.last_sent_at <= *last_cutoff && r.first_sent_at <= *first_cutoff;
    if (!relay_expired && !lifetime_expired) {
      kept.push_back(std::move(r));
      continue;
    }
    // Goes on instead of breaking off: unexpired entries further along need no delete and must
    // still reach `kept`. A stop in the read loop above also rules out deletes here.
    if (budget_stop || !budget_left()) {
      // Neither deleted nor restored: met again at a later launch.
      budget_stop = true;
      continue;
    }
    DeleteBudget::try_spend(&share);
    const std::string id = core::display_message_id(r.message.id);
    delete_outbox_key(&store, id);
    // An entry that was pushed to a relay ends without an event, whichever limit it passed; only
    // one that never was is reported as failed.
    if (r.relay_pushed) {
      KLOG_INFO(kStorageLogTarget, "outbox_entry_dropped", {"event", "outbox_entry_dropped"}, {"message_id", id},
                {"repair_action", "relay_push_window_closed"});
    } else {
      KLOG_INFO(kStorageLogTarget, "outbox_entry_dropped", {"event", "outbox_entry_dropped"}, {"message_id", id},
                {"repair_action", "absolute_lifetime_exceeded"});
      result.events.push_back(protocol::event::MessageFailed{id, "Outbox lifetime exceeded", r.attempt_count});
    }
  }

  // Capacity: the latest sends stay.
  if (kept.size() > kOutboxRestoreCapacity) {
    // Newest send first, so the surplus is at the end; equal times keep their order. This must run
    // before the send times are renewed below, or entries that waited longest would count as the
    // latest. Within capacity nothing is sorted and the listing's order remains.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const OutboxRecord& a, const OutboxRecord& b) { return b.last_sent_at < a.last_sent_at; });
    for (std::size_t i = kOutboxRestoreCapacity; i < kept.size(); ++i) {
      // With three surplus entries and budget for one delete, the first is deleted and reported as
      // failed. The other two keep their records and get no event.
      if (budget_stop || !budget_left()) {
        budget_stop = true;
        break;
      }
      DeleteBudget::try_spend(&share);
      const std::string id = core::display_message_id(kept[i].message.id);
      delete_outbox_key(&store, id);
      result.events.push_back(protocol::event::MessageFailed{id, "Outbox capacity exceeded", kept[i].attempt_count});
    }
    // Done even when the budget ran out, so the restored outbox never exceeds the capacity;
    // surplus records still on disk are met again later.
    kept.erase(kept.begin() + kOutboxRestoreCapacity, kept.end());
  }

  for (const std::string& key : lost)
    result.events.push_back(pending_entry_loss_event(key, "Outbox entry could not be recovered from protocol-state storage"));
  if (keys.size() > kOutboxRestoreListCap)
    KLOG_WARN(kStorageLogTarget, "Outbox store listed more entries than any legitimate run can produce; ignoring the tail",
              {"listed", std::to_string(keys.size())}, {"cap", std::to_string(kOutboxRestoreListCap)});
  if (budget_stop || share.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Outbox restore spent its delete budget; the remaining entries are left on disk and restored on a later "
              "launch",
              {"deleted", std::to_string(share.attempted)}, {"budget", std::to_string(kPoolSize)});

  // Entries that waited through the downtime get a full lifetime.
  result.refreshed.assign(kept.size(), false);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!last_cutoff || kept[i].last_sent_at > *last_cutoff) continue;
    // Only the copy in memory changes; `refreshed` tells the caller which entries now differ from
    // their records. `first_sent_at` is left alone, so renewing cannot keep an entry alive past
    // the limits counted from its first send.
    kept[i].last_sent_at = now;
    result.refreshed[i] = true;
    KLOG_INFO(kStorageLogTarget, "outbox_entry_restored", {"event", "outbox_entry_restored"},
              {"message_id", core::display_message_id(kept[i].message.id)},
              {"repair_action", "ttl_refreshed_carrier_relative"});
  }
  result.restored = std::move(kept);
  return result;
}

}  // namespace kestrane::persistence
