#pragma once

// Data-layer bytes over the media path. The file-transfer module carries a
// sealed transfer marked with a DataPurpose (DocumentCarrier); the data
// layer decides at a marked transfer's first chunk whether it takes it, and
// receives what completes or fails (CarriedTransferReceiver), so that a
// marked transfer never reaches the application as a file. Each port is
// offered by the one module that owns it (protocol_api/module.h) and kept
// by the registry; both are called under the handle's inner lock.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/data_purpose.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class DocumentCarrier {
 public:
  virtual ~DocumentCarrier() = default;
  // A sealed transfer of `bytes` to `recipient` under `name`, marked with
  // `purpose`, registered and its first window sent; its file id. Refused
  // without a confirmed session, unsealed, or while the recipient already
  // has a data-layer transfer in flight.
  virtual std::expected<std::string, ProtocolError> send_sealed_document(const std::string& recipient,
                                                                         base::Bytes bytes, std::string name,
                                                                         const core::DataPurpose& purpose) = 0;
  // An outbound transfer to the peer carries an equal purpose.
  virtual bool data_transfer_in_flight(const std::string& peer, const core::DataPurpose& purpose) const = 0;
};

// The data layer's word on a marked transfer at its first chunk.
enum class CarriedAdmission : std::uint8_t {
  Admitted,
  LayerOff,         // the data layer is off
  OutsideInterest,  // a snapshot of a document outside the space's interest
  OverCeiling,      // a snapshot claiming more than a record holds, or an
                    // attachment more than one event carries
  NoFetch,          // attachment bytes nobody here asked for
};

class CarriedTransferReceiver {
 public:
  virtual ~CarriedTransferReceiver() = default;
  virtual CarriedAdmission admit_carried_transfer(const std::string& sender, const core::DataPurpose& purpose,
                                                  std::uint64_t file_size) = 0;
  // A later chunk of an admitted transfer: an attachment's fetch stays alive.
  virtual void carried_chunk_arrived(const std::string& sender, const core::DataPurpose& purpose) = 0;
  // The transfer passed its size and checksum checks.
  virtual void receive_carried_transfer(const std::string& sender, const core::DataPurpose& purpose,
                                        base::Bytes bytes) = 0;
  // Refused for capacity, failed its checks, went stale or was cancelled.
  virtual void on_data_transfer_failed(const std::string& sender, const core::DataPurpose& purpose,
                                       std::string_view reason) = 0;
};

}  // namespace kestrane::protocol
