// Document-layer bytes over the media path, from the data layer's side: the
// word on a marked transfer at its first chunk, and what becomes of one that
// completes or fails. A carried transfer's space is always its sender's
// one-to-one space, named by the sender's id.

#include <variant>

#include "base/base64.h"
#include "base/log.h"
#include "data_sync/data_sync_module.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_sync {

using protocol::CarriedAdmission;

CarriedAdmission DataSyncModule::admit_carried_transfer(const std::string& sender, const core::DataPurpose& purpose,
                                                        std::uint64_t file_size) {
  if (!enabled_) return CarriedAdmission::LayerOff;
  if (const auto* snapshot = std::get_if<core::DataPurpose::Snapshot>(&purpose.value)) {
    if (!interest_admits_doc(sender, snapshot->doc)) return CarriedAdmission::OutsideInterest;
    if (file_size > kRecordCeiling) return CarriedAdmission::OverCeiling;
    return CarriedAdmission::Admitted;
  }
  const auto& attachment = std::get<core::DataPurpose::Attachment>(purpose.value);
  const std::string key = blob_fetch_key(sender, attachment.hash);
  if (!blob_fetches_.find(key)) return CarriedAdmission::NoFetch;
  if (file_size > kCarriedAttachmentCeiling) {
    // The fetch ends now rather than by its time-out; the event goes out
    // at the next tick, which has a context to raise it in.
    std::optional<BlobFetch> fetch = blob_fetches_.take(key);
    refused_fetches_.push_back(EndedFetch{key, fetch ? fetch->member : std::nullopt, kUnavailableTooLarge});
    return CarriedAdmission::OverCeiling;
  }
  return CarriedAdmission::Admitted;
}

void DataSyncModule::carried_chunk_arrived(const std::string& sender, const core::DataPurpose& purpose) {
  const auto* attachment = std::get_if<core::DataPurpose::Attachment>(&purpose.value);
  if (!attachment) return;
  if (BlobFetch* fetch = blob_fetches_.find(blob_fetch_key(sender, attachment->hash)))
    fetch->asked_at_ns = env_->monotonic_ns();
}

void DataSyncModule::receive_carried_transfer(const std::string& sender, const core::DataPurpose& purpose,
                                              base::Bytes bytes) {
  if (!enabled_) {
    KLOG_DEBUG(kDataSyncTarget, "Document-layer transfer dropped: the data layer is off", {"peer", sender});
    return;
  }
  if (const auto* snapshot = std::get_if<core::DataPurpose::Snapshot>(&purpose.value)) {
    if (bytes.size() > kRecordCeiling) {
      KLOG_WARN(kDataSyncTarget, "A carried snapshot is larger than a record can hold; refusing", {"peer", sender},
                {"bytes", std::to_string(bytes.size())});
      return;
    }
    apply_remote_change(sender, snapshot->doc, bytes, true);
    return;
  }
  const auto& attachment = std::get<core::DataPurpose::Attachment>(purpose.value);
  if (!blob_fetches_.take(blob_fetch_key(sender, attachment.hash))) {
    KLOG_WARN(kDataSyncTarget, "Attachment bytes arrived for a fetch this device never made; dropping",
              {"peer", sender});
    return;
  }
  if (attachment_hash(bytes) != attachment.hash) {
    KLOG_WARN(kDataSyncTarget, "Attachment bytes do not hash to what was asked for; dropping", {"peer", sender});
    views_.events.emit(protocol::event::DataAttachmentUnavailable{sender, sender, attachment.hash,
                                                        std::string(kUnavailableHashMismatch)});
    return;
  }
  views_.events.emit(protocol::event::DataAttachmentReceived{sender, sender, attachment.hash, base::base64_encode(bytes)});
}

void DataSyncModule::on_data_transfer_failed(const std::string& sender, const core::DataPurpose& purpose,
                                             std::string_view reason) {
  if (const auto* snapshot = std::get_if<core::DataPurpose::Snapshot>(&purpose.value)) {
    // Nothing waits for it: the document catches up through later offers.
    KLOG_DEBUG(kDataSyncTarget, "A carried snapshot did not arrive", {"peer", sender}, {"doc", snapshot->doc},
               {"reason", std::string(reason)});
    return;
  }
  const auto& attachment = std::get<core::DataPurpose::Attachment>(purpose.value);
  if (!blob_fetches_.take(blob_fetch_key(sender, attachment.hash))) {
    KLOG_DEBUG(kDataSyncTarget, "A transfer failed for a fetch that has already ended", {"peer", sender},
               {"reason", std::string(reason)});
    return;
  }
  views_.events.emit(protocol::event::DataAttachmentUnavailable{sender, sender, attachment.hash, std::string(reason)});
}

}  // namespace kestrane::data_sync
