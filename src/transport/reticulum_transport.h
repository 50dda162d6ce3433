#pragma once

#include <memory>
#include <string>

#include "transport/confirmed_frame_transport.h"

namespace kestrane::transport {

inline constexpr const char* kReticulumLogTarget = "kestrane_transport::reticulum";
inline constexpr std::uint64_t kReticulumConfirmationTimeoutNs = 120'000'000'000;
inline constexpr std::size_t kReticulumNominalQueue = 50;

// The transport for a Reticulum network reached through the host: the
// Internet transport's model, but it notifies the host when frames wait, its
// confirmations expire only after more than 120 s, its frames may be wire
// frames, its verdicts are silent, and stopping empties its queues.
class ReticulumTransport final : public ConfirmedFrameTransport {
 public:
  ReticulumTransport(std::shared_ptr<base::Env> env, std::string local_id);

  TransportType transport_type() const override { return TransportType::Reticulum; }
  Result<void> send(const core::Message& message) override;
  Result<void> stop() override;
  Result<std::optional<PulledFrame>> pull_frame() override;
  void set_on_messages_available(std::shared_ptr<OutboundNotifier> notifier) override {
    notifier_.set(std::move(notifier));
  }
  void confirm_sent(const std::string& message_id) override { confirmations_.confirm(message_id); }
  void report_send_failure(const std::string& message_id) override { confirmations_.fail(message_id); }

 private:
  NotifierSlot notifier_;
};

}  // namespace kestrane::transport
