/*
 * Plays back scripted results in place of a real link, so a test can drive sending and receiving
 * without any radio or network. Sends take their results from the front of `outcomes` and receives
 * take messages from the front of `inbound`, while plain public fields let the test change
 * metrics, peers and errors between calls.
 */
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "transport/transport.h"

namespace kestrane::transport::testing {

// A transport whose answers the test sets: its status and metrics, the
// outcome of each send (success when none is scripted), its link peers and
// what `receive` hands out.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(TransportType kind, TransportStatus status = TransportStatus::Available)
      : kind_(kind), status_(status) {}

  TransportType transport_type() const override { return kind_; }
  TransportStatus status() const override { return status_; }
  TransportMetrics metrics() const override { return metrics_; }
  Result<void> send(const core::Message& m) override {
    // The message is recorded before the outcome is looked up, so `sent` also holds attempts that
    // were scripted to fail.
    sent.push_back(m);
    if (outcomes.empty()) return {};
    auto r = outcomes.front();
    outcomes.pop_front();
    if (r) return std::unexpected(*r);
    return {};
  }
  std::vector<LinkPeer> connected_peers() const override { return peers; }
  bool has_link_peer(const std::string& peer) const override {
    for (const LinkPeer& p : peers)
      if (p.peer_id == peer) return true;
    return false;
  }
  std::size_t link_peer_count() const override { return peers.size(); }
  Result<std::optional<core::Message>> receive() override {
    if (receive_error) return std::unexpected(*receive_error);
    if (inbound.empty()) return std::nullopt;
    core::Message m = inbound.front();
    inbound.pop_front();
    return m;
  }
  Result<void> stop() override { return {}; }
  void set_status(TransportStatus s) override { status_ = s; }

  // Adds to the back of the queue: two calls fail the next two sends in that order. Pushing an
  // empty optional into `outcomes` scripts a success in between.
  void fail_next(TransportError::Kind kind, std::string text = "scripted") {
    outcomes.push_back(TransportError(kind, std::move(text)));
  }

  TransportMetrics metrics_;
  std::deque<std::optional<TransportError>> outcomes;
  std::vector<core::Message> sent;
  std::vector<LinkPeer> peers;
  std::deque<core::Message> inbound;
  // Stays set until the test resets it. While set, `receive` fails before it looks at `inbound`,
  // so queued messages are kept.
  std::optional<TransportError> receive_error;

 private:
  TransportType kind_;
  TransportStatus status_;
};

}  // namespace kestrane::transport::testing
