#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "core/message.h"
#include "protocol_api/error/transport_error.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::transport {

using core::TransportType;
using protocol::TransportError;
using protocol::TransportMetrics;
using protocol::TransportStatus;

template <class T>
using Result = std::expected<T, TransportError>;

inline constexpr const char* kTraitsLogTarget = "kestrane_transport::traits";

// A connected link peer: the id the host reported it under, and its last
// signal strength in dBm where the transport has one.
struct LinkPeer {
  std::string peer_id;
  std::optional<std::int16_t> rssi;

  bool operator==(const LinkPeer&) const = default;
};

// What the host transmits next: the link peer to write to (BLE, Wi-Fi Direct)
// or the message id to confirm (Internet, Reticulum), and the bytes.
struct OutboundUnit {
  std::string target;
  base::Bytes data;

  bool operator==(const OutboundUnit&) const = default;
};

// Called whenever a transport has queued outbound data, so the host pulls it.
using OutboundNotifier = std::function<void()>;

// The interface through which the library drives one link technology. The
// host owns every radio and socket: a transport only keeps the queues and
// peer tables that the host fills and drains. Objects are shared between
// threads; each implementation guards its state with its own locks.
//
// Operations a transport does not support are never silent: they refuse with
// a text naming the transport, answer that nothing is there, or log one line
// naming the operation. The concrete transport is reached by downcasting
// (`transport_as`).
class ConfirmedFrameTransport;

class Transport : public protocol::TransportLink {
 public:
  static constexpr std::uint8_t kFamily = 1;
  std::uint8_t link_family() const final { return kFamily; }
  // This transport as the frame transport it may be (Internet, Reticulum).
  virtual ConfirmedFrameTransport* as_confirmed_frame() { return nullptr; }

  virtual TransportType transport_type() const = 0;

  // Queues the message for the host to carry to its recipient.
  virtual Result<void> send(const core::Message& message) = 0;
  // Queues the message for one named link peer, whatever its recipient.
  virtual Result<void> send_to_peer(const std::string& peer, const core::Message& message);
  // The connected link peers, copied out: for callers that need the list.
  virtual std::vector<LinkPeer> connected_peers() const;
  // Whether the peer is among the connected link peers, and how many there
  // are, without copying the table; both agree with `connected_peers`.
  virtual bool has_link_peer(const std::string& peer) const;
  virtual std::size_t link_peer_count() const;
  // The oldest inbound message, taken out.
  virtual Result<std::optional<core::Message>> receive() = 0;
  // Succeeds without changing the status.
  Result<void> start() override;
  // The host reports a status change.
  virtual void set_status(TransportStatus status) = 0;

  // A whole frame is decoded during the call; nothing keeps its bytes, so
  // they are lent, not handed over.
  virtual Result<void> on_data_received(base::ByteView data);
  virtual Result<void> on_data_received_from(base::ByteView data, std::string peer);
  // A fragment is read during the call only (what it carries is copied into
  // its assembly), so it is lent, not handed over.
  virtual Result<void> on_fragment_received(base::ByteView fragment);
  virtual Result<void> on_fragment_received_from(base::ByteView fragment, std::string peer);

  virtual Result<std::optional<OutboundUnit>> get_next_message();
  virtual Result<std::optional<OutboundUnit>> get_next_fragment();
  // Stores the notifier, replacing an earlier one.
  virtual void set_on_messages_available(std::shared_ptr<OutboundNotifier> notifier);

  virtual void confirm_sent(const std::string& message_id);
  virtual void report_send_failure(const std::string& message_id);
  virtual void set_peer_mtu(const std::string& peer, std::size_t max_payload);
  virtual void clear_peer_mtu(const std::string& peer);

  // The common frame decoder: a wire frame after 0xF5, message JSON otherwise.
  virtual Result<core::Message> deserialize_message(base::ByteView data) const;
};

// The concrete transport behind the interface, or null.
template <class T>
T* transport_as(protocol::TransportLink* t) {
  // The two asked on every carried frame go without a dynamic cast.
  if constexpr (std::is_same_v<T, Transport>) {
    return t != nullptr && t->link_family() == Transport::kFamily ? static_cast<Transport*>(t) : nullptr;
  } else if constexpr (std::is_same_v<T, ConfirmedFrameTransport>) {
    Transport* link = transport_as<Transport>(t);
    return link != nullptr ? link->as_confirmed_frame() : nullptr;
  } else {
    return dynamic_cast<T*>(t);
  }
}

// A notifier slot: the notifier is copied out under the lock and called after
// it is released, so it may pull from inside.
class NotifierSlot {
 public:
  void set(std::shared_ptr<OutboundNotifier> notifier);
  void notify() const;

 private:
  mutable base::Mutex<std::shared_ptr<OutboundNotifier>> notifier_;
};

}  // namespace kestrane::transport
