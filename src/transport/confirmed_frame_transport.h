#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/sync.h"
#include "transport/confirmation_tracker.h"
#include "transport/frame_codec.h"
#include "transport/slot_queue.h"
#include "transport/transport.h"

namespace kestrane::transport {

// What a frame whose content begins with a group relay marker keeps of its
// message, for the host's pull to tell a relay request from other frames.
struct GroupRelayFields {
  std::string sender;
  std::uint8_t hop_count = 0;
  std::string content;
};
// The fields above, for a message whose content begins with a group relay marker.
std::optional<GroupRelayFields> group_relay_fields(const core::Message& message);

// A frame handed out, with what the host's pull reads beside it.
struct PulledFrame {
  OutboundUnit unit;
  std::string recipient;
  std::optional<core::MessageId> reply_to_msg;
  std::optional<GroupRelayFields> group_relay;
};

// What the Internet and Reticulum transports share: whole frames both ways,
// an outbound queue the host drains, and a pending confirmation for every
// frame handed out, resolved by the host's verdict, by expiry or by a
// disconnect. Queued messages survive a status change.
class ConfirmedFrameTransport : public Transport {
 public:
  ConfirmedFrameTransport* as_confirmed_frame() final { return this; }
  TransportStatus status() const override { return *base::lock_or_recover(status_); }
  TransportMetrics metrics() const override { return *base::lock_or_recover(metrics_); }
  Result<std::optional<core::Message>> receive() override { return pop_inbound(inbound_); }
  Result<void> on_data_received(base::ByteView data) override { return push_received_frame(inbound_, data); }
  Result<void> on_data_received_from(base::ByteView data, std::string peer) override {
    return push_received_frame_from(inbound_, data, std::move(peer));
  }
  void set_status(TransportStatus status) override;

  // The next frame with the recipient and reply of its message, so that the
  // host's pull reads them without decoding the frame again.
  virtual Result<std::optional<PulledFrame>> pull_frame() = 0;
  // The frame alone.
  Result<std::optional<OutboundUnit>> get_next_message() override;

  // Fails every frame awaiting a verdict; returns how many.
  virtual std::uint32_t fail_all_pending_confirmations() { return confirmations_.fail_all(); }
  std::size_t pending_confirmations() const { return confirmations_.pending(); }
  std::size_t queued_messages() { return base::lock_or_recover(outbound_)->size(); }
  const std::string& local_id() const { return local_id_; }

 protected:
  struct Settings {
    const char* log_target;
    const char* label;  // "Internet", "Reticulum"
    std::size_t nominal_queue;
    std::uint64_t confirmation_timeout_ns;
    bool expire_strictly_after;  // expired only when older than the timeout
  };

  ConfirmedFrameTransport(std::shared_ptr<base::Env> env, std::string local_id, Settings settings)
      : env_(std::move(env)), local_id_(std::move(local_id)), settings_(settings) {}

  // Queues the message's frame, encoded now by `encode` (an encoding error
  // waits for its turn in the queue), and updates queue_depth and congestion.
  void enqueue(const core::Message& message, Result<base::Bytes> (*encode)(const core::Message&));
  // Expires old confirmations, then takes the next frame and awaits its
  // verdict. Returns the expired count through `expired`.
  Result<std::optional<PulledFrame>> next_frame(std::uint32_t& expired);

  void set_stopped() { *base::lock_or_recover(status_) = TransportStatus::Disconnected; }
  void clear_queues();

  std::shared_ptr<base::Env> env_;
  const std::string local_id_;
  const Settings settings_;
  mutable base::Mutex<TransportStatus> status_{TransportStatus::Unavailable};
  InboundQueue inbound_;
  // A queued frame: encoded when it was queued, so the queue keeps no copy of its message.
  struct WaitingFrame {
    Result<base::Bytes> data;
    std::string target;  // the message id
    std::string recipient;
    std::optional<core::MessageId> reply_to_msg;
    std::optional<GroupRelayFields> group_relay;
  };
  base::Mutex<SlotQueue<WaitingFrame>> outbound_;
  mutable base::Mutex<TransportMetrics> metrics_;
  ConfirmationTracker confirmations_{metrics_};
};

}  // namespace kestrane::transport
