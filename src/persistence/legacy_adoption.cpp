/*
 * Moves protocol-state records out of the secure store, one key type after another, and writes a
 * marker when a walk leaves nothing behind. Each record is probed in the protocol-state store
 * first, then copied, and its legacy copy is deleted last. All steps share one LegacyAdoption: any
 * failure that leaves work sets `partial`, which holds the marker back so that the next run walks
 * the types again.
 */
#include "persistence/legacy_adoption.h"

#include <string>

#include "base/log.h"
#include "persistence/loss_events.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

using protocol::ProtocolStateError;

// Deletes a legacy copy the protocol-state store now holds; a failure leaves
// the run partial, so the next launch deletes it.
void delete_legacy_copy(protocol::MlsStorage& secure, std::string_view key_type, std::string_view key_id,
                        LegacyAdoption& run) {
  auto deleted = secure.remove(key_type, key_id);
  if (deleted) return;
  KLOG_DEBUG(kStorageLogTarget, "Failed to delete adopted legacy protocol state record",
             {"key_type", std::string(key_type)}, {"error", deleted.error().display()});
  run.partial = true;
}

// A run that ended between the copy and the delete is picked up here: the probe then finds the new
// copy, and only the legacy one is left to remove.
void adopt_record(const PersistContext& ctx, std::string_view key_type, std::string_view key_id, LegacyAdoption& run) {
  protocol::ProtocolStateStorageProvider& state = *ctx.state_store;
  protocol::MlsStorage& secure = *ctx.secure_store;
  auto probe = load_protocol_state_record(ctx, state, key_type, key_id, nullptr);
  if (!probe) {
    KLOG_WARN(kStorageLogTarget, "Failed to probe protocol state during adoption", {"key_type", std::string(key_type)},
              {"error", probe.error().display()});
    run.partial = true;
    return;
  }
  if (std::holds_alternative<ReadFound>(*probe)) {
    // The protocol-state store's copy wins, and it has just read back: the legacy twin goes.
    delete_legacy_copy(secure, key_type, key_id, run);
    return;
  }
  // Whether the store holds a good copy is unknown here, so nothing is written over it and the
  // legacy twin stays for the next run.
  if (std::holds_alternative<ReadSkipped>(*probe)) {
    KLOG_WARN(kStorageLogTarget, "Protocol state record unreadable this session; deferring adoption of its legacy twin",
              {"key_type", std::string(key_type)});
    run.partial = true;
    return;
  }
  // A dropped record does not end the adoption: the legacy copy, if there is one, still takes its
  // place below.
  const bool dropped = std::holds_alternative<ReadDropped>(*probe);
  auto legacy = secure.load(key_type, key_id);
  if (!legacy) {
    KLOG_WARN(kStorageLogTarget, "Failed to read legacy protocol state", {"key_type", std::string(key_type)},
              {"error", legacy.error().display()});
    run.partial = true;
    return;
  }
  // Neither store has the record now. After a drop something was lost, so the host may need an
  // event; a plain absence needs none.
  if (!*legacy) {
    if (dropped)
      if (auto e = legacy_oversize_loss_event(key_type, key_id)) run.events.push_back(std::move(*e));
    return;
  }
  // A value of exactly `kRecordValueLimit` bytes is still adopted; one byte more and it is given
  // up, with an event for the key types that have one.
  if ((*legacy)->size() > kRecordValueLimit) {
    KLOG_WARN(kStorageLogTarget, "Dropping oversized legacy protocol state record", {"key_type", std::string(key_type)},
              {"len", std::to_string((*legacy)->size())});
    if (auto e = legacy_oversize_loss_event(key_type, key_id)) run.events.push_back(std::move(*e));
    (void)secure.remove(key_type, key_id);
    return;
  }
  // The copy has to succeed before the legacy record is deleted; on failure the legacy record is
  // the only one and must stay.
  if (auto written = persist_protocol_state_record(ctx, state, key_type, key_id, **legacy); !written) {
    KLOG_WARN(kStorageLogTarget, "Failed to adopt legacy protocol state record", {"key_type", std::string(key_type)},
              {"error", written.error().display()});
    run.partial = true;
    return;
  }
  // Counted before the delete, so a record whose legacy copy could not be removed is in `adopted`
  // as well as making the run partial.
  ++run.adopted;
  delete_legacy_copy(secure, key_type, key_id, run);
}

}  // namespace

LegacyAdoption adopt_legacy_protocol_state(const PersistContext& ctx) {
  LegacyAdoption run;
  if (ctx.state_store == nullptr || ctx.secure_store == nullptr) return run;
  auto marker = ctx.state_store->load(kAdoptionMarkerType, kAdoptionMarkerId);
  if (marker && *marker) return run;
  // A missing or corrupted marker counts as "not done yet". Any other error leaves that open, so
  // this run does nothing and `ran` stays false.
  if (!marker && marker.error().kind() != ProtocolStateError::Kind::NotFound &&
      marker.error().kind() != ProtocolStateError::Kind::Corrupted) {
    KLOG_WARN(kStorageLogTarget, "Could not read the protocol-state adoption marker; skipping adoption",
              {"error", marker.error().display()});
    return run;
  }
  run.ran = true;
  for (std::string_view key_type : kLegacyAdoptionKeyTypes) {
    auto keys = ctx.secure_store->list_keys(key_type);
    if (!keys) {
      KLOG_WARN(kStorageLogTarget, "Failed to list legacy protocol state", {"key_type", std::string(key_type)},
                {"error", keys.error().display()});
      run.partial = true;
      continue;
    }
    // With 16'385 ids listed, 16'384 are walked and the run is partial. Adopted records lose their
    // legacy copy and drop out of the listing, so the next run gets to the ids behind them.
    if (keys->size() > kLegacyListingCap) {
      KLOG_WARN(kStorageLogTarget,
                "Legacy protocol state listed more entries than any legitimate run can produce; adopting a prefix and "
                "retrying the rest next launch",
                {"key_type", std::string(key_type)}, {"listed", std::to_string(keys->size())},
                {"cap", std::to_string(kLegacyListingCap)});
      run.partial = true;
      keys->resize(kLegacyListingCap);
    }
    for (const std::string& key_id : *keys) adopt_record(ctx, key_type, key_id, run);
  }
  if (run.partial) {
    KLOG_WARN(kStorageLogTarget, "Pre-split protocol state only partially adopted; will retry on the next launch",
              {"adopted", std::to_string(run.adopted)});
    return run;
  }
  // Written last and with an empty value: the check at the top asks only whether the record
  // exists. If this fails, the cost is another walk at the next run.
  if (auto written = persist_protocol_state_record(ctx, *ctx.state_store, kAdoptionMarkerType, kAdoptionMarkerId, {});
      !written) {
    KLOG_WARN(kStorageLogTarget, "Failed to record the protocol-state adoption marker",
              {"error", written.error().display()});
    return run;
  }
  if (run.adopted != 0)
    KLOG_INFO(kStorageLogTarget, "Adopted pre-split protocol state from secure storage",
              {"count", std::to_string(run.adopted)});
  return run;
}

}  // namespace kestrane::persistence
