/*
 * Builds outgoing messages and keeps the Lamport clock that stamps them. Both public constructors
 * of messages turn the recipient into a checked id and meet in make, which ticks the clock and
 * fills a builder. Every tick or observe ends in checkpoint, which compares the clock with two
 * marks, the last value written and the last known on disk, and decides whether the persist
 * callback runs. Restoring should come before the first stamp, since it lifts the clock past
 * values that may already have left.
 */
#include "core/message_factory.h"

#include "base/log.h"
#include "core/lamport_clock.h"
#include "core/message_builder.h"

namespace kestrane::core {

std::expected<Message, CoreError> MessageFactory::new_message(std::string_view recipient, std::string content,
                                                              std::optional<MessagePriority> priority,
                                                              std::optional<MessageId> reply_to,
                                                              std::optional<AppId> app_id) {
  // The parse result is passed on unopened, so that make can refuse a bad local user id before a
  // bad recipient.
  return make(UserId::parse(recipient), std::move(content), priority.value_or(MessagePriority::Medium), reply_to,
              std::move(app_id));
}

std::expected<Message, CoreError> MessageFactory::new_message_to(std::string recipient, std::string content,
                                                                 MessagePriority priority,
                                                                 std::optional<MessageId> reply_to,
                                                                 std::optional<AppId> app_id) {
  return make(UserId::create(std::move(recipient)), std::move(content), priority, reply_to, std::move(app_id));
}

std::expected<Message, CoreError> MessageFactory::make(std::expected<UserId, CoreError> recipient, std::string content,
                                                       MessagePriority priority, std::optional<MessageId> reply_to,
                                                       std::optional<AppId> app_id) {
  // Refusals in order: local user id, recipient, application id.
  if (!sender_) return std::unexpected(sender_.error());
  if (!recipient) return std::unexpected(recipient.error());
  // A given id bypasses the configured one, whose stored refusal matters only when none is given.
  if (!app_id) {
    if (!configured_app_) return std::unexpected(configured_app_.error());
    app_id = *configured_app_;
  }
  // The stamp is taken before the ttl check, so a message refused for a zero ttl has still
  // advanced the clock.
  std::uint64_t stamp = tick_lamport();
  if (config_.initial_ttl == 0) return std::unexpected(CoreError::invalid_ttl(0));
  // The sender is copied because later messages need it again; the other two ids belong to this
  // call.
  MessageBuilder builder(*sender_, std::move(*recipient), std::move(*app_id));
  builder.content(std::move(content)).priority(priority).ttl(config_.initial_ttl).lamport_clock(stamp).reply_to_msg(
      reply_to);
  return std::move(builder).build(*env_);
}

std::uint64_t MessageFactory::tick_lamport() {
  lamport_clock_ = LamportClock::tick(lamport_clock_);
  checkpoint(true);
  return lamport_clock_;
}

std::uint64_t MessageFactory::observe_lamport(std::uint64_t received) {
  lamport_clock_ = LamportClock::observe(lamport_clock_, received);
  checkpoint(false);
  return lamport_clock_;
}

void MessageFactory::restore_lamport(std::uint64_t stored) {
  // At most the observe ceiling, so a stride past it is far from the top.
  const std::uint64_t value = LamportClock::restore(stored);
  const std::uint64_t resumed = value + LamportClock::kCheckpointInterval;
  // The clock is only ever raised here. With 100 stored it resumes at 164 while both marks stay at
  // 100, so the next stamp is already a full stride past the disk.
  if (resumed > lamport_clock_) lamport_clock_ = resumed;
  written_mark_ = durable_mark_ = value;
}

// A stamp is measured from the durable mark, since a value written but not synced could be lost in
// a crash; an observed advance is measured from the written mark, so one unawaited write is enough
// for a stride. The ride is tried last: with 100 on disk, it is asked for from 116 on.
void MessageFactory::checkpoint(bool stamped) {
  // Modulo 2^64, as LamportClock::checkpoint_due.
  if (stamped && LamportClock::checkpoint_due(lamport_clock_, durable_mark_)) {
    write_lamport(LamportWrite::Needed);
  } else if (!stamped && LamportClock::checkpoint_due(lamport_clock_, written_mark_)) {
    write_lamport(LamportWrite::Unawaited);
  } else if (lamport_clock_ - durable_mark_ >= kLamportRideInterval) {
    write_lamport(LamportWrite::Riding);
  }
}

void MessageFactory::persist_lamport() { write_lamport(LamportWrite::Needed); }

void MessageFactory::write_lamport(LamportWrite write) {
  if (!persist_) return;
  auto stored = persist_(lamport_clock_, write);
  if (!stored) {
    // The marks stay where they were, so the next advance finds the same distance and tries again.
    KLOG_WARN(kLamportPersistLogTarget, kLamportPersistFailed, {"error", stored.error()});
    return;
  }
  // A ride that found no sync also leaves both marks alone, and later advances keep asking.
  if (*stored == LamportStored::NotWritten) return;
  written_mark_ = lamport_clock_;
  if (*stored == LamportStored::Durable) durable_mark_ = lamport_clock_;
}

}  // namespace kestrane::core
