#pragma once

#include "base/bytes.h"
#include "engine/state/state_records.h"

namespace vorn {

// A container of a kind this build does not know, made by a newer peer. It
// is never changed here; its stored bytes are kept as they were read and
// written back unchanged, so exporting the document does not empty it.
class UnknownState {
 public:
  explicit UnknownState(ContainerIdx idx, kestrane::base::Bytes stored = {}) : idx_(idx), stored_(std::move(stored)) {}

  ContainerIdx idx() const { return idx_; }
  const kestrane::base::Bytes& stored() const { return stored_; }

  UnknownDiff to_diff() const { return {}; }
  VornValue get_value() const { return VornValue::null(); }
  bool is_state_empty() const { return false; }
  std::optional<ChildIndex> get_child_index(const ContainerID&) const { return std::nullopt; }
  void encode_snapshot(kestrane::base::Bytes& out) const { out.insert(out.end(), stored_.begin(), stored_.end()); }
  // The container store reads no value bytes for unknown kinds, so the state
  // bytes are everything after the container's header.
  static UnknownState decode_snapshot(ContainerIdx idx, const VornValue&, kestrane::base::ByteView state) {
    return UnknownState(idx, kestrane::base::Bytes(state.begin(), state.end()));
  }

 private:
  ContainerIdx idx_;
  kestrane::base::Bytes stored_;
};

}  // namespace vorn
