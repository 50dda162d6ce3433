#pragma once

#include <memory>
#include <string>

#include "transport/confirmed_frame_transport.h"

namespace kestrane::transport {

inline constexpr const char* kInternetLogTarget = "kestrane_transport::internet";
inline constexpr std::uint64_t kInternetConfirmationTimeoutNs = 15'000'000'000;
inline constexpr std::size_t kInternetNominalQueue = 25;

// The transport for the Internet relay, whose connection the host keeps. The
// host polls for the next frame (always message JSON; there is no notifier)
// and gives a verdict on each; frames without one for 15 s, and all of them
// when the link goes down, count as failed.
class InternetTransport final : public ConfirmedFrameTransport {
 public:
  InternetTransport(std::shared_ptr<base::Env> env, std::string local_id, std::string relay_url);

  TransportType transport_type() const override { return TransportType::Internet; }
  Result<void> send(const core::Message& message) override;
  Result<void> stop() override;
  Result<std::optional<PulledFrame>> pull_frame() override;
  void confirm_sent(const std::string& message_id) override;
  void report_send_failure(const std::string& message_id) override;
  std::uint32_t fail_all_pending_confirmations() override;

  const std::string& relay_url() const { return relay_url_; }

 private:
  const std::string relay_url_;
};

}  // namespace kestrane::transport
