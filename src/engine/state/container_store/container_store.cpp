/*
 * Keeps container states in slots indexed by arena index, backed by a key-value store of their
 * encoded forms. A look-up tries the slot first, then the stored bytes, and only then, if asked,
 * creates an empty state. Writable access marks a wrapper unflushed, and InnerStore::encode later
 * writes just those wrappers back. The load level records how far the stored entries have been
 * brought in; once it is AllLoaded the slots alone decide what exists. Read-only queries can work
 * on a temporary wrapper, which takes a slot only if answering left something decoded in it.
 */
#include "engine/state/container_store/container_store.h"

#include <algorithm>

#include "engine/common/fault.h"
#include "engine/encoding/value_codec.h"

namespace vorn {

namespace {

// The index must already be registered in the arena; an unknown one is a broken internal rule, so
// it faults instead of returning an error.
ContainerID id_of(const EngineArena& arena, ContainerIdx idx) {
  auto id = arena.idx_to_id(idx);
  if (!id) fault("internal error: a container index the arena does not know");
  return std::move(*id);
}

kestrane::base::ByteView key_view(std::string_view k) { return kestrane::base::as_bytes(k); }

}  // namespace

// Looks at slots only: unused ones are skipped, no slots at all gives true, and entries still
// waiting in the key-value store are not counted.
bool InnerStore::all_slots_empty() const {
  for (const auto& w : wrappers_)
    if (w && !w->is_empty_for_import()) return false;
  return true;
}


void InnerStore::put(ContainerIdx idx, ContainerWrapper w) {
  std::size_t i = idx.index();
  // Grows just far enough: index 5 with 3 slots resizes to 6 and leaves 3 and 4 vacant. Growth can
  // relocate the wrappers, so pointers obtained earlier from slot or load must not be used after a
  // put.
  if (i >= wrappers_.size()) wrappers_.resize(i + 1);
  wrappers_[i] = std::move(w);
}

// Success can still carry a null pointer, when the container is nowhere and create is false;
// callers have to test both the error and the pointer.
std::expected<ContainerWrapper*, VornError> InnerStore::load(ContainerIdx idx, bool create) {
  if (ContainerWrapper* w = slot(idx)) return w;
  if (load_level_ != LoadLevel::AllLoaded) {
    auto stored = kv_.get(id_of(arena_, idx).to_bytes());
    if (stored) {
      auto w = ContainerWrapper::new_from_bytes(std::move(*stored));
      if (!w) return std::unexpected(w.error());
      put(idx, std::move(*w));
      return &*wrappers_[idx.index()];
    }
  }
  if (!create) return nullptr;
  // A created wrapper starts unflushed, so the next encode stores it even if nothing is ever
  // written to it.
  put(idx, ContainerWrapper::from_state(create_container_state(idx, config_), arena_));
  return &*wrappers_[idx.index()];
}

std::expected<std::optional<Frontiers>, VornError> InnerStore::decode(kestrane::base::ByteView bytes) {
  return decode_layers(bytes, std::nullopt);
}

std::vector<ContainerIdx> InnerStore::occupied_slots() const {
  std::vector<ContainerIdx> out;
  // A slot's position gives only the index number; the kind has to come from the wrapper to
  // rebuild the full ContainerIdx.
  for (std::size_t i = 0; i < wrappers_.size(); ++i)
    if (wrappers_[i]) out.push_back(ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(i), wrappers_[i]->kind()));
  return out;
}

