#pragma once

// Snapshots a lying peer sends: sound in form, their checksums made anew,
// with a part of what they say rewritten.

#include <utility>

#include "base/bytes.h"
#include "engine/doc/fast_snapshot.h"
#include "engine/encoding/blob.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store.h"
#include "engine/version/version_vector.h"

namespace kestrane::data_store::forged {

// The snapshot's sections and op-log tables, handed to `edit`, written
// back as a snapshot.
template <class Edit>
base::Bytes edit_snapshot(base::ByteView blob, Edit&& edit) {
  auto header = vorn::parse_blob_header(blob);
  auto sections = vorn::split_fast_snapshot_body(header.value().body);
  auto tables = vorn::ChangeStore::import_external(vorn::SharedBytes::copy_of(sections.value().oplog));
  vorn::SnapshotParts parts;
  if (sections->state) parts.state = base::Bytes(sections->state->begin(), sections->state->end());
  parts.shallow_root = base::Bytes(sections->shallow_root.begin(), sections->shallow_root.end());
  std::forward<Edit>(edit)(*tables.value(), parts);
  parts.oplog = (*tables)->export_all();
  return vorn::encode_fast_snapshot_blob(parts).value();
}

// The snapshot stating `vv` as the version its op log reaches.
inline base::Bytes with_stated_version(base::ByteView blob, const vorn::VersionVector& vv) {
  return edit_snapshot(blob, [&](vorn::KvStore& log, vorn::SnapshotParts&) {
    log.set(base::as_bytes(vorn::kVvKey), vorn::SharedBytes::copy_of(vv.encode()));
  });
}

// One snapshot's history under another's state: two documents of one peer
// that made the same ops with other values.
inline base::Bytes with_state_of(base::ByteView history, base::ByteView state) {
  auto header = vorn::parse_blob_header(state);
  auto sections = vorn::split_fast_snapshot_body(header.value().body);
  return edit_snapshot(history, [&](vorn::KvStore&, vorn::SnapshotParts& parts) {
    if (sections.value().state) parts.state = base::Bytes(sections->state->begin(), sections->state->end());
    parts.shallow_root = base::Bytes(sections->shallow_root.begin(), sections->shallow_root.end());
  });
}

}  // namespace kestrane::data_store::forged
