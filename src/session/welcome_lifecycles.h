#pragma once

// The Welcomes this install sent for sessions it created, one record per
// peer, in memory and in protocol-state storage: their delivery state and
// the transitions between those states.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "base/run_clock.h"
#include "persistence/per_peer_records.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::session {

using persistence::WelcomeLifecycleRecord;
using persistence::WelcomeLifecycleState;

inline constexpr std::int64_t kWelcomeLifetimeSecs = 300;

std::string_view welcome_state_name(WelcomeLifecycleState state);
bool welcome_transition_allowed(WelcomeLifecycleState from, WelcomeLifecycleState to);

class WelcomeLifecycles {
 public:
  // The records' times are kept by `clock`: a step of the wall clock moves
  // no retry or expiry.
  WelcomeLifecycles(const persistence::PersistContext& ctx, const base::RunClock& clock) : ctx_(ctx), clock_(clock) {}

  // Now, as the records' times are kept.
  base::UtcDateTime now() const { return base::UtcDateTime::from_unix_ms(clock_.now_ms()); }

  const WelcomeLifecycleRecord* find(std::string_view peer) const;
  WelcomeLifecycleRecord* find(std::string_view peer);
  // The peer's Welcome ran out (Expired): its pending session is aborted.
  bool expired(std::string_view peer) const;
  // The peer whose Welcome message has this id.
  std::optional<std::string> peer_for_message(const core::MessageId& id) const;
  const std::map<std::string, WelcomeLifecycleRecord, std::less<>>& records() const { return records_; }

  // A fresh `Created` record; refused while the peer's Welcome is still on
  // its way (Created, SendAttempted or Failed).
  std::expected<void, protocol::ProtocolError> create(std::string_view peer, std::string group_id,
                                                      core::Message welcome_message, std::string_view reason);
  std::expected<void, protocol::ProtocolError> transition(std::string_view peer, WelcomeLifecycleState target,
                                                          std::string_view reason);
  // Writes the peer's record as it is in memory.
  std::expected<void, protocol::ProtocolError> persist(std::string_view peer);
  // Drops the in-memory record only.
  bool forget(std::string_view peer) { return records_.erase(std::string(peer)) > 0; }
  // Deletes the persisted record.
  std::expected<void, protocol::ProtocolError> clear_record(std::string_view peer);
  // Puts a restored record in place (start-up).
  void restore(WelcomeLifecycleRecord record) { records_.insert_or_assign(record.peer_id, std::move(record)); }
  // Under the key it was stored at; the start-up restore begins from none.
  void restore(std::string key, WelcomeLifecycleRecord record) { records_.insert_or_assign(std::move(key), std::move(record)); }
  void clear_all() { records_.clear(); }
  // For a failed MLS initialisation's rollback.
  using Table = std::map<std::string, WelcomeLifecycleRecord, std::less<>>;
  void assign(Table records) { records_ = std::move(records); }

 private:
  const persistence::PersistContext& ctx_;
  const base::RunClock& clock_;
  std::map<std::string, WelcomeLifecycleRecord, std::less<>> records_;
};

}  // namespace kestrane::session
