// Creating a session from the peer's key package and carrying its Welcome
// to the peer.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "mls/canonical_payload.h"
#include "protocol_api/event/session_events.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

// Creates an MLS session from a peer's stored key package, records the Welcome that lets the peer
// in, and drives that Welcome until it is sent, parked or expired. create_session_body() does the
// creation for both public entries, which differ in how they report its outcome.
// attempt_welcome_send() makes one try, handle_welcome_send_failure() chooses between another try
// and giving up, and process_welcome_retries() has to be called repeatedly to pick up what is due.
// They share the records in welcomes_, where state, attempt, next_retry_at and expires_at together
// decide what may happen next.
constexpr const char* kCreationSendTarget = "protocol::send";
constexpr const char* kProtocolTarget = "kestrane::protocol";
constexpr std::string_view kWelcomeMarker = "__MLS_WELCOME__";

using S = WelcomeLifecycleState;
using Code = core::TransportErrorCode;

base::UtcDateTime plus_secs(const base::UtcDateTime& t, std::int64_t secs) {
  return base::UtcDateTime::from_unix(t.unix_seconds() + secs, t.nanos());
}

// The part below a millisecond is cut off: 5 s and 1999999 ns give 5001.
std::int64_t unix_ms(const base::UtcDateTime& t) {
  return t.unix_seconds() * 1000 + static_cast<std::int64_t>(t.nanos() / 1'000'000);
}

protocol::ProtocolError missing_lifecycle(std::string_view peer) {
  return protocol::ProtocolError::invalid_state(fmt::format("Missing welcome lifecycle for {}", peer));
}

std::optional<std::string> normalised(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(protocol::normalize_failure_code(*text));
}

// The MLS writes of one session's creation, held in memory until commit()
// (or the end of the scope) makes them durable together.
class HeldSessionWrites {
 public:
  // If the hold cannot be placed, held_ stays false and commit() becomes a no-op that reports
  // success.
  explicit HeldSessionWrites(SessionSurroundings& around) : around_(around) {
    held_ = around_.with_mls([](mls::MlsManager& m) { m.hold_writes(); }).has_value();
  }
  HeldSessionWrites(const HeldSessionWrites&) = delete;
  HeldSessionWrites& operator=(const HeldSessionWrites&) = delete;
  // The destructor commits rather than discards, so an early return still ends the hold. A caller
  // that wants the session gone has to delete it before the scope ends, as
  // roll_back_created_session() does.
  ~HeldSessionWrites() { (void)commit(); }

  std::expected<void, protocol::ProtocolError> commit() {
    // Clearing the flag first means that one hold is committed at most once: after a failed
    // commit() the destructor does not try again.
    if (!std::exchange(held_, false)) return {};
    std::optional<mls::MlsResult<void>> done;
    if (auto ran = around_.with_mls([&](mls::MlsManager& m) { done.emplace(m.commit_held_writes({}, {})); }); !ran)
      return std::unexpected(ran.error());
    if (!*done) return std::unexpected(protocol::ProtocolError(done->error()));
    return {};
  }

 private:
  SessionSurroundings& around_;
  bool held_ = false;
};

}  // namespace

// Copies the values out of the nested configuration once, so a later change to the configuration
// needs a new call to take effect here.
SessionSettings SessionSettings::from_config(const protocol::ProtocolConfig& config) {
  SessionSettings s;
  s.encryption_enabled = config.encryption.enabled;
  s.auto_key_exchange = config.encryption.auto_key_exchange;
  s.queue_when_session_not_ready = config.encryption.queue_when_session_not_ready;
  s.enforce_control_freshness = config.enforce_control_freshness;
  s.max_retries = config.retry.max_retries;
  s.retry_initial_delay_ms = config.retry.initial_delay_ms;
  s.retry_max_delay_ms = config.retry.max_delay_ms;
  s.retry_backoff_multiplier = config.retry.backoff_multiplier;
  s.pending_message_max_lifetime_ms = config.retry.pending_message_max_lifetime_ms;
  s.wire_v1_enabled = config.wire_v1_enabled;
  s.envelope_v1_enabled = config.encryption.envelope_enabled;
  s.rich_v1_enabled = config.encryption.rich_messages_enabled;
  s.data_layer_enabled = config.data.enabled;
  s.withhold_ack_on_decrypt_failure = config.encryption.decrypt_failure_recovery;
  return s;
}

