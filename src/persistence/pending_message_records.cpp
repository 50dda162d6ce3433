#include "persistence/pending_message_records.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "core/identifier.h"
#include "persistence/loss_events.h"
#include "persistence/persist_gate.h"
#include "persistence/queue_entry_clearing.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

namespace json = base::json;

constexpr json::Field kRecordFields[] = {{"recipient"}, {"message"}};
constexpr json::RecordSpec kRecordSpec{"struct PendingMessageRecord", kRecordFields};

constexpr std::string_view kCapacityReason = "Pending session queue capacity exceeded";
constexpr std::string_view kInvalidRecipientReason =
    "Recipient is not a valid user ID; queued message cannot be delivered";
constexpr std::string_view kLifetimeReason = "Pending session lifetime exceeded";
constexpr std::string_view kLostReason =
    "Queued message awaiting session establishment could not be recovered from protocol-state storage";

std::string id_text(const core::PendingMessage& m) { return core::display_message_id(m.message_id); }

bool older(const core::PendingMessage& a, const core::PendingMessage& b) {
  if (a.queued_at != b.queued_at) return a.queued_at < b.queued_at;
  return id_text(a) < id_text(b);
}

protocol::ProtocolEvent failed(std::string id, std::string_view reason) {
  return protocol::event::MessageFailed{std::move(id), std::string(reason), 0};
}

}  // namespace

std::string PendingMessageRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("recipient");
  w.string(recipient);
  w.key("message");
  message.serialize(w);
  w.end_object();
  return out;
}

