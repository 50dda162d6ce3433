#include "engine/doc/snapshot_export.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/common/debug.h"
#include "engine/common/fault.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/shallow_start.h"

namespace vorn {

using kestrane::base::Bytes;
using kestrane::base::ByteView;

namespace {

using KeySet = std::set<Bytes>;

ByteView snapshot_key(std::string_view k) { return kestrane::base::as_bytes(k); }

EncodeError unreachable(const char* name, const Frontiers& f) {
  return EncodeError::FrontiersNotFound{fmt::format("{}: unreachable frontiers {}", name, debug_string(f))};
}

// A move of the state, or the alive walk, failed: the version is not one
// the export can reach.
EncodeError not_reachable(const VornError& e) { return EncodeError::FrontiersNotFound{e.display()}; }

struct StartVersion {
  Frontiers start;
  VersionVector start_vv;
};

// The start of a trimmed export that ends at `end_vv`: the common ancestor
// of the frontiers, moved back to the common ancestor of itself and what
// the ops that do not follow it depend on, until every op after it up to
// the end follows it (shallow_start.h). Its own ops belong to the exported
// history. An empty start means the whole history; a shallow document that
// cannot go back further keeps its own root.
std::expected<StartVersion, EncodeError> export_start(OpLog& log, const Frontiers& f, const VersionVector& end_vv,
                                                      const char* name) {
  VornDag& dag = log.dag();
  Frontiers start = dag.common_ancestor_frontiers(f);
  std::vector<Frontiers> tried;
  bool settled = false;
  for (;;) {
    auto vv = dag.frontiers_to_vv(start);
    if (!vv) return std::unexpected(unreachable(name, start));
    VersionVector start_vv = *vv;
    for (ID id : start.ids()) start_vv.set(id.peer, id.counter);
    if (start.empty() || settled) return StartVersion{std::move(start), std::move(start_vv)};
    StrayDeps stray;
    auto sound = ops_follow_start(log.change_store(), start, start_vv, end_vv, stray);
    if (!sound) return std::unexpected(EncodeError::from_vorn_error(sound.error()));
    if (*sound) return StartVersion{std::move(start), std::move(start_vv)};
    tried.push_back(start);
    Frontiers pulled = start;
    bool before_root = false;
    for (auto [peer, counter] : stray.ids) {
      const ID id{peer, counter};
      if (dag.is_before_shallow_root(Frontiers(id))) before_root = true;
      if (auto own = pulled.get(peer); !own || *own > counter) {
        if (own) pulled.remove(ID{peer, *own});
        pulled.push(id);
      }
    }
    Frontiers next;
    if (!stray.rootless && !before_root) next = dag.common_ancestor_frontiers(pulled);
    if (next.empty() || std::find(tried.begin(), tried.end(), next) != tried.end()) {
      // No start in this history fits: the whole of it, or a shallow
      // document's own root (its history holds nothing before).
      next.clear();
      if (!dag.shallow_root_vv().empty()) {
        next = dag.shallow_root_frontiers();
        settled = true;
      }
    }
    start = std::move(next);
  }
}

std::int64_t ops_after(const VersionVector& start_vv, const VersionVector& latest) {
  std::int64_t n = 0;
  for (const auto& [peer, end] : latest.map()) {
    std::int64_t from = std::max<Counter>(start_vv.get(peer), 0);
    if (end > from) n += end - from;
  }
  return n;
}

// The keys of the containers alive at the state's version.
std::expected<KeySet, EncodeError> alive_keys(DocumentState& st, EngineArena& arena) {
  auto alive = st.ensure_alive_containers();
  if (!alive) return std::unexpected(not_reachable(alive.error()));
  KeySet keys;
  for (ContainerIdx idx : **alive) {
    if (idx.kind().is_unknown()) return std::unexpected(EncodeError::UnknownContainer{});
    auto id = arena.idx_to_id(idx);
    if (!id) fault("an alive container the arena does not know");
    keys.insert(id->to_bytes());
  }
  return keys;
}

// Every container the fully loaded store holds, but those the ops named by
// the start created (they are in the exported history).
std::expected<void, EncodeError> add_loaded_keys(DocumentState& st, EngineArena& arena, const Frontiers& start,
                                                 KeySet& keys) {
  if (auto alive = st.ensure_alive_containers(); !alive) return std::unexpected(not_reachable(alive.error()));
  InnerStore& inner = st.store().inner();
  inner.encode();
  if (auto all = inner.load_all(); !all) return std::unexpected(not_reachable(all.error()));
  inner.encode();
  for (ContainerIdx idx : inner.occupied_slots()) {
    auto id = arena.idx_to_id(idx);
    if (!id) fault("a stored container the arena does not know");
    if (id->is_normal() && start.contains(id->id())) continue;
    keys.insert(id->to_bytes());
  }
  return {};
}

// The current state's stored containers: those the reference holds alike
// left out, then those outside the keys.
Bytes state_image(DocumentState& st, const SharedKvStore* reference, const KeySet& keys) {
  InnerStore& inner = st.store().inner();
  inner.encode();
  SharedKvStore image = inner.kv().clone_store();
  if (reference) SharedKvStore::remove_same(image, *reference);
  image.retain_keys(keys);
  return image.export_all();
}

Bytes root_image(SharedKvStore& root, const KeySet& keys, const Frontiers& start) {
  root.retain_keys(keys);
  Bytes fr = start.encode();
  root.set(snapshot_key(kFrontiersKey), SharedBytes::copy_of(fr));
  return root.export_all();
}

struct SavedVersion {
  Frontiers frontiers;
  bool detached = false;
};

// Back to the saved version; a failure there wins over the export's result.
template <class T>
std::expected<T, EncodeError> with_version_restored(VornDoc& doc, const SavedVersion& saved,
                                                    std::expected<T, EncodeError> result) {
  auto back = doc.restore_checkout(saved.frontiers, saved.detached);
  if (!back) return std::unexpected(not_reachable(back.error()));
  return result;
}

// The state moved to `start`: the containers alive there and a copy of
// their stored forms.
std::expected<std::pair<KeySet, SharedKvStore>, EncodeError> image_at_start(VornDoc& doc, const Frontiers& start) {
  if (auto r = doc.checkout_without_emitting(start); !r) return std::unexpected(not_reachable(r.error()));
  auto st = doc.state().lock();
  auto keys = alive_keys(*st, doc.arena());
  if (!keys) return std::unexpected(keys.error());
  st->store().inner().encode();
  return std::pair{std::move(*keys), st->store().inner().kv().clone_store()};
}

}  // namespace

std::expected<void, EncodeError> check_frontiers_exportable(VornDoc& doc, const Frontiers& f) {
  auto log = doc.oplog().lock();
  bool found = true;
  f.for_each([&](ID id) {
    if (id.counter < 0 || !log->vv().includes_id(id)) found = false;
  });
  if (found && !log->dag().shallow_root_vv().empty()) {
    const VersionVector since = VersionVector::from_persistent(log->dag().shallow_root_vv());
    if (f.empty()) found = false;
    f.for_each([&](ID id) {
      auto it = since.map().find(id.peer);
      if (it != since.map().end() && id.counter < it->second) found = false;
    });
  }
  if (!found) return std::unexpected(EncodeError::FrontiersNotFound{debug_string(f)});
  return {};
}

std::expected<ShallowSnapshot, EncodeError> build_shallow_snapshot(VornDoc& doc, const Frontiers& f) {
  constexpr const char* kName = "export_shallow_snapshot";
  ShallowSnapshot out;
  SavedVersion saved;
  Frontiers latest;
  std::int64_t after_start = 0;
  {
    auto log = doc.oplog().lock();
    const VersionVector latest_vv = log->vv();
    auto start = export_start(*log, f, latest_vv, kName);
    if (!start) return std::unexpected(start.error());
    // No start fits but the empty version: the caller writes the whole
    // document instead.
    if (start->start.empty()) return out;
    latest = log->frontiers();
    saved.frontiers = doc.state().lock()->frontiers();
    saved.detached = doc.is_detached();
    auto oplog = log->change_store().export_from(start->start_vv, start->start, latest_vv, latest);
    if (!oplog) return std::unexpected(EncodeError::from_vorn_error(oplog.error()));
    out.parts.oplog = std::move(*oplog);
    out.start = start->start;
    after_start = ops_after(start->start_vv, latest_vv);
    // A shallow document asked for its own root, at its latest version:
    // the root's state is the one it was loaded with.
    if (out.start == log->dag().shallow_root_frontiers() && saved.frontiers == latest) {
      auto st = doc.state().lock();
      SharedShallowRoot root = st->shallow_root();
      std::optional<SharedBytes> stored;
      SharedKvStore root_kv;
      if (root) {
        auto g = root->lock();
        stored = g->stored_bytes;
        if (stored && after_start > kShallowLatestStateOps) root_kv = g->store.inner().kv().clone_store();
      }
      if (stored) {
        auto v = stored->view();
        out.parts.shallow_root.assign(v.begin(), v.end());
        if (after_start <= kShallowLatestStateOps) return out;
        KeySet keys;
        for (const KvEntry& e : root_kv.entries()) {
          auto id = ContainerID::try_from_bytes(e.first);
          if (!id) continue;
          if (id->container_type().is_unknown()) return std::unexpected(EncodeError::UnknownContainer{});
          keys.insert(e.first);
        }
        if (auto ok = add_loaded_keys(*st, doc.arena(), out.start, keys); !ok) return std::unexpected(ok.error());
        out.parts.state = state_image(*st, &root_kv, keys);
        return out;
      }
    }
  }
  auto body = [&]() -> std::expected<ShallowSnapshot, EncodeError> {
    auto at_start = image_at_start(doc, out.start);
    if (!at_start) return std::unexpected(at_start.error());
    auto& [keys, root_kv] = *at_start;
    if (auto r = doc.checkout_without_emitting(latest); !r) return std::unexpected(not_reachable(r.error()));
    if (after_start > kShallowLatestStateOps) {
      auto st = doc.state().lock();
      if (auto ok = add_loaded_keys(*st, doc.arena(), out.start, keys); !ok) return std::unexpected(ok.error());
      out.parts.state = state_image(*st, &root_kv, keys);
    }
    out.parts.shallow_root = root_image(root_kv, keys, out.start);
    return std::move(out);
  };
  return with_version_restored(doc, saved, body());
}

std::expected<void, EncodeError> write_state_only_snapshot(VornDoc& doc, const Frontiers& f, Bytes& out) {
  constexpr const char* kName = "export_state_only_snapshot";
  SnapshotParts parts;
  SavedVersion saved;
  Frontiers start;
  bool whole = false;
  {
    auto log = doc.oplog().lock();
    auto end_vv = log->dag().frontiers_to_vv(f);
    if (!end_vv) return std::unexpected(unreachable(kName, f));
    auto s = export_start(*log, f, *end_vv, kName);
    if (!s) return std::unexpected(s.error());
    // Only the empty version comes before every op up to `f`: the history
    // up to `f` goes whole, with the state there.
    whole = s->start.empty();
    if (!whole) {
      auto oplog = log->change_store().export_from(s->start_vv, s->start, *end_vv, f);
      if (!oplog) return std::unexpected(EncodeError::from_vorn_error(oplog.error()));
      parts.oplog = std::move(*oplog);
    }
    start = s->start;
    saved.frontiers = doc.state().lock()->frontiers();
    saved.detached = doc.is_detached();
  }
  if (whole) return write_snapshot_at(doc, f, out);
  auto body = [&]() -> std::expected<SnapshotParts, EncodeError> {
    auto at_start = image_at_start(doc, start);
    if (!at_start) return std::unexpected(at_start.error());
    auto& [keys, root_kv] = *at_start;
    if (auto r = doc.checkout_without_emitting(f); !r) return std::unexpected(not_reachable(r.error()));
    {
      auto st = doc.state().lock();
      if (auto ok = add_loaded_keys(*st, doc.arena(), start, keys); !ok) return std::unexpected(ok.error());
      parts.state = state_image(*st, &root_kv, keys);
    }
    parts.shallow_root = root_image(root_kv, keys, start);
    return std::move(parts);
  };
  auto r = with_version_restored(doc, saved, body());
  if (!r) return std::unexpected(r.error());
  write_fast_snapshot_body(*r, out);
  return {};
}

std::expected<void, EncodeError> write_snapshot_at(VornDoc& doc, const Frontiers& asked, Bytes& out) {
  SavedVersion saved{doc.state_frontiers(), doc.is_detached()};
  if (auto r = doc.checkout_without_emitting(asked, true); !r) return std::unexpected(not_reachable(r.error()));
  auto body = [&]() -> std::expected<SnapshotParts, EncodeError> {
    auto log = doc.oplog().lock();
    auto st = doc.state().lock();
    // The version written is the heads the state moved to: a loaded
    // document must not name an ancestor of its heads among them.
    const Frontiers f = st->frontiers();
    if (st->shallow_root())
      return std::unexpected(not_reachable(VornError::NotImplemented{"fork_at on shallow docs"}));
    if (st->is_in_txn())
      return std::unexpected(EncodeError::InternalError{
          message_with_location("encode_snapshot_at: state is unexpectedly still in a transaction")});
    auto vv = log->dag().frontiers_to_vv(f);
    if (!vv)
      return std::unexpected(EncodeError::FrontiersNotFound{
          fmt::format("frontiers: {} when export in SnapshotAt mode", debug_string(f))});
    ChangeStore cut(log->arena(), log->change_store().merge_interval_cell());
    for (const auto& [peer, end] : vv->map()) {
      const Counter s = 0;
      if (s >= end) continue;
      auto refs = log->change_store().iter_changes_in_span(IdSpan{peer, CounterRange{s, end}});
      if (!refs) return std::unexpected(EncodeError::from_vorn_error(refs.error()));
      for (const ChangeRef& r : *refs) {
        const Change& c = r.change();
        auto len = static_cast<std::int64_t>(c.atom_len());
        std::int64_t from = std::clamp<std::int64_t>(s - c.id.counter, 0, len);
        std::int64_t to = std::clamp<std::int64_t>(end - c.id.counter, 0, len);
        if (from < to)
          cut.insert_change(c.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to)), false, false);
      }
    }
    SnapshotParts parts;
    parts.oplog = cut.encode_all(*vv, f);
    if (!log->dag().shallow_root_vv().empty())
      return std::unexpected(EncodeError::InternalError{
          message_with_location("encode_snapshot_at: shallow oplog is missing shallow root frontiers")});
    auto keys = alive_keys(*st, doc.arena());
    if (!keys) return std::unexpected(keys.error());
    parts.state = state_image(*st, nullptr, *keys);
    return parts;
  };
  auto parts = body();
  // Here the export's own error wins over a failed move back.
  auto back = doc.restore_checkout(saved.frontiers, saved.detached);
  if (!parts) return std::unexpected(parts.error());
  if (!back) return std::unexpected(not_reachable(back.error()));
  write_fast_snapshot_body(*parts, out);
  return {};
}

