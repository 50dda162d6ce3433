/*
 * Reads session states, peer key packages and Welcome lifecycles back from the protocol-state
 * store into a SessionManager, and takes and puts back snapshots of its tables. Each restore walks
 * its keys and, record by record, fills memory, leaves the record on disk or drops it, depending
 * on whether it was found, unreadable or undecodable. Deletions made here first draw on the
 * DeleteBudget lent by the caller, which bounds the cleanup one launch does. Welcome records are
 * re-anchored, then repaired, before they enter their table. A failed write is logged, and the
 * value in memory stands.
 */
#include "session/session_table_restore.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "persistence/per_peer_records.h"
#include "persistence/record_catalogue.h"
#include "persistence/session_state_record.h"
#include "session/session_manager.h"
#include "session/welcome_lifecycles.h"

namespace kestrane::session {
namespace {

using persistence::kStorageLogTarget;
using persistence::SessionState;

constexpr const char* kSessionTableTarget = "kestrane::protocol";

std::string_view restored_state_name(SessionState s) { return s == SessionState::Confirmed ? "Confirmed" : "Pending"; }

// Called for a decoded state and for a bootstrapped Pending, but not for a record that could not
// be read, since no state was restored there.
void trace_restored(std::string_view peer, SessionState state) {
  KLOG_INFO(kSessionTableTarget, "session_state_restored", {"event", "session_state_restored"},
            {"session_or_group_id", std::string(peer)}, {"state", std::string(restored_state_name(state))},
            {"source_event", "initialize_mls"});
}

// Writes Pending as the first state of a session that has no usable record. A failed write does
// not stop the restore, and the transition from Absent is logged either way, because the session
// counts as Pending for this run.
void bootstrap_pending(const persistence::PersistContext& ctx, const std::string& peer) {
  if (auto written = persistence::persist_session_state(ctx, peer, SessionState::Pending, kBootstrapSource); !written)
    KLOG_WARN(kStorageLogTarget,
              "Failed to persist the bootstrapped session state; the session is Pending for this run and the record "
              "is re-derived on the next launch",
              {"session_or_group_id", peer}, {"error", written.error().display()});
  KLOG_INFO(kSessionTableTarget, "session_state_transition", {"event", "session_state_transition"},
            {"session_or_group_id", peer}, {"previous_state", "Absent"}, {"new_state", "Pending"},
            {"source_event", kBootstrapSource});
}

using LState = persistence::WelcomeLifecycleState;

// Re-anchoring cuts an expiry down to now plus the longest lifetime. Were that bound shorter than
// the normal lifetime or the repair grace, a later launch would shorten expiries that were set
// correctly.
static_assert(kWelcomeLongestLifetimeSecs >= kWelcomeLifetimeSecs && kWelcomeLongestLifetimeSecs >= kWelcomeExpiryGraceSecs);

// True when any time of the record moved.
bool reanchor_welcome_lifecycle(persistence::WelcomeLifecycleRecord& r, const base::UtcDateTime& now,
                                std::int64_t longest_retry_secs) {
  bool moved = false;
  // Only ever pulls a time back, never forward. With now at 10,000 and secs at 0, a creation time
  // of 12,000 becomes 10,000 while 9,000 stays, so an expiry that has already lapsed reaches the
  // repair rules unchanged.
  auto at_most = [&](base::UtcDateTime& t, std::int64_t secs) {
    const auto latest = base::UtcDateTime::from_unix(now.unix_seconds() + secs, now.nanos());
    if (latest < t) {
      t = latest;
      moved = true;
    }
  };
  at_most(r.created_at, 0);
  at_most(r.expires_at, kWelcomeLongestLifetimeSecs);
  // An absent retry time stays absent, as the repair rules treat a failure without one as a case
  // of its own.
  if (r.next_retry_at) at_most(*r.next_retry_at, longest_retry_secs);
  return moved;
}

// Applies the repair rules in order; each sees the ones before it. True
// when any fired.
bool repair_welcome_lifecycle(persistence::WelcomeLifecycleRecord& r, std::string_view key,
                              const WelcomeLifecycles& table) {
  auto now = [&] { return table.now(); };
  bool fired = false;
  auto note = [&](std::string_view action) {
    fired = true;
    KLOG_WARN(kStorageLogTarget, "welcome_lifecycle_repaired", {"event", "welcome_lifecycle_repaired"},
              {"session_or_group_id", std::string(key)}, {"repair_action", std::string(action)},
              {"state", std::string(welcome_state_name(r.state))}, {"attempt", std::to_string(r.attempt)});
  };
  // No send survives a restart, so a record still in flight is made a failure that is due at once.
  // It then also meets the expiry rule below, because its state is now Failed.
  if (r.state == LState::Created || r.state == LState::SendAttempted) {
    r.state = LState::Failed;
    r.next_retry_at = now();
    note("in_flight_to_failed_retry_now");
  } else if (r.state == LState::Failed && !r.next_retry_at) {
    // A failure with no retry time would never come due. Exhausted retries settle it as Expired,
    // while any other reason makes it due now.
    if (r.last_reason_code == core::TransportErrorCode::RetryExhausted) {
      r.state = LState::Expired;
      note("failed_no_retry_to_expired");
    } else {
      r.next_retry_at = now();
      note("failed_no_retry_to_failed_retry_now");
    }
  }
  if (r.state == LState::Failed) {
    // One reading of the clock serves both the comparison and the new expiry, so the grace is
    // counted from the very instant the lapse was judged.
    const base::UtcDateTime at = now();
    if (r.expires_at <= at) {
      // With now at 10,000, an expiry of 9,000 becomes 10,300, which gives the due retry 300
      // seconds. An expiry exactly at now counts as lapsed too.
      r.expires_at = base::UtcDateTime::from_unix(at.unix_seconds() + kWelcomeExpiryGraceSecs, at.nanos());
      note("ttl_refreshed_carrier_relative");
    }
  }
  // Sent and Expired are settled states, so a leftover retry time is cleared. A record the second
  // rule has just expired does not fire this one, since it had no retry time to begin with.
  if ((r.state == LState::Sent || r.state == LState::Expired) && r.next_retry_at) {
    r.next_retry_at.reset();
    note("terminal_clear_retry_schedule");
  }
  return fired;
}

}  // namespace

// The snapshot that lets a caller undo a restore. It has to be taken before the restore functions
// run, because they change these same tables in place.
SessionManager::RestoredTables SessionManager::restored_tables() const {
  return RestoredTables{received_key_packages_, capabilities_, welcomes_.records(), establishment_.confirmed_peers(),
                        establishment_.both_create_gate()};
}

// Counterpart of restored_tables. It replaces each table whole and moves out of its argument, so
// entries added since the snapshot disappear and one snapshot serves for one undo.
void SessionManager::assign_restored_tables(RestoredTables tables) {
  received_key_packages_ = std::move(tables.received_key_packages);
  capabilities_ = std::move(tables.capabilities);
  welcomes_.assign(std::move(tables.welcomes));
  establishment_.assign_confirmed(std::move(tables.confirmed));
  establishment_.both_create_gate() = std::move(tables.both_create_gate);
}

void restore_session_states(SessionManager& sessions, const persistence::PersistContext& ctx,
                            const std::vector<std::string>& session_peers, persistence::DeleteBudget& share) {
  SessionEstablishment& est = sessions.establishment();
  // Emptied first, so a peer whose session is no longer in session_peers cannot stay confirmed
  // from before.
  est.clear_confirmed();
  const std::string_view key_type = persistence::kSessionStatesKeyType;
  for (const std::string& peer : session_peers) {
    // Without a store there is nothing to read, so each session starts as Pending.
    if (!ctx.state_store) {
      bootstrap_pending(ctx, peer);
      trace_restored(peer, SessionState::Pending);
      continue;
    }
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, key_type, peer, &share);
    if (!read) {
      KLOG_DEBUG(kStorageLogTarget, "Protocol state record could not be read this session; leaving it in place",
                 {"key_type", std::string(key_type)}, {"key_id", peer}, {"error", read.error().display()});
    }
    // No Pending is written here, unlike in the missing and undecodable cases. The record may hold
    // Confirmed and be readable on a later launch, and a bootstrap would overwrite it.
    if (!read || std::holds_alternative<persistence::ReadSkipped>(*read)) {
      KLOG_WARN(kStorageLogTarget,
                "Session state could not be read this session; leaving the record in place and treating the session "
                "as unconfirmed",
                {"session_or_group_id", peer});
      continue;
    }
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) {
      bootstrap_pending(ctx, peer);
      trace_restored(peer, SessionState::Pending);
      continue;
    }
    auto state = persistence::read_session_state(base::as_chars(found->value));
    if (!state) {
      KLOG_WARN(kStorageLogTarget, "Dropping a protocol-state record whose bytes are not the type its category holds",
                {"key_type", std::string(key_type)}, {"key_id", peer}, {"error", state.error().display()});
      // The removal has to come before the bootstrap, which writes under the same key; the other
      // way round it would delete the fresh Pending record. With the share used up the removal is
      // skipped and the bootstrap still runs.
      if (persistence::DeleteBudget::try_spend(&share)) (void)ctx.state_store->remove(key_type, peer);
      bootstrap_pending(ctx, peer);
      trace_restored(peer, SessionState::Pending);
      continue;
    }
    // Pending needs no entry, because absence from the confirmed set already means unconfirmed.
    if (*state == SessionState::Confirmed) est.mark_confirmed(peer);
    trace_restored(peer, *state);
  }
  if (share.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Session state restore hit its share of the launch delete budget; the unreadable records left behind "
              "are re-bootstrapped as Pending anyway and dropped on a later launch",
              {"deleted", std::to_string(share.attempted)}, {"budget", std::to_string(share.share)});
}

