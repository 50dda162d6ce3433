#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/sync.h"
#include "transport/confirmation_tracker.h"
#include "transport/frame_codec.h"
#include "transport/transport.h"

namespace kestrane::transport {

// A frame handed out, with the message it encodes.
struct PulledFrame {
  // Taken out of the queue; its unit is filled once it is encoded.
  explicit PulledFrame(core::Message&& taken) : message(std::move(taken)) {}
  PulledFrame(OutboundUnit u, core::Message m) : unit(std::move(u)), message(std::move(m)) {}

  OutboundUnit unit;
  core::Message message;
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

  // The next frame with the message it encodes, so that the host's pull
  // reads the recipient and reply without decoding the frame again.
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

  // Appends a copy and updates queue_depth and congestion.
  void enqueue(const core::Message& message);
  // Expires old confirmations, then takes the next message, encodes it with
  // `encode` and awaits its verdict. Returns the expired count through `expired`.
  template <class Encode>
  Result<std::optional<PulledFrame>> next_frame(Encode encode, std::uint32_t& expired);

  void set_stopped() { *base::lock_or_recover(status_) = TransportStatus::Disconnected; }
  void clear_queues();

  std::shared_ptr<base::Env> env_;
  const std::string local_id_;
  const Settings settings_;
  mutable base::Mutex<TransportStatus> status_{TransportStatus::Unavailable};
  InboundQueue inbound_;
  base::Mutex<MessageQueue> outbound_;
  mutable base::Mutex<TransportMetrics> metrics_;
  ConfirmationTracker confirmations_{metrics_};
};

template <class Encode>
Result<std::optional<PulledFrame>> ConfirmedFrameTransport::next_frame(Encode encode, std::uint32_t& expired) {
  expired =
      confirmations_.expire(env_->monotonic_ns(), settings_.confirmation_timeout_ns, settings_.expire_strictly_after);
  // The message is moved once, out of the queue into the frame handed out
  // (one object returned on every path, so it is built in place).
  Result<std::optional<PulledFrame>> out{std::in_place};
  {
    auto q = base::lock_or_recover(outbound_);
    if (q->empty()) return out;
    out->emplace(std::move(q->front()));
    q->pop_front();
  }
  PulledFrame& pulled = **out;
  auto frame = encode(pulled.message);
  if (!frame) {
    out = std::unexpected(std::move(frame.error()));
    return out;
  }
  pulled.unit.target = core::display_message_id(pulled.message.id);
  pulled.unit.data = std::move(*frame);
  confirmations_.await(pulled.unit.target, env_->monotonic_ns());
  return out;
}

}  // namespace kestrane::transport
