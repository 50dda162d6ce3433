/*
 * Settles which transport carries a media transfer by testing candidates in order of preference,
 * failing when none is usable.
 */
#include "file_transfer/media_transport.h"

namespace kestrane::file_transfer {

std::expected<TransportType, protocol::ProtocolError> select_media_transport(const MediaTransportView& view) {
  // Wi-Fi Direct can be available without reaching this recipient, so availability alone is not
  // enough.
  auto counts = [&](TransportType t) {
    return view.available.contains(t) && (t != TransportType::WifiDirect || view.recipient_on_wifi_direct);
  };
  if (view.last_used && counts(*view.last_used)) return *view.last_used;
  for (TransportType t : {TransportType::Internet, TransportType::WifiDirect, TransportType::Ble})
    if (counts(t)) return t;
  return std::unexpected(protocol::ProtocolError::internal(kNoMediaTransport));
}

}  // namespace kestrane::file_transfer
