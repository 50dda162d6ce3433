#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "core/message.h"

namespace kestrane::core {

inline constexpr const char* kLamportPersistLogTarget = "kestrane::protocol::storage";
inline constexpr const char* kLamportPersistFailed = "Failed to persist Lamport clock";

// What the message factories need of the protocol core: the local user id,
// the configured application id and initial time-to-live, time and
// randomness, and the install's Lamport clock with its persisted mark. The
// protocol core embeds one and serialises access to it; it is not
// thread-safe by itself.
class MessageFactory {
 public:
  struct Config {
    std::string local_user_id;
    std::string app_id;
    std::uint8_t initial_ttl = 8;
  };
  // Stores the clock value durably; an error text on failure. An empty
  // function means there is no store, and nothing is persisted.
  using PersistLamport = std::function<std::expected<void, std::string>(std::uint64_t)>;

  MessageFactory(Config config, std::shared_ptr<base::Env> env, PersistLamport persist = {})
      : config_(std::move(config)), env_(std::move(env)), persist_(std::move(persist)) {}

  // A message from the local user to `recipient`: identifiers validated
  // (local user id, recipient, then app id unless one is given), clock
  // ticked and checkpointed, ttl from the configuration.
  std::expected<Message, CoreError> new_message(std::string_view recipient, std::string content,
                                                std::optional<MessagePriority> priority,
                                                std::optional<MessageId> reply_to, std::optional<AppId> app_id);
  std::expected<Message, CoreError> new_message_to(std::string recipient, std::string content,
                                                   MessagePriority priority, std::optional<MessageId> reply_to,
                                                   std::optional<AppId> app_id);

  // Advances for an outgoing stamp, then checkpoints; returns the new value.
  std::uint64_t tick_lamport();
  // Advances past a received value, then checkpoints; returns the new value.
  std::uint64_t observe_lamport(std::uint64_t received);
  // Start-up: raises the clock to the restored stored value when higher and
  // takes the result as the persisted mark.
  void restore_lamport(std::uint64_t stored);
  // Persists the current clock outright (failures are logged and ignored).
  void persist_lamport();

  std::uint64_t lamport_clock() const { return lamport_clock_; }
  std::uint64_t persisted_lamport_mark() const { return persisted_mark_; }
  const Config& config() const { return config_; }
  // MLS initialisation makes the identity's address the sender of every
  // message built after it.
  void set_local_user_id(std::string id) {
    config_.local_user_id = std::move(id);
    sender_ = UserId::parse(config_.local_user_id);
  }
  base::Env& env() const { return *env_; }

 private:
  std::expected<Message, CoreError> make(std::expected<UserId, CoreError> recipient, std::string content,
                                         MessagePriority priority, std::optional<MessageId> reply_to,
                                         std::optional<AppId> app_id);
  void checkpoint();

  Config config_;
  // The configured ids checked once, not on every message (a refusal stays the refusal).
  std::expected<UserId, CoreError> sender_ = UserId::parse(config_.local_user_id);
  std::expected<AppId, CoreError> configured_app_ = AppId::parse(config_.app_id);
  std::shared_ptr<base::Env> env_;
  PersistLamport persist_;
  std::uint64_t lamport_clock_ = 0;
  std::uint64_t persisted_mark_ = 0;
};

}  // namespace kestrane::core
