#pragma once

// The transport of an outbound media transfer, and each transport's chunk
// length and window: small chunks and a window of 2 on BLE and Reticulum,
// large chunks and a window of 8 on the Internet relay and Nostr.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>

#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::file_transfer {

using core::TransportType;

// Indexed by the TransportType's value: Internet, BLE, Wi-Fi Direct, Reticulum, Nostr.
inline constexpr std::array<std::uint64_t, 5> MEDIA_CHUNK_SIZE = {262'144, 4'096, 32'768, 4'096, 262'144};
inline constexpr std::array<std::uint32_t, 5> MEDIA_WINDOW = {8, 2, 4, 2, 8};

constexpr std::uint64_t media_chunk_size(TransportType t) { return MEDIA_CHUNK_SIZE[static_cast<std::size_t>(t)]; }
constexpr std::uint32_t media_window(TransportType t) { return MEDIA_WINDOW[static_cast<std::size_t>(t)]; }

// The chunk length of a transfer: a resumed one keeps the length of its
// first run (older descriptors lack it), since the receiver's assembly was
// opened with that shape; a new one takes its transport's.
constexpr std::uint64_t transfer_chunk_size(TransportType t, std::optional<std::uint64_t> first_run_chunk_size) {
  return first_run_chunk_size.value_or(media_chunk_size(t));
}

// What the choice reads of the transport manager.
struct MediaTransportView {
  std::set<TransportType> available;  // Available and enabled
  std::optional<TransportType> last_used;
  bool recipient_on_wifi_direct = false;  // connected to the recipient over Wi-Fi Direct
};

inline constexpr const char* kNoMediaTransport = "No available transport for media transfer";

// The last used transport when it is available (Wi-Fi Direct only with the
// recipient connected on it), else Internet, Wi-Fi Direct (same rule), BLE.
// Reticulum and Nostr are chosen only as the last used one.
std::expected<TransportType, protocol::ProtocolError> select_media_transport(const MediaTransportView& view);

}  // namespace kestrane::file_transfer