// Order matters throughout: import the package, create the session under held writes, record the
// Welcome, commit, mark the session pending, send, and only then drop the key package. An existing
// session, a missing package and an expired one are outcomes, not errors.
std::expected<SessionManager::Creation, protocol::ProtocolError> SessionManager::create_session_body(
    std::string_view peer) {
  auto has = around_.has_mls_session(peer);
  if (!has) return std::unexpected(has.error());
  if (*has) return Creation{CreationOutcome::Existed, std::nullopt, false};
  persistence::ensure_peer_key_package_cached(ctx_, received_key_packages_, peer);
  auto it = received_key_packages_.find(peer);
  if (it == received_key_packages_.end()) return Creation{CreationOutcome::NoKeyPackage, std::nullopt, false};
  // A copy, because import_peer_key_package() may erase the cached entry, which would leave the
  // iterator and the bytes passed to it dangling.
  const persistence::ReceivedKeyPackage package = it->second;
  const std::int64_t now = env_.wall_clock_ms();
  // The sign is tested before the cast: a clock of -1 would become the largest unsigned value and
  // make every package look expired. A package counts as expired from the exact millisecond of its
  // limit.
  if (now >= 0 && static_cast<std::uint64_t>(now) >= package.local_expires_at_ms) {
    KLOG_WARN(kCreationSendTarget, "Received key package has expired, discarding", {"peer_id", std::string(peer)});
    received_key_packages_.erase(it);
    persistence::delete_peer_key_package_record(ctx_.state_store, peer);
    return Creation{CreationOutcome::Expired, std::nullopt, false};
  }
  if (auto imported = import_peer_key_package(peer, package.key_package_data); !imported) {
    return std::unexpected(imported.error());
  }
  std::optional<mls::MlsResult<mls::WelcomeMessage>> created;
  // Held from here until the Welcome is recorded. If the session were stored first and the process
  // ended, the next call would find it and return Existed without ever making a Welcome. The other
  // order leaves at worst a Welcome without a session, which attempt_welcome_send() drops.
  HeldSessionWrites held(around_);
  if (auto ran = around_.with_mls([&](mls::MlsManager& m) { created.emplace(m.create_session(peer)); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!*created) return std::unexpected(protocol::ProtocolError(created->error()));
  Creation out{CreationOutcome::Created, std::move(**created), false};
  around_.mark_encryption_capable(peer);
  // The Welcome is the peer's only way in: without it the session is
  // useless, and the key package it consumed is still good for a retry.
  if (auto recorded = record_session_welcome(peer, *out.welcome); !recorded) {
    // The writes are still held at this point, so creation and removal reach the store in the same
    // commit, made when held goes out of scope.
    roll_back_created_session(peer);
    return std::unexpected(recorded.error());
  }
  if (auto committed = held.commit(); !committed) {
    // Nothing of the session was written: its Welcome would name a session
    // nobody holds.
    welcomes_.forget(peer);
    (void)welcomes_.clear_record(peer);
    return std::unexpected(committed.error());
  }
  // Pending before any Welcome verdict can arrive.
  if (auto begun = establishment_.begin_pending_session(peer, reason::kSessionCreatedLocal); !begun) {
    KLOG_WARN(kCreationSendTarget, "Failed to persist pending session state", {"peer_id", std::string(peer)},
              {"error", begun.error().display()});
  }
  // Only an error undoes the session. A result of false also covers a Welcome that is parked or
  // waiting for a retry, and the session and its record are then kept.
  auto sent = attempt_welcome_send(peer, "welcome_initial_send");
  if (!sent) {
    roll_back_created_session(peer);
    return std::unexpected(sent.error());
  }
  out.welcome_sent = *sent;
  // Consumed only now that the Welcome is on its way.
  received_key_packages_.erase(std::string(peer));
  persistence::delete_peer_key_package_record(ctx_.state_store, peer);
  return out;
}

// Hands out a copy and leaves the package stored; invite_key_package_used() is the call that
// consumes it. Unlike in create_session_body(), an expired package is an error here, though it is
// discarded in the same way.
std::expected<base::Bytes, protocol::ProtocolError> SessionManager::invite_key_package(std::string_view peer) {
  persistence::ensure_peer_key_package_cached(ctx_, received_key_packages_, peer);
  auto it = received_key_packages_.find(peer);
  if (it == received_key_packages_.end())
    return std::unexpected(
        protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::NoKeyPackage, std::string(peer)));
  const std::int64_t now = env_.wall_clock_ms();
  if (now >= 0 && static_cast<std::uint64_t>(now) >= it->second.local_expires_at_ms) {
    received_key_packages_.erase(it);
    persistence::delete_peer_key_package_record(ctx_.state_store, peer);
    return std::unexpected(
        protocol::ProtocolError::invalid_state("Key package for " + std::string(peer) + " has expired"));
  }
  return it->second.key_package_data;
}

void SessionManager::invite_key_package_used(std::string_view peer) {
  received_key_packages_.erase(std::string(peer));
  // Forgetting the earlier send makes handle_neighbor_discovered() treat the peer as one that has
  // not had our key package, so a failed send below is tried again at the next sighting.
  key_package_sent_at_.erase(peer);
  persistence::delete_peer_key_package_record(ctx_.state_store, peer);
  if (auto sent = send_key_package(peer, false); !sent)
    KLOG_DEBUG(kCreationSendTarget, "Key package send to invitee deferred (will retry on next discovery)",
               {"invitee", std::string(peer)}, {"error", sent.error().display()});
}

// Has no success path: it returns either the error from the status lookup or SessionNotReady with
// the status found. Callers rely on this when they read error() directly.
std::expected<void, protocol::ProtocolError> SessionManager::not_ready(std::string_view peer) {
  auto state = establishment_.session_status(peer);
  if (!state) return std::unexpected(state.error());
  return std::unexpected(protocol::ProtocolError::session_not_ready(*state));
}

// Success does not prove that a session exists, since an expired package that was just discarded
// also returns it. A newly created session is reported as not ready when queueing is switched on,
// because the peer has yet to confirm it.
std::expected<void, protocol::ProtocolError> SessionManager::create_session_from_key_package(std::string_view peer) {
  auto created = create_session_body(peer);
  if (!created) return std::unexpected(created.error());
  switch (created->outcome) {
    case CreationOutcome::Existed:
    case CreationOutcome::Expired: return {};
    case CreationOutcome::NoKeyPackage: return not_ready(peer);
    case CreationOutcome::Created: break;
  }
  KLOG_DEBUG(kCreationSendTarget, "Created MLS session and scheduled welcome lifecycle", {"recipient", std::string(peer)},
             {"group_id", created->welcome->group_id}, {"welcome_sent", created->welcome_sent ? "true" : "false"});
  if (!settings_.queue_when_session_not_ready) return {};
  return not_ready(peer);
}

// Returns the Welcome of a new session, or nullopt when one already existed. Here an expired
// package is refused just like a missing one.
std::expected<std::optional<mls::WelcomeMessage>, protocol::ProtocolError> SessionManager::establish_secure_session(
    std::string_view peer) {
  if (around_.is_blocked(peer)) {
    return std::unexpected(protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::UserBlocked, std::string(peer)));
  }
  auto created = create_session_body(peer);
  if (!created) return std::unexpected(created.error());
  switch (created->outcome) {
    case CreationOutcome::Existed:
      KLOG_DEBUG(kProtocolTarget, "Session already exists", {"peer_id", std::string(peer)});
      return std::nullopt;
    case CreationOutcome::Expired:
    case CreationOutcome::NoKeyPackage: {
      auto refused = not_ready(peer);
      return std::unexpected(refused.error());
    }
    case CreationOutcome::Created: break;
  }
  const mls::WelcomeMessage& welcome = *created->welcome;
  const bool is_session = mls::is_session_id(welcome.group_id);
  KLOG_INFO(kProtocolTarget, "Established secure session", {"peer_id", std::string(peer)},
            {"group_id", welcome.group_id});
  // Our own key package goes out as well; the result is ignored because the session has already
  // been created.
  if (settings_.encryption_enabled) (void)send_key_package(peer, false);
  if (created->welcome_sent) {
    KLOG_DEBUG(kProtocolTarget, "Welcome synchronously sent", {"peer_id", std::string(peer)},
               {"group_id", welcome.group_id}, {"is_session", is_session ? "true" : "false"});
  }
  return std::move(created->welcome);
}