// The document's entry points: the version checked, then the body written
// with the transaction settled (run_export).
std::expected<Bytes, EncodeError> VornDoc::export_state_only(const std::optional<Frontiers>& at) {
  return run_export([&]() -> std::expected<Bytes, EncodeError> {
    Frontiers f = at ? *at : oplog_frontiers();
    if (auto ok = check_frontiers_exportable(*this, f); !ok) return std::unexpected(ok.error());
    return write_blob_with_header<EncodeError>(EncodeMode::FastSnapshot, kBlobHeaderLen,
                                               [&](Bytes& b) { return write_state_only_snapshot(*this, f, b); });
  });
}

std::expected<Bytes, EncodeError> VornDoc::export_shallow_snapshot(const Frontiers& from) {
  return run_export([&]() -> std::expected<Bytes, EncodeError> {
    if (auto ok = check_frontiers_exportable(*this, from); !ok) return std::unexpected(ok.error());
    auto s = build_shallow_snapshot(*this, from);
    if (!s) return std::unexpected(s.error());
    // When only the empty version comes before every later op (heads of
    // peers that began apart, or such a peer's ops after the root), the
    // root is the empty version; an empty start in the op-log part reads as
    // a whole history, so the snapshot is the whole document.
    if (s->start.empty()) return encode_snapshot_blob();
    return write_blob_with_header<EncodeError>(EncodeMode::FastSnapshot, kBlobHeaderLen,
                                               [&](Bytes& b) -> std::expected<void, EncodeError> {
                                                 write_fast_snapshot_body(s->parts, b);
                                                 return {};
                                               });
  });
}

std::expected<Bytes, EncodeError> VornDoc::export_snapshot_at(const Frontiers& at) {
  return run_export([&]() -> std::expected<Bytes, EncodeError> {
    if (auto ok = check_frontiers_exportable(*this, at); !ok) return std::unexpected(ok.error());
    return write_blob_with_header<EncodeError>(EncodeMode::FastSnapshot, kBlobHeaderLen,
                                               [&](Bytes& b) { return write_snapshot_at(*this, at, b); });
  });
}

}  // namespace vorn