std::expected<void, protocol::ProtocolError> restore_peer_key_packages(SessionManager& sessions,
                                                                       const persistence::PersistContext& ctx,
                                                                       const std::vector<std::string>& session_peers,
                                                                       persistence::DeleteBudget& share) {
  // Having no store is not a failure: the restore succeeds and the live cache stays as it was.
  if (!ctx.state_store) return {};
  const std::string_view key_type = persistence::kPeerKeyPackagesKeyType;
  auto listed = ctx.state_store->list_keys(key_type);
  std::vector<std::string> peers;
  if (listed) {
    peers = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    return std::unexpected(protocol::ProtocolError::internal("Failed to list peer key packages: " + listed.error().display()));
  }
  const std::set<std::string, std::less<>> with_session(session_peers.begin(), session_peers.end());
  persistence::KeyPackageCache& live = sessions.received_key_packages();
  std::uint64_t pruned = 0;
  const std::uint64_t spent_before = share.attempted;
  // Bounds the work however many keys the store lists. Of 20,000 listed peers, 16,384 are visited
  // and 3,616 are neither read nor deleted. Peers with a session use up visits too, although they
  // are skipped.
  const std::size_t visited = std::min(peers.size(), kSessionTableListCap);
  for (std::size_t i = 0; i < visited; ++i) {
    const std::string& peer = peers[i];
    // A peer with a session keeps its stored package for a later re-key.
    if (with_session.contains(peer)) continue;
    // Once the cache holds 1,000 packages, each further peer without a session has its stored
    // package removed unread. When the share runs out the loop ends, as it could neither keep nor
    // delete anything more.
    if (live.size() >= kRestoredKeyPackageCap) {
      if (!persistence::DeleteBudget::try_spend(&share)) break;
      (void)ctx.state_store->remove(key_type, peer);
      ++pruned;
      continue;
    }
    // The loader is lent the share as well, so deletions it makes are counted in share.attempted
    // beside the overflow ones. A peer without a usable package is simply passed over.
    if (auto package = persistence::load_peer_key_packages(ctx, peer, &share)) {
      KLOG_INFO(kStorageLogTarget, "Restored peer key package from storage", {"peer_id", peer});
      live.insert_or_assign(peer, std::move(*package));
    }
  }
  // Separates the loader's deletions from the overflow. If attempted rose from 0 to 7 during this
  // call and 4 were pruned, 3 belong to the loader. The baseline keeps out whatever was spent
  // before the call.
  const std::uint64_t other_deletions = share.attempted - spent_before - pruned;
  if (pruned > 0)
    KLOG_WARN(kStorageLogTarget, "Peer key package store exceeded the cap on restore; pruned overflow from durable storage",
              {"cap", std::to_string(kRestoredKeyPackageCap)}, {"pruned", std::to_string(pruned)});
  if (other_deletions > 0)
    KLOG_DEBUG(kStorageLogTarget, "Dropped expired or unreadable peer key packages from durable storage on restore",
               {"pruned", std::to_string(other_deletions)});
  if (share.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Peer key package prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {"deleted", std::to_string(share.attempted)}, {"budget", std::to_string(share.share)});
  if (peers.size() > kSessionTableListCap)
    KLOG_WARN(kStorageLogTarget,
              "Peer key package store listed more peers than any legitimate run can produce; deferring the tail to a "
              "later launch",
              {"listed", std::to_string(peers.size())}, {"cap", std::to_string(kSessionTableListCap)});
  return {};
}