std::expected<void, protocol::ProtocolError> SessionManager::import_peer_key_package(std::string_view peer,
                                                                                    base::ByteView bytes) {
  auto imported = mls_import_key_package(peer, bytes);
  if (imported) return imported;
  const protocol::MlsError* mls_error = imported.error().mls_error();
  // The error is returned to the caller in every failing case; the code below only adds handling
  // for packages outside their validity window.
  if (!mls_error || mls_error->kind() != protocol::MlsError::Kind::KeyPackageOutsideValidityWindow) return imported;
  // A package whose window has closed cannot become valid again and is removed from cache and
  // store. One whose window has not opened yet is kept, so that a later try can succeed once the
  // clocks agree.
  if (mls_error->expired()) {
    KLOG_WARN(kProtocolTarget,
              "Peer key package's validity window has closed by this device's clock; discarding it until the peer "
              "sends a fresh one",
              {"peer_id", std::string(peer)});
    if (auto it = received_key_packages_.find(peer); it != received_key_packages_.end()) received_key_packages_.erase(it);
    if (ctx_.state_store) (void)ctx_.state_store->remove(persistence::kPeerKeyPackagesKeyType, peer);
    around_.emit_security_warning_once(
        peer, protocol::SecurityWarningKind::KeyPackageOutsideValidityWindow,
        "The peer's key package has expired by this device's clock. Either this device's date is ahead, or the "
        "package is older than its 30-day window; it is discarded and the next one the peer sends replaces it.");
  } else {
    KLOG_WARN(kProtocolTarget,
              "Peer key package's validity window has not started by this device's clock; this device cannot start "
              "a session with the peer until the clocks agree",
              {"peer_id", std::string(peer)});
    around_.emit_security_warning_once(
        peer, protocol::SecurityWarningKind::KeyPackageOutsideValidityWindow,
        "The peer's key package is not valid yet at this device's time. Check this device's date and time, then "
        "the peer's.");
  }
  return imported;
}