std::expected<std::optional<Frontiers>, VornError> InnerStore::decode_layers(kestrane::base::ByteView bytes,
                                                                             std::optional<kestrane::base::ByteView> top) {
  auto imported = kv_.import_all(SharedBytes::copy_of(bytes));
  if (!imported) return std::unexpected(VornError::DecodeError{imported.error()});
  // The root's frontiers are set aside before the upper layer is merged and put back after it. If
  // the root has none the result is none, even when the upper layer has its own.
  std::optional<SharedBytes> root_fr = kv_.remove(key_view(kFrontiersKey));
  if (top) {
    SharedKvStore later;
    auto r = later.import_all(SharedBytes::copy_of(*top));
    if (!r) return std::unexpected(VornError::DecodeError{r.error()});
    const kestrane::base::ByteView fr_key = key_view(kFrontiersKey);
    for (KvEntry& e : later.entries()) {
      // Later entries are set over the root's under the same key, except for the frontiers entry,
      // which is left out.
      const bool is_fr = e.first.size() == fr_key.size() && std::equal(fr_key.begin(), fr_key.end(), e.first.begin());
      if (!is_fr) kv_.set(e.first, std::move(e.second));
    }
  }
  if (root_fr) kv_.set(key_view(kFrontiersKey), std::move(*root_fr));
  std::optional<Frontiers> frontiers;
  // Removed, not just read: load_all takes each remaining key for a container id and fails on one
  // that does not parse.
  if (auto fr = kv_.remove(key_view(kFrontiersKey))) {
    auto f = decode_frontiers(fr->view());
    if (!f) return std::unexpected(f.error());
    frontiers = std::move(*f);
  }
  // Parents of containers not yet loaded come from their stored headers.
  SharedKvStore kv = kv_;
  // The lambda owns a copy of the store object instead of capturing this, so it does not depend on
  // this InnerStore staying alive. A missing entry, a header that does not parse and a container
  // without a parent all resolve to none.
  arena_.set_parent_resolver(std::make_shared<ParentResolver>([kv](const ContainerID& id) -> std::optional<ContainerID> {
    auto stored = kv.get(id.to_bytes());
    if (!stored) return std::nullopt;
    auto w = ContainerWrapper::new_from_bytes(std::move(*stored));
    if (!w) return std::nullopt;
    return w->parent();
  }));
  // Slots from before the import are dropped, flushed or not, and the level is reset so that load
  // consults the new entries.
  wrappers_.clear();
  load_level_ = LoadLevel::NotLoaded;
  return frontiers;
}

// Gives arena indexes to stored root containers without parsing their bytes. Child ids and keys
// that are not ids are passed over, and a second call returns at once because the level has moved
// on.
void InnerStore::ensure_all_registered() {
  if (load_level_ != LoadLevel::NotLoaded) return;
  for (const KvEntry& e : kv_.entries()) {
    auto id = ContainerID::try_from_bytes(e.first);
    if (id && id->is_root()) arena_.register_container(*id);
  }
  load_level_ = LoadLevel::IdsRegistered;
}

std::expected<void, VornError> InnerStore::load_all() {
  if (load_level_ == LoadLevel::AllLoaded) return {};
  for (KvEntry& e : kv_.entries()) {
    auto id = ContainerID::try_from_bytes(e.first);
    if (!id) return std::unexpected(VornError::DecodeError{kDecodeContainerState});
    ContainerIdx idx = arena_.register_container(*id);
    // A wrapper already in its slot may hold edits not yet written back; replacing it with the
    // stored form would lose them.
    if (slot(idx)) continue;
    auto w = ContainerWrapper::new_from_bytes(std::move(e.second));
    if (!w) return std::unexpected(w.error());
    put(idx, std::move(*w));
  }
  // Set only after the whole pass. An early error return leaves the level as it was, so look-ups
  // still fall back to the store.
  load_level_ = LoadLevel::AllLoaded;
  return {};
}

void InnerStore::encode() {
  for (std::size_t i = 0; i < wrappers_.size(); ++i) {
    auto& w = wrappers_[i];
    // Wrappers parsed from bytes begin flushed and are skipped, which matters because w->encode
    // faults on a wrapper that is not decoded.
    if (!w || w->flushed()) continue;
    ContainerIdx idx = ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(i), w->kind());
    auto bytes = std::make_shared<const kestrane::base::Bytes>(w->encode());
    kv_.set(id_of(arena_, idx).to_bytes(), SharedBytes::from(std::move(bytes)));
    // A state pointer obtained before this must not be written through afterwards: the change
    // would not clear the flag and the next encode would skip it. Ask for the mutable state again.
    w->set_flushed(true);
  }
}

bool ContainerStore::contains(const ContainerID& id) {
  // The arena may not know an id that is stored but not yet registered, so a miss here still leads
  // to the key look-up below.
  if (auto idx = arena_.id_to_idx(id); idx && inner_.slot(*idx)) return true;
  if (inner_.load_level() == LoadLevel::AllLoaded) return false;
  return inner_.kv().contains_key(id.to_bytes());
}

std::expected<void, VornError> ContainerStore::get_or_create(const ContainerID& id) {
  ContainerIdx idx = arena_.register_container(id);
  auto w = inner_.load(idx, true);
  if (!w) return std::unexpected(w.error());
  return {};
}

