/*
 * Moves change blocks between memory and a key-value store, and builds whole exports from that
 * store. A flush writes the unflushed blocks under their ids, raises external_vv to match and then
 * stores the version and frontiers beside them, so an export has to flush first. An import goes
 * the other way: it replaces the store, reads the versions back and checks that the frontiers can
 * be found before it reports them. A partial export fills a temporary store with sliced changes
 * and sends it through the same flush.
 */
#include <algorithm>

#include "base/varint.h"
#include "engine/common/fault.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/change_store_shared.h"

// The store's persistent form: flushing blocks into the key-value store,
// importing a whole exported store, and the exports built from it.

namespace vorn {

namespace {

kestrane::base::ByteView key(std::string_view k) { return kestrane::base::as_bytes(k); }

SharedBytes own(kestrane::base::Bytes b) { return SharedBytes::from(std::make_shared<const kestrane::base::Bytes>(std::move(b))); }

}  // namespace

// Relies on the map's order: a peer's blocks come with rising counters, so external_vv climbs
// block by block.
void ChangeStore::flush_to_kv(const VersionVector& vv, const Frontiers& frontiers) {
  auto& s = *shared_;
  for (auto& [id, block] : s.inner_kv) {
    if (block->flushed) continue;
    Counter written = s.external_vv.get(id.peer);
    // counter_end is exclusive, so a written count equal to it says the block's last op is already
    // stored, which contradicts its unflushed flag.
    if (written >= block->counter_end) fault("an unflushed block below what was written");
    auto k = id.to_bytes();
    // A block that has grown is written again under the same key. With counters 0 to 9 stored and
    // the block now ending at 15, written is 10, above the start 0, so the key must already exist.
    if (written > block->counter_start && !s.external_kv->contains_key(k))
      fault("a block written before is missing from the store");
    s.external_vv.set(id.peer, block->counter_end);
    ChangeBlockBytes bytes = block_to_bytes(block, s.arena);
    s.external_kv->set(k, bytes.bytes);
    make_unique_block(block).flushed = true;
  }
  // A store with a start version skips this check: export_from flushes slices, so external_vv
  // lacks peers that have nothing after the start, while vv still lists them.
  if (s.start_vv.empty() && !(s.external_vv == vv)) fault("flushed history differs from the op log's version");
  // The version and frontiers are written only when they moved: a store
  // left untouched exports its table as it is, without rebuilding it.
  auto set_changed = [&](std::string_view k, kestrane::base::Bytes value) {
    if (auto held = s.external_kv->get(key(k)); held && std::ranges::equal(held->view(), value)) return;
    s.external_kv->set(key(k), own(std::move(value)));
  };
  set_changed(kVvKey, vv.encode());
  set_changed(kFrKey, frontiers.encode());
}

kestrane::base::Bytes ChangeStore::encode_all(const VersionVector& vv, const Frontiers& frontiers) {
  flush_to_kv(vv, frontiers);
  return shared_->external_kv->export_all();
}

// Decodes into a fresh store and touches nothing here, so bad bytes fail before a caller has
// swapped anything in.
std::expected<std::unique_ptr<KvStore>, VornError> ChangeStore::import_external(SharedBytes bytes) {
  std::unique_ptr<KvStore> imported = new_external_kv();
  if (auto r = imported->import_all(std::move(bytes)); !r) return std::unexpected(VornError::DecodeError{r.error()});
  return imported;
}

// Gives the start version first and the latest second. An absent or empty start entry leaves the
// start version empty, which import_all reads as a history from the beginning.
std::expected<std::pair<VersionVector, VersionVector>, VornError> ChangeStore::stored_versions(const KvStore& store) {
  auto corrupt = [] { return std::unexpected(VornError(VornError::DecodeDataCorruptionError{})); };
  auto vv_bytes = store.get(key(kVvKey));
  auto vv = VersionVector::decode(vv_bytes ? vv_bytes->view() : kestrane::base::ByteView{});
  if (!vv) return corrupt();
  VersionVector start_vv;
  if (auto sv = store.get(key(kSvKey)); sv && !sv->empty()) {
    auto d = VersionVector::decode(sv->view());
    if (!d) return corrupt();
    start_vv = std::move(*d);
  }
  return std::make_pair(std::move(start_vv), std::move(*vv));
}

void ChangeStore::read_blocks_from(std::unique_ptr<KvStore> store) {
  // Flushing an empty history leaves two entries, the version and the frontiers, so three or more
  // mean that the store holds something else as well.
  if (shared_->external_kv->len() >= 3 || !shared_->inner_kv.empty()) fault("reading blocks into a store in use");
  shared_->external_kv = std::move(store);
}

std::expected<ImportAllInfo, VornError> ChangeStore::import_all(SharedBytes bytes) {
  auto imported = import_external(std::move(bytes));
  if (!imported) return std::unexpected(imported.error());
  return import_all(std::move(*imported));
}

std::expected<ImportAllInfo, VornError> ChangeStore::import_all(std::unique_ptr<KvStore> imported) {
  auto& s = *shared_;
  auto corrupt = [] { return std::unexpected(VornError(VornError::DecodeDataCorruptionError{})); };
  if (s.external_kv->len() >= 3) fault("importing a whole store into a store in use");
  // What an empty history wrote (its version and frontiers, the table an
  // export made of them) is replaced, not stacked under the imported table:
  // a second table would make every later export merge and recompress the
  // whole history.
  s.external_kv = std::move(imported);
  s.root_cache = RootCache{};
  auto versions = stored_versions(*s.external_kv);
  if (!versions) return std::unexpected(versions.error());
  auto& [start_vv, vv] = *versions;
  auto read = [&](std::string_view k) { return s.external_kv->get(key(k)); };
  // The imported blocks count as written from here on; the next flush measures new blocks against
  // this version.
  s.external_vv = vv;
  auto fr_bytes = read(kFrKey);
  auto fr = Frontiers::decode(fr_bytes ? fr_bytes->view() : kestrane::base::ByteView{});
  if (!fr) return corrupt();
  Frontiers start_fr;
  if (auto sf = read(kSfKey); sf && !sf->empty()) {
    auto d = Frontiers::decode(sf->view());
    if (!d) return corrupt();
    start_fr = std::move(*d);
  }
  // A store that cannot produce the change a frontier names is refused as corrupt.
  for (ID id : fr->ids())
    if (!get_parsed_block(id)) return corrupt();
  ImportAllInfo info{*fr, std::nullopt, vv};
  if (start_vv.empty()) return info;
  s.start_frontiers = start_fr;
  // The shared state takes its start version before start_vv is moved into the result below.
  s.start_vv = PersistentVersionVector::from_vv(start_vv);
  info.start_version = std::make_pair(std::move(start_vv), std::move(start_fr));
  return info;
}

std::expected<kestrane::base::Bytes, VornError> ChangeStore::export_from(const VersionVector& start_vv,
                                                                         const Frontiers& start_frontiers,
                                                                         const VersionVector& latest_vv,
                                                                         const Frontiers& latest_frontiers) {
  ChangeStore tmp(shared_->arena, shared_->merge_interval);
  for (const IdSpan& span : latest_vv.sub_iter(start_vv)) {
    auto refs = iter_changes_in_span(span);
    if (!refs) return std::unexpected(refs.error());
    Counter a = start_vv.get(span.peer), b = latest_vv.get(span.peer);
    for (const ChangeRef& r : *refs) {
      const Change& c = r.change();
      auto len = static_cast<std::int64_t>(c.atom_len());
      // Offsets are clamped to the change. For a change at counter 10 with 5 ops, a start of 12
      // and a latest of 20 give from 2 and to 5, keeping counters 12 to 14. A start of 15 gives 5
      // and 5, and the change is left out.
      std::int64_t from = std::min<std::int64_t>(len, std::max<std::int64_t>(0, a - c.id.counter));
      std::int64_t to = std::min<std::int64_t>(len, std::max<std::int64_t>(0, b - c.id.counter));
      if (from < to)
        tmp.insert_change(c.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to)), false, false);
    }
  }
  tmp.shared_->external_kv->set(key(kSvKey), own(start_vv.encode()));
  tmp.shared_->external_kv->set(key(kSfKey), own(start_frontiers.encode()));
  tmp.shared_->start_frontiers = start_frontiers;
  // Has to be set before the flush, which otherwise demands that external_vv equal the latest
  // version.
  tmp.shared_->start_vv = PersistentVersionVector::from_vv(start_vv);
  tmp.flush_to_kv(latest_vv, latest_frontiers);
  return tmp.shared_->external_kv->export_all();
}

// Appends the blocks in key order, a length before each so that a reader can split them. The walk
// covers inner_kv alone: a block present just in the external store is not written.
void ChangeStore::write_store_blocks(kestrane::base::Bytes& out) {
  for (auto& [id, block] : shared_->inner_kv) {
    ChangeBlockBytes b = block_to_bytes(block, shared_->arena);
    kestrane::base::write_uvarint(out, b.bytes.size());
    auto v = b.bytes.view();
    out.insert(out.end(), v.begin(), v.end());
  }
}

}  // namespace vorn