void SessionManager::roll_back_created_session(std::string_view peer) {
  KLOG_WARN(kCreationSendTarget, "Welcome could not be handed on; removing the session it was made for",
            {"recipient", std::string(peer)});
  if (auto deleted = mls_delete_session(peer); !deleted) {
    KLOG_WARN(kCreationSendTarget, "Failed to remove a session whose Welcome was lost", {"recipient", std::string(peer)},
              {"error", deleted.error().display()});
  }
}

std::expected<void, protocol::ProtocolError> SessionManager::record_session_welcome(std::string_view peer,
                                                                                   const mls::WelcomeMessage& welcome) {
  std::string content(kWelcomeMarker);
  content += welcome.to_json();
  auto message = around_.signed_control_message(peer, std::move(content), core::MessagePriority::High);
  if (!message) return std::unexpected(message.error());
  return welcomes_.create(peer, welcome.group_id, std::move(*message), "welcome_created");
}

// Makes at most one send. True means that the record already stood at Sent; a hand-off made here
// returns false, as do parking, expiry and a dropped record. Errors are left for a missing record,
// failed storage or an MLS or transition problem that stopped the step.
std::expected<bool, protocol::ProtocolError> SessionManager::attempt_welcome_send(std::string_view peer,
                                                                                 std::string_view why) {
  auto* record = welcomes_.find(peer);
  if (!record) return std::unexpected(missing_lifecycle(peer));
  if (record->state == S::Sent) return true;
  if (record->state == S::Expired) return false;
  // A process ended after the Welcome was recorded and before its session
  // was written: the peer would join a session nobody here holds.
  std::optional<mls::MlsResult<bool>> has;
  // The Welcome is dropped only when MLS answers plainly that there is no session. If the question
  // itself fails, the send goes ahead.
  if (around_.with_mls([&](mls::MlsManager& m) { has.emplace(m.has_session(peer)); }) && *has && !**has) {
    KLOG_WARN(kCreationSendTarget, "Dropping a Welcome whose session is gone", {"peer_id", std::string(peer)});
    welcomes_.forget(peer);
    if (auto cleared = welcomes_.clear_record(peer); !cleared) return std::unexpected(cleared.error());
    return false;
  }
  // Tested before the expiry below, and parking moves expires_at forward, so a Welcome does not
  // run out merely because the device had no carrier. No attempt is counted either.
  if (!around_.any_transport_available()) {
    if (auto parked = park_welcome_without_carrier(peer, Code::TransportUnavailable, std::nullopt, kNoCarrierRecheckSecs);
        !parked) {
      return std::unexpected(parked.error());
    }
    return false;
  }
  const base::UtcDateTime now = welcomes_.now();
  if (now >= record->expires_at) {
    if (auto moved = welcomes_.transition(peer, S::Expired, why); !moved) return std::unexpected(moved.error());
    record = welcomes_.find(peer);
    emit(protocol::event::WelcomeSendExpired{std::string(peer), record->welcome_message.id.to_string(),
                                             record->attempt, Code::RetryExhausted});
    around_.fail_session_queue_on_welcome_exhausted(peer);
    return false;
  }
  // The raised count is stored before the send, so a process that ends in between does not get
  // that attempt back.
  if (record->attempt != UINT32_MAX) ++record->attempt;
  if (auto stored = welcomes_.persist(peer); !stored) return std::unexpected(stored.error());
  if (auto moved = welcomes_.transition(peer, S::SendAttempted, why); !moved) return std::unexpected(moved.error());
  record = welcomes_.find(peer);
  emit(protocol::event::WelcomeSendAttempted{std::string(peer), record->welcome_message.id.to_string(),
                                             record->group_id, record->attempt});
  // Sent from a copy, since the record may change or vanish during the send; it is looked up again
  // and checked for null afterwards.
  const core::Message message = record->welcome_message;
  // Each attempt is a new hand-off of the same message, so that relays
  // which carried an earlier one carry it again.
  auto carried = around_.send(message, record->attempt > 0 ? record->attempt - 1 : 0);
  // The attempt passed above counts from zero: the first send passes 0, the third 2. A failure
  // counts as having no carrier only for NotAvailable; other transport errors use up the attempt.
  if (!carried) {
    const auto* transport = carried.error().transport_error();
    const bool no_carrier = transport && transport->kind() == protocol::TransportError::Kind::NotAvailable;
    return handle_welcome_send_failure(peer, transport ? Code::TransportUnavailable : Code::InternalError,
                                       std::string(carried.error().code()), no_carrier, why);
  }
  record = welcomes_.find(peer);
  if (!record) return std::unexpected(missing_lifecycle(peer));
  // In SendAttempted this time is a deadline for confirmation, not a time to send. Once it passes,
  // process_welcome_retries() treats the silence as a timeout.
  record->next_retry_at = plus_secs(now, *carried == std::optional(core::TransportType::Internet)
                                             ? kWelcomeConfirmDeadlineInternetSecs
                                             : kWelcomeConfirmDeadlineSecs);
  record->last_reason_code.reset();
  record->last_transport_error.reset();
  if (auto stored = welcomes_.persist(peer); !stored) return std::unexpected(stored.error());
  establishment_.probe_not_before().insert_or_assign(std::string(peer), unix_ms(now));
  start_probe_round(peer);
  return false;
}

