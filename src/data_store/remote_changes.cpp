// Changes that peers send, and the version offers that tell them what this
// replica holds.

#include <fmt/format.h>

#include "base/log.h"
#include "data_store/data_layer.h"
#include "data_store/names.h"
#include "protocol_api/event/data_events.h"

namespace kestrane::data_store {

using protocol::ProtocolError;

std::expected<ApplyOutcome, ProtocolError> DataLayer::import_remote_change(const DataContext& ctx,
                                                                           const std::string& space,
                                                                           const std::string& doc,
                                                                           base::ByteView blob) {
  auto prov = doc_call_provider(ctx, space, doc);
  if (!prov) return std::unexpected(prov.error());
  open_space(ctx, *prov, space);
  const bool listed = spaces_[space].contains(doc);
  if (auto loaded = load_doc(ctx, *prov, space, doc); !loaded) return std::unexpected(loaded.error());
  DocEntry* entry = find_entry(space, doc);
  if (!entry) return std::unexpected(document_vanished());

  // Local edits stop at the cap; a peer's growth stops at wider ceilings,
  // one on the content and one on what storing it takes, so one peer
  // cannot grow a replica, nor its records, without bound.
  const auto refuse = [&](std::uint64_t bytes, std::uint64_t ceiling) -> std::expected<ApplyOutcome, ProtocolError> {
    KLOG_WARN(kDataTarget, "Refusing a remote change that would grow a document past the remote ceiling",
              {"space", space}, {"doc", doc}, {"bytes", std::to_string(bytes)});
    if (ctx.emit) {
      protocol::event::DataDocUnsyncable e;
      e.space_id = space;
      e.doc_id = doc;
      e.bytes = bytes;
      e.reason = kOverRemoteCeiling;
      ctx.emit(protocol::ProtocolEvent(std::move(e)));
    }
    return std::unexpected(ProtocolError::document_too_large(bytes, ceiling));
  };
  const std::uint64_t estimate = entry->handle->compacted_size + entry->handle->bytes_since_measure;
  const auto stored = [&] { return entry->snapshot_bytes + entry->log_bytes + blob.size(); };
  if (estimate + blob.size() > kRemoteSizeCeiling || stored() > kRemoteStoredCeiling) {
    auto check = entry->handle->check_blob(blob);
    if (!check) return std::unexpected(check.error().into_protocol_error());
    if (check->already_included) return ApplyOutcome::AlreadyIncluded;
    if (estimate + blob.size() > kRemoteSizeCeiling) {
      auto measured = entry->handle->measure_compacted_size();
      if (!measured) return std::unexpected(measured.error().into_protocol_error());
      entry->compacted_bytes = *measured;
      if (*measured + blob.size() > kRemoteSizeCeiling) return refuse(*measured, kRemoteSizeCeiling);
    }
    if (stored() > kRemoteStoredCeiling) {
      // What trimming can take off comes off first.
      if (auto trimmed = trim_doc(ctx, space, doc); !trimmed) return std::unexpected(trimmed.error());
      entry = find_entry(space, doc);
      if (!entry) return std::unexpected(document_vanished());
      if (stored() > kRemoteStoredCeiling) return refuse(stored() - blob.size(), kRemoteStoredCeiling);
    }
  }
  // Taking a trimmed snapshot in place of the document leaves only a
  // snapshot record to store it in, which an incomplete delta log forbids.
  if (!entry->compaction_allowed) {
    auto check = entry->handle->check_blob(blob);
    if (!check) return std::unexpected(check.error().into_protocol_error());
    if (check->replaces) return ApplyOutcome::NeedsSnapshot;
  }

  auto outcome = entry->handle->apply_blob(blob);
  if (!outcome) return std::unexpected(outcome.error().into_protocol_error());
  if (*outcome != ApplyOutcome::Applied && *outcome != ApplyOutcome::AppliedWithPending) return *outcome;
  // What applied is stored now, also when some changes wait on their
  // predecessors: those are written by the commit after they arrive.
  const std::optional<std::string> origin = space;
  if (auto committed = commit_doc(ctx, *prov, space, doc, origin); !committed) {
    if (committed.error().kind() != ProtocolError::Kind::DocumentTooLarge) return std::unexpected(committed.error());
    KLOG_DEBUG(kDataTarget, "Applied a remote change into a document that is over its cap", {"space", space},
               {"doc", doc});
  }
  // The index changes only with a new name; an unchanged one is not written again.
  if (!listed)
    if (auto index = persist_space_index(ctx, *prov, space); !index) return std::unexpected(index.error());
  return *outcome;
}

std::expected<VersionOffer, ProtocolError> DataLayer::collect_version_offer(const DataContext& ctx,
                                                                            const std::string& space) {
  auto names = list_docs(ctx, space);
  if (!names) return std::unexpected(names.error());
  VersionOffer offer;
  for (const auto& doc : *names) {
    auto version = doc_version(ctx, space, doc);
    if (!version) {
      KLOG_WARN(kDataTarget, "Leaving a document out of the version offer: its version cannot be read",
                {"space", space}, {"doc", doc}, {"error", version.error().display()});
      continue;
    }
    offer.emplace(doc, std::move(*version));
  }
  return offer;
}

}  // namespace kestrane::data_store