// Creates the container if it is nowhere, and counts it as changed whether or not the caller
// writes to it.
std::expected<ContainerState*, VornError> ContainerStore::get_state_mut(ContainerIdx idx) {
  auto w = inner_.load(idx, true);
  if (!w) return std::unexpected(w.error());
  auto ok = (*w)->decode_state(idx, config_);
  if (!ok) return std::unexpected(ok.error());
  (*w)->set_flushed(false);
  return &(*w)->state();
}

std::expected<const ContainerState*, VornError> ContainerStore::get_state(ContainerIdx idx) {
  auto w = inner_.load(idx, false);
  if (!w) return std::unexpected(w.error());
  // Absent is reported as null rather than created. Decoding for a read leaves the flushed flag
  // alone, so reading causes no rewrite.
  if (!*w) return nullptr;
  auto ok = (*w)->decode_state(idx, config_);
  if (!ok) return std::unexpected(ok.error());
  return &(*w)->state();
}

std::expected<ContainerState*, VornError> ContainerStore::try_get_state_mut(ContainerIdx idx) {
  // The fast path also clears the flushed flag. Past it, this works like get_state_mut except that
  // an absent container gives null.
  if (ContainerState* s = decoded_state_mut(idx)) return s;
  auto w = inner_.load(idx, false);
  if (!w) return std::unexpected(w.error());
  if (!*w) return nullptr;
  auto ok = (*w)->decode_state(idx, config_);
  if (!ok) return std::unexpected(ok.error());
  (*w)->set_flushed(false);
  return &(*w)->state();
}

std::expected<std::optional<ContainerWrapper>, VornError> ContainerStore::stored_wrapper(ContainerIdx idx) {
  // At this level each stored entry already has a slot, so a slot miss means absent and the store
  // need not be asked.
  if (inner_.load_level() == LoadLevel::AllLoaded) return std::optional<ContainerWrapper>{};
  auto stored = inner_.kv().get(id_of(arena_, idx).to_bytes());
  if (!stored) return std::optional<ContainerWrapper>{};
  auto w = ContainerWrapper::new_from_bytes(std::move(*stored));
  if (!w) return std::unexpected(w.error());
  return std::optional<ContainerWrapper>(std::move(*w));
}

std::expected<std::optional<VornValue>, VornError> ContainerStore::get_value(ContainerIdx idx) {
  if (ContainerWrapper* w = inner_.slot(idx)) {
    // Peeking leaves the wrapper as it was, and the temporary below is discarded, so this query
    // caches nothing and fills no slot.
    auto v = w->peek_value();
    if (!v) return std::unexpected(v.error());
    return std::optional<VornValue>(std::move(*v));
  }
  auto tmp = stored_wrapper(idx);
  if (!tmp) return std::unexpected(tmp.error());
  if (!*tmp) return std::optional<VornValue>{};
  auto v = (*tmp)->get_value();
  if (!v) return std::unexpected(v.error());
  return std::optional<VornValue>(std::move(*v));
}

std::expected<std::optional<VornValue>, VornError> ContainerStore::get_map_entry(ContainerIdx idx,
                                                                               std::string_view key) {
  if (ContainerWrapper* w = inner_.slot(idx)) return w->get_map_entry(key);
  auto tmp = stored_wrapper(idx);
  if (!tmp) return std::unexpected(tmp.error());
  if (!*tmp) return std::optional<VornValue>{};
  auto v = (*tmp)->get_map_entry(key);
  // The answer is computed first because this moves the temporary away. A query on a non-map
  // decodes nothing, so its temporary is simply dropped.
  if ((*tmp)->is_decoded() || (*tmp)->has_cached_value()) inner_.put(idx, std::move(**tmp));
  return v;
}

std::expected<VornValue, VornError> ContainerStore::get_container_value(ContainerIdx idx) {
  if (ContainerWrapper* w = inner_.slot(idx)) return w->get_value();
  auto tmp = stored_wrapper(idx);
  if (!tmp) return std::unexpected(tmp.error());
  // Unlike get_value, an absent container answers with its kind's default value instead of none.
  if (!*tmp) return default_value(idx.kind());
  auto v = (*tmp)->get_value();
  if ((*tmp)->is_decoded() || (*tmp)->has_cached_value()) inner_.put(idx, std::move(**tmp));
  return v;
}

}  // namespace vorn