std::expected<bool, protocol::ProtocolError> SessionManager::handle_welcome_send_failure(
    std::string_view peer, core::TransportErrorCode code, std::optional<std::string> text, bool no_carrier,
    std::string_view why) {
  auto* record = welcomes_.find(peer);
  if (!record) return std::unexpected(missing_lifecycle(peer));
  if (record->state == S::Sent) return true;
  if (record->state == S::Expired) return false;
  const base::UtcDateTime now = welcomes_.now();
  // A Welcome the relay found unreachable before keeps backing off as
  // parked; a missed deadline is no new failure of its own.
  if (code == Code::Timeout && !no_carrier && record->unreachable_parks > 0 &&
      record->created_at.unix_seconds() > now.unix_seconds() - kUnreachableParkWindowSecs) {
    if (auto parked = park_unreachable_welcome(peer, std::move(text)); !parked) return std::unexpected(parked.error());
    return false;
  }
  std::optional<base::UtcDateTime> next;
  // The limit counts sends, not repeats. With max_retries at 3, failures of attempts 1 and 2 are
  // retried and the third gives up. A setting of 0 is raised to 1, which gives up after the first
  // failure.
  const std::uint32_t limit = std::max<std::uint32_t>(settings_.max_retries, 1);
  if (no_carrier) {
    // Takes back the attempt counted before the send and renews the lifetime, so a missing carrier
    // costs the Welcome nothing.
    if (record->attempt > 0) --record->attempt;
    record->expires_at = plus_secs(now, kWelcomeLifetimeSecs);
    next = plus_secs(now, kNoCarrierRecheckSecs);
  } else if (record->attempt < limit && now < record->expires_at) {
    next = base::UtcDateTime::from_unix_ms(unix_ms(now) +
                                          static_cast<std::int64_t>(welcome_retry_delay_ms(record->attempt)));
  }
  if (next) {
    record->last_reason_code = code;
    record->last_transport_error = text;
    record->next_retry_at = next;
    // A record already in Failed is only stored again, as there is no state change to make.
    auto moved = record->state == S::Failed ? welcomes_.persist(peer) : welcomes_.transition(peer, S::Failed, why);
    if (!moved) return std::unexpected(moved.error());
    record = welcomes_.find(peer);
    emit(protocol::event::WelcomeSendFailed{std::string(peer), record->welcome_message.id.to_string(),
                                            record->group_id, record->attempt, code, normalised(text), true,
                                            unix_ms(*next)});
    return false;
  }
  record->last_reason_code = Code::RetryExhausted;
  record->last_transport_error = text;
  record->next_retry_at.reset();
  // A record given up from another state passes through Failed before it becomes Expired. Two
  // events follow, a failure without a next retry time and the expiry, and then the peer's queued
  // messages are failed.
  if (record->state != S::Failed) {
    if (auto moved = welcomes_.transition(peer, S::Failed, why); !moved) return std::unexpected(moved.error());
  }
  if (auto moved = welcomes_.transition(peer, S::Expired, "welcome_retry_exhausted"); !moved) {
    return std::unexpected(moved.error());
  }
  record = welcomes_.find(peer);
  emit(protocol::event::WelcomeSendFailed{std::string(peer), record->welcome_message.id.to_string(), record->group_id,
                                          record->attempt, Code::RetryExhausted, normalised(text), false,
                                          std::nullopt});
  emit(protocol::event::WelcomeSendExpired{std::string(peer), record->welcome_message.id.to_string(), record->attempt,
                                           Code::RetryExhausted});
  around_.fail_session_queue_on_welcome_exhausted(peer);
  return false;
}