json::Result<PendingMessageRecord> PendingMessageRecord::from_json(std::string_view text) {
  return json::read_whole(text, [](json::Reader& r) -> json::Result<PendingMessageRecord> {
    PendingMessageRecord out;
    auto done = json::read_record(r, kRecordSpec, [&](std::size_t i) -> json::Result<void> {
      if (i == 0) return json::read_into(r, out.recipient);
      auto m = core::PendingMessage::deserialize(r);
      if (!m) return std::unexpected(m.error());
      out.message = std::move(*m);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  });
}

bool persist_pending_message(const PersistContext& ctx, std::string_view recipient,
                             const core::PendingMessage& message) {
  if (!ctx.state_store) return false;
  const std::string id = id_text(message);
  const std::string json = PendingMessageRecord{std::string(recipient), message}.to_json();
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kPendingMessageKeyType, id, base::as_bytes(json));
  if (!stored) {
    KLOG_WARN(kStorageLogTarget, "Failed to persist pending message", {"recipient", std::string(recipient)},
              {"message_id", id}, {"error", stored.error().display()});
    return false;
  }
  return true;
}

std::expected<PendingRestore, protocol::ProtocolError> restore_pending_message_records(const PersistContext& ctx,
                                                                                      std::uint64_t& pool,
                                                                                      std::uint64_t lifetime_ms) {
  PendingRestore result;
  if (!ctx.state_store) return result;
  auto& store = *ctx.state_store;
  auto listed = store.list_keys(kPendingMessageKeyType);
  std::vector<std::string> keys;
  if (listed) {
    keys = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to list pending messages: " + listed.error().display()));
  }

  DeleteBudget share = DeleteBudget::from_counter(pool);
  share.enforce = false;
  auto budget_left = [&] { return pool > 0 && share.spent < share.share; };
  bool budget_stop = false, walk_stop = false;
  std::size_t examined = 0;
  std::vector<std::string> unrecoverable, undeliverable;
  auto drop = [&](const std::string& key) {
    DeleteBudget::try_spend(&share);
    (void)store.remove(kPendingMessageKeyType, key);
  };

  for (const std::string& key : keys) {
    if (examined >= kPendingRestoreListCap) {
      walk_stop = true;
      break;
    }
    if (!budget_left()) {
      budget_stop = true;
      break;
    }
    auto read = load_protocol_state_record(ctx, store, kPendingMessageKeyType, key, &share);
    if (!read || std::holds_alternative<ReadSkipped>(*read)) {
      KLOG_WARN(kStorageLogTarget, "Pending message could not be read this session; leaving it in place",
                {"message_id", key});
      continue;
    }
    if (std::holds_alternative<ReadAbsent>(*read)) continue;
    if (std::holds_alternative<ReadDropped>(*read)) {
      KLOG_WARN(kStorageLogTarget, "Dropping unreadable pending message", {"message_id", key});
      unrecoverable.push_back(key);
      continue;
    }
    ++examined;
    auto decoded = PendingMessageRecord::from_json(base::as_chars(std::get<ReadFound>(*read).value));
    if (!decoded) {
      KLOG_WARN(kStorageLogTarget, "Dropping corrupted pending message", {"message_id", key},
                {"error", decoded.error().display()});
      drop(key);
      unrecoverable.push_back(key);
      continue;
    }
    const std::string own = id_text(decoded->message);
    if (own != key) {
      KLOG_WARN(kStorageLogTarget, "Dropping pending message whose record does not name its own key",
                {"message_id", key}, {"record_id", own});
      drop(key);
      unrecoverable.push_back(key);
      continue;
    }
    if (!core::UserId::parse(decoded->recipient)) {
      KLOG_WARN(kStorageLogTarget, "Dropping persisted pending message for an invalid recipient", {"message_id", key});
      drop(key);
      undeliverable.push_back(own);
      continue;
    }
    result.lists[decoded->recipient].push_back(std::move(decoded->message));
  }
  if (keys.size() > kPendingRestoreListCap)
    KLOG_WARN(kStorageLogTarget,
              "Pending message store listed more records than any legitimate run can produce; the tail is left on "
              "disk for a later launch",
              {"listed", std::to_string(keys.size())}, {"cap", std::to_string(kPendingRestoreListCap)});

  // Re-queue within the queue's bounds, oldest first per recipient.
  std::vector<std::string> lost;
  std::size_t total_count = 0;
  std::uint64_t total_bytes = 0;
  for (auto& [recipient, list] : result.lists) {
    std::sort(list.begin(), list.end(), older);
    while (list.size() > kPendingRestorePerRecipient) {
      lost.push_back(id_text(list.front()));
      list.erase(list.begin());
    }
    std::uint64_t bytes = 0;
    for (auto& m : list) {
      m.encoded_size = m.to_json().size();
      bytes += m.encoded_size;
    }
    if (bytes > kPendingRestorePerRecipientBytes) {
      std::size_t dropped = 0;
      while (!list.empty() && bytes > kPendingRestorePerRecipientBytes) {
        bytes -= std::min(bytes, list.front().encoded_size);
        lost.push_back(id_text(list.front()));
        list.erase(list.begin());
        ++dropped;
      }
      KLOG_WARN(kStorageLogTarget, "Restored pending queue exceeded the per-peer byte budget", {"recipient", recipient},
                {"dropped", std::to_string(dropped)}, {"limit", std::to_string(kPendingRestorePerRecipientBytes)});
    }
    if (list.empty()) continue;
    KLOG_INFO(kStorageLogTarget, "Restored pending messages from storage", {"recipient", recipient},
              {"count", std::to_string(list.size())});
    total_count += list.size();
    total_bytes += bytes;
    // The whole queue's bounds take the oldest entry, whoever it is for.
    while (total_count > kPendingRestoreTotal || total_bytes > kPendingRestoreTotalBytes) {
      std::vector<core::PendingMessage>* from = nullptr;
      for (auto& [_, l] : result.lists)
        if (!l.empty() && (!from || older(l.front(), from->front()))) from = &l;
      if (!from) break;
      lost.push_back(id_text(from->front()));
      total_count = total_count > 0 ? total_count - 1 : 0;
      total_bytes -= std::min(total_bytes, from->front().encoded_size);
      from->erase(from->begin());
    }
  }
  std::erase_if(result.lists, [](const auto& entry) { return entry.second.empty(); });

  for (const std::string& id : lost) {
    if (!budget_left()) {
      // The record stays and is read again at the next launch.
      budget_stop = true;
      continue;
    }
    DeleteBudget::try_spend(&share);
    if (auto parsed = core::parse_message_id(id)) clear_pending_message_entry(ctx, *parsed);
    result.events.push_back(failed(id, kCapacityReason));
  }
  if (walk_stop)
    KLOG_WARN(kStorageLogTarget,
              "Pending message store held more queued entries than one restore may walk; the remainder is left on "
              "disk for a later launch",
              {"examined", std::to_string(examined)}, {"cap", std::to_string(kPendingRestoreListCap)});
  if (budget_stop)
    KLOG_WARN(kStorageLogTarget,
              "Pending message restore spent its per-launch delete budget; the remainder is left on disk for a later "
              "launch",
              {"deleted", std::to_string(share.attempted)}, {"budget", std::to_string(kLaunchDeleteBudget)});
  for (std::string& id : undeliverable) result.events.push_back(failed(std::move(id), kInvalidRecipientReason));
  for (const std::string& key : unrecoverable) result.events.push_back(pending_entry_loss_event(key, kLostReason));

  // Messages that waited through the downtime past their lifetime go now.
  const std::int64_t now_ms = ctx.env ? ctx.env->wall_clock_ms() : 0;
  const std::uint64_t above_min =
      static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  if (lifetime_ms <= above_min) {
    const auto cutoff = base::UtcDateTime::from_unix_ms(now_ms - static_cast<std::int64_t>(lifetime_ms));
    for (auto& [recipient, list] : result.lists) {
      std::erase_if(list, [&](const core::PendingMessage& m) {
        if (m.queued_at > cutoff) return false;
        clear_pending_message_entry(ctx, m.message_id);
        result.events.push_back(failed(id_text(m), kLifetimeReason));
        return true;
      });
    }
    std::erase_if(result.lists, [](const auto& entry) { return entry.second.empty(); });
  }
  return result;
}

}  // namespace kestrane::persistence