std::expected<void, protocol::ProtocolError> restore_welcome_lifecycles(SessionManager& sessions,
                                                                        const persistence::PersistContext& ctx,
                                                                        persistence::DeleteBudget& share) {
  WelcomeLifecycles& table = sessions.welcomes();
  // Runs ahead of both early returns, so a missing store or a failed listing leaves an empty table
  // and not one from an earlier initialisation.
  table.clear_all();
  if (!ctx.state_store) return {};
  const std::string_view key_type = persistence::kWelcomeLifecyclesKeyType;
  auto listed = ctx.state_store->list_keys(key_type);
  std::vector<std::string> keys;
  if (listed) {
    keys = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to list welcome lifecycles: " + listed.error().display()));
  }
  // Counts failed and skipped reads alike. These records stay on disk and out of the table, so
  // their Welcomes are not retried in this run.
  std::size_t unavailable = 0;
  const std::size_t visited = std::min(keys.size(), kSessionTableListCap);
  for (std::size_t i = 0; i < visited; ++i) {
    const std::string& key = keys[i];
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, key_type, key, &share);
    if (!read) {
      KLOG_DEBUG(kStorageLogTarget, "Protocol state record could not be read this session; leaving it in place",
                 {"key_type", std::string(key_type)}, {"key_id", key}, {"error", read.error().display()});
      ++unavailable;
      continue;
    }
    if (std::holds_alternative<persistence::ReadSkipped>(*read)) {
      ++unavailable;
      continue;
    }
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    // A key can be listed and still yield no record; there is nothing to repair or delete then.
    if (!found) continue;
    auto record = persistence::WelcomeLifecycleRecord::from_json(base::as_chars(found->value));
    if (!record) {
      KLOG_WARN(kStorageLogTarget, "Dropping a protocol-state record whose bytes are not the type its category holds",
                {"key_type", std::string(key_type)}, {"key_id", key}, {"error", record.error().display()});
      // Nothing replaces an undecodable lifecycle. If the share is spent, the record stays on disk
      // and is still kept out of the table.
      if (persistence::DeleteBudget::try_spend(&share)) (void)ctx.state_store->remove(key_type, key);
      continue;
    }
    // Must precede the repair, which compares the expiry with now and may set new times. The
    // result is kept in a variable because a moved time alone is reason enough to write the record
    // back.
    const bool moved = reanchor_welcome_lifecycle(*record, table.now(), sessions.longest_welcome_retry_secs());
    // The repair call stands on the left of the || so that it runs every time; with moved first, a
    // re-anchored record would skip its repair. Records that neither step changed are not
    // rewritten.
    if (repair_welcome_lifecycle(*record, key, table) || moved) {
      if (auto written = persistence::persist_welcome_lifecycle(ctx, *record); !written)
        KLOG_WARN(kStorageLogTarget,
                  "Failed to persist a repaired Welcome lifecycle; the repair holds in memory and is re-derived on the "
                  "next launch",
                  {"session_or_group_id", key}, {"error", written.error().display()});
    }
    // Comes after the write because it moves the record away. It also runs when that write failed,
    // so the repaired lifecycle is in force for this run.
    table.restore(key, std::move(*record));
    KLOG_INFO(kStorageLogTarget, "welcome_lifecycle_restored", {"event", "welcome_lifecycle_restored"},
              {"session_or_group_id", key});
  }
  if (unavailable > 0)
    KLOG_WARN(kStorageLogTarget, "Welcome lifecycle records could not be read this session; left on disk for a later launch",
              {"unavailable", std::to_string(unavailable)});
  if (keys.size() > kSessionTableListCap)
    KLOG_WARN(kStorageLogTarget,
              "Welcome lifecycle store listed more peers than any legitimate run can produce; ignoring the tail",
              {"listed", std::to_string(keys.size())}, {"cap", std::to_string(kSessionTableListCap)});
  if (share.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Welcome lifecycle restore hit its share of the launch delete budget; the rest is left on disk for a "
              "later launch",
              {"deleted", std::to_string(share.spent)}, {"budget", std::to_string(persistence::kLaunchDeleteBudget)});
  return {};
}

}  // namespace kestrane::session