std::expected<void, protocol::ProtocolError> SessionManager::park_welcome_without_carrier(
    std::string_view peer, core::TransportErrorCode code, std::optional<std::string> text, std::int64_t interval_secs) {
  auto* record = welcomes_.find(peer);
  if (!record) return {};
  const base::UtcDateTime now = welcomes_.now();
  record->next_retry_at = plus_secs(now, interval_secs);
  // Twice the interval keeps the expiry behind the next check: an interval longer than the normal
  // lifetime would otherwise let the Welcome expire before it was looked at again.
  record->expires_at = plus_secs(now, std::max<std::int64_t>(2 * interval_secs, kWelcomeLifetimeSecs));
  record->last_reason_code = code;
  record->last_transport_error = std::move(text);
  if (auto stored = welcomes_.persist(peer); !stored) return stored;
  KLOG_DEBUG(kCreationSendTarget, "Welcome parked: no transport carrier, re-checking on slow interval",
             {"peer_id", std::string(peer)}, {"state", std::string(welcome_state_name(record->state))},
             {"retry_in_secs", std::to_string(interval_secs)});
  return {};
}

std::int64_t SessionManager::longest_welcome_retry_secs() const {
  const std::uint64_t ms = settings_.retry_max_delay_ms;
  // Rounds up to whole seconds, so the bound is not shorter than the real delay: 1500 ms gives 2.
  const auto backoff_secs = static_cast<std::int64_t>(std::min<std::uint64_t>(ms / 1000 + (ms % 1000 != 0), INT64_MAX));
  return std::max({kWelcomeConfirmDeadlineSecs, kWelcomeConfirmDeadlineInternetSecs, kNoCarrierRecheckSecs,
                   kUnreachableParkMaxSecs, backoff_secs});
}

