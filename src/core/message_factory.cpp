#include "core/message_factory.h"

#include "base/log.h"
#include "core/lamport_clock.h"
#include "core/message_builder.h"

namespace kestrane::core {

std::expected<Message, CoreError> MessageFactory::new_message(std::string_view recipient, std::string content,
                                                              std::optional<MessagePriority> priority,
                                                              std::optional<MessageId> reply_to,
                                                              std::optional<AppId> app_id) {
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
  if (!app_id) {
    if (!configured_app_) return std::unexpected(configured_app_.error());
    app_id = *configured_app_;
  }
  std::uint64_t stamp = tick_lamport();
  if (config_.initial_ttl == 0) return std::unexpected(CoreError::invalid_ttl(0));
  MessageBuilder builder(*sender_, std::move(*recipient), std::move(*app_id));
  builder.content(std::move(content)).priority(priority).ttl(config_.initial_ttl).lamport_clock(stamp).reply_to_msg(
      reply_to);
  return std::move(builder).build(*env_);
}

std::uint64_t MessageFactory::tick_lamport() {
  lamport_clock_ = LamportClock::tick(lamport_clock_);
  checkpoint();
  return lamport_clock_;
}

std::uint64_t MessageFactory::observe_lamport(std::uint64_t received) {
  lamport_clock_ = LamportClock::observe(lamport_clock_, received);
  checkpoint();
  return lamport_clock_;
}

void MessageFactory::restore_lamport(std::uint64_t stored) {
  std::uint64_t restored = LamportClock::restore(stored);
  if (restored > lamport_clock_) lamport_clock_ = restored;
  persisted_mark_ = lamport_clock_;
}

void MessageFactory::checkpoint() {
  if (LamportClock::checkpoint_due(lamport_clock_, persisted_mark_)) persist_lamport();
}

void MessageFactory::persist_lamport() {
  if (!persist_) return;
  auto stored = persist_(lamport_clock_);
  if (stored) {
    persisted_mark_ = lamport_clock_;
  } else {
    KLOG_WARN(kLamportPersistLogTarget, kLamportPersistFailed, {"error", stored.error()});
  }
}

}  // namespace kestrane::core
