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

// How a Lamport checkpoint is written. `Needed`: a stamp about to leave is
// past what is on disk, so the write makes its call sync. `Riding`: only
// when the call syncs anyway (nothing else is paid for it). `Unawaited`: an
// observed advance, which nothing leaving waits on.
enum class LamportWrite : std::uint8_t { Needed, Riding, Unawaited };
// What became of it: on disk before anything the call sends leaves, only
// written (a later sync takes it), or not written (Riding without a sync).
enum class LamportStored : std::uint8_t { Durable, Written, NotWritten };

// What the message factories need of the protocol core: the local user id,
// the configured application id and initial time-to-live, time and
// randomness, and the install's Lamport clock with its checkpoint. The
// protocol core embeds one and serialises access to it; it is not
// thread-safe by itself.
//
// The checkpoint: a restart resumes one stride (64) past the stored value,
// so a stamp never leaves more than 63 past a value that is on disk before
// it does (a `Needed` write when it would). Short of that, the clock is
// written whenever it moved 16 past what is on disk and the call syncs
// anyway (`Riding`), so that a sending call seldom needs a sync of its
// own; an observed advance of 64 is written unawaited.
class MessageFactory {
 public:
  struct Config {
    std::string local_user_id;
    std::string app_id;
    std::uint8_t initial_ttl = 8;
  };
  // Stores the clock value as asked; an error text on failure. An empty
  // function means there is no store, and nothing is persisted.
  using PersistLamport = std::function<std::expected<LamportStored, std::string>(std::uint64_t, LamportWrite)>;
  // How far past the value on disk the clock moves before a ride is taken.
  static constexpr std::uint64_t kLamportRideInterval = 16;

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
  // Start-up with the stored value: the clock goes one stride past it (when
  // that is higher), since up to 63 stamps past it may have left; the stored
  // value is what is on disk, so the first stamp writes the clock.
  void restore_lamport(std::uint64_t stored);
  // Persists the current clock outright, awaited (failures are logged and ignored).
  void persist_lamport();

  std::uint64_t lamport_clock() const { return lamport_clock_; }
  // The last value written, and the last known on disk before what follows leaves.
  std::uint64_t persisted_lamport_mark() const { return written_mark_; }
  std::uint64_t durable_lamport_mark() const { return durable_mark_; }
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
  // After an advance; `stamped` when the value leaves in a message.
  void checkpoint(bool stamped);
  void write_lamport(LamportWrite write);

  Config config_;
  // The configured ids checked once, not on every message (a refusal stays the refusal).
  std::expected<UserId, CoreError> sender_ = UserId::parse(config_.local_user_id);
  std::expected<AppId, CoreError> configured_app_ = AppId::parse(config_.app_id);
  std::shared_ptr<base::Env> env_;
  PersistLamport persist_;
  std::uint64_t lamport_clock_ = 0;
  std::uint64_t written_mark_ = 0;
  std::uint64_t durable_mark_ = 0;
};

}  // namespace kestrane::core