// Grows by the multiplier from the second attempt on. With an initial delay of 1000 ms and a
// multiplier of 2, attempts 1, 2 and 3 wait 1000, 2000 and 4000 ms, up to the configured maximum.
std::uint64_t SessionManager::welcome_retry_delay_ms(std::uint32_t attempt) const {
  double base = static_cast<double>(settings_.retry_initial_delay_ms);
  if (attempt > 1) {
    base *= static_cast<double>(std::pow(settings_.retry_backoff_multiplier, static_cast<float>(attempt - 1)));
  }
  // Written as a negation so that it catches NaN as well as negative values.
  if (!(base >= 0)) base = 0;
  const double capped = std::min(base, static_cast<double>(settings_.retry_max_delay_ms));
  // At least 1 ms, which puts the retry strictly after the moment of failure.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(capped)), 1);
}

}  // namespace kestrane::session

namespace kestrane::session {
namespace {

constexpr std::size_t kWelcomePassLimit = 20;
// Fourteen days in seconds (14 * 86400).
constexpr std::int64_t kWelcomeWatchSecs = 1'209'600;

}  // namespace

std::expected<void, protocol::ProtocolError> SessionManager::process_welcome_retries() {
  const base::UtcDateTime now = welcomes_.now();
  // Collects names before anything is handled, because the handlers change and may remove records.
  // Each call takes at most 20 peers and leaves the others for a later pass; a record without
  // next_retry_at is not picked up.
  auto due = [&](std::initializer_list<S> states) {
    std::vector<std::string> peers;
    for (const auto& [peer, record] : welcomes_.records()) {
      if (peers.size() >= kWelcomePassLimit) break;
      if (std::find(states.begin(), states.end(), record.state) == states.end()) continue;
      if (!record.next_retry_at || *record.next_retry_at > now || establishment_.is_confirmed(peer)) continue;
      peers.push_back(peer);
    }
    return peers;
  };
  // Timeouts go first. A record that fails here gets a retry time later than now, so the second
  // loop does not send it in the same pass. An error ends the pass here, while a failed send below
  // is logged and the next peer still gets its turn.
  for (const auto& peer : due({S::SendAttempted})) {
    auto r = handle_welcome_send_failure(peer, Code::Timeout, "send_confirmation_timed_out", false,
                                         "welcome_confirm_timeout");
    if (!r) return std::unexpected(r.error());
  }
  for (const auto& peer : due({S::Created, S::Failed})) {
    if (auto r = attempt_welcome_send(peer, "welcome_retry"); !r) {
      KLOG_WARN(kCreationSendTarget, "Failed to process welcome retry", {"peer_id", peer}, {"error", r.error().display()});
    }
  }
  return {};
}

// Lists unconfirmed peers by the age of their Welcome, whatever its state, so Expired records are
// included. One that is exactly fourteen days old is left out.
std::vector<std::string> SessionManager::recent_unconfirmed_welcome_peers() const {
  const std::int64_t now_secs = welcomes_.now().unix_seconds();
  std::vector<std::string> out;
  for (const auto& [peer, record] : welcomes_.records()) {
    if (record.created_at.unix_seconds() <= now_secs - kWelcomeWatchSecs) continue;
    if (establishment_.is_confirmed(peer)) continue;
    out.push_back(peer);
  }
  return out;
}

}  // namespace kestrane::session
