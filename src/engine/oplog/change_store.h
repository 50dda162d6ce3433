#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "engine/arena/engine_arena.h"
#include "engine/arena/root_name_set.h"
#include "engine/change/change.h"
#include "engine/kv_store/mem_store.h"
#include "engine/op/list_op.h"
#include "engine/oplog/change_block.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

namespace vorn {

// A parsed block and the index of one change in it.
struct ChangeRef {
  ChangeBlockPtr block;
  std::size_t index = 0;
  const Change& change() const { return block->change(index); }
};

// The first four numbers of an encoded block, read without decoding it.
struct BlockRangeHeader {
  Counter counter_start = 0;
  std::uint64_t counter_len = 0;
  Lamport lamport_start = 0;
  std::uint64_t lamport_len = 0;
};
std::expected<BlockRangeHeader, VornError> read_block_range_header(kestrane::base::ByteView bytes);

struct ImportAllInfo {
  Frontiers frontiers;
  std::optional<std::pair<VersionVector, Frontiers>> start_version;
  VersionVector vv;
};

// A text insert before it grew in place: its length, its end and the
// owner of its bytes it gave up (none when it kept its own).
struct KeptTextGrowth {
  std::uint32_t unicode_len = 0;
  std::uint32_t slice_end = 0;
  std::shared_ptr<const ByteStorage> replaced_owner;
};

// What a block's last change held before an append grew it.
struct KeptLastOps {
  // Made as an append first grows the change, without zeroing the room
  // of the op it may not keep.
  explicit KeptLastOps(std::size_t op_count) : count(op_count) {}
  std::size_t count = 0;
  // Its last op; of a text insert, whose content alone an append grows,
  // only that content, which is cheaper to keep.
  std::optional<Op> last;
  std::optional<ListInsertText> last_text;
  // Of a text insert grown in place, what it gave up: no copy of the text.
  std::optional<KeptTextGrowth> grown_text;
};

// A parsed block an import only appended to, as it was before: cut back to
// it on rollback instead of keeping a copy of every change it holds.
struct BlockAppendMark {
  // The block as it stands; made once per block an import appends to, with
  // no zeroing of the room its last change's copy takes.
  explicit BlockAppendMark(const ChangeBlock& b);
  std::size_t len_changes = 0;
  // The last change's op count and last op before an append first grew
  // it (an append changes only its ops); none: unchanged.
  std::optional<KeptLastOps> last_ops;
  Counter counter_end = 0;
  Lamport lamport_end = 0;
  std::size_t estimated_size = 0;
  bool flushed = false;
  std::optional<ChangeBlockBytes> bytes;
};

// The blocks an import found in place before it changed them, to put back
// on rollback; null: no block under that key before.
struct ChangeStoreRollbackLog {
  // The version the import began at: the DAG's record holds it, and is set
  // and ended with this one.
  const VersionVector* start_vv = nullptr;
  std::map<ID, ChangeBlockPtr> saved_blocks;
  // One per peer's last block at most: a short list, whose room the next
  // import's record keeps.
  std::vector<std::pair<ID, BlockAppendMark>> appended;
};

inline constexpr std::string_view kVvKey = "vv";
inline constexpr std::string_view kFrKey = "fr";
inline constexpr std::string_view kSvKey = "sv";
inline constexpr std::string_view kSfKey = "sf";

// Every change of a document's history, as blocks: parsed or freshly built
// in memory, encoded in a key-value store under their first id. Copies of
// the handle share the store. Reached only under the op log's lock.
class ChangeStore {
 public:
  ChangeStore(EngineArena arena, std::shared_ptr<std::atomic<std::int64_t>> merge_interval);

  const EngineArena& arena() const;
  std::shared_ptr<std::atomic<std::int64_t>> merge_interval_cell() const;

  std::optional<ChangeRef> get_parsed_block(ID id);
  // The change holding the id, as get_parsed_block finds it, without a hold
  // on its block: good until the store next changes.
  const Change* get_parsed_change(ID id);
  void load_last_block_up_to(ID id);
  void load_blocks_in_range(const std::optional<ID>& start_incl, const std::optional<ID>& end_excl);
  // Whole changes overlapping the span, in id order. A block that fails to
  // parse is an error.
  std::expected<std::vector<ChangeRef>, VornError> iter_changes_in_span(const IdSpan& span);
  void visit_all_changes(const std::function<void(const Change&)>& f);
  std::optional<std::vector<DagNodePtr>> get_dag_nodes_containing(ID id);
  std::optional<std::vector<DagNodePtr>> get_last_dag_nodes_of_peer(PeerID peer);
  // The peer's last change whose lamport is at or below the target (it need
  // not hold the target); memory first, then the stored blocks' headers.
  std::optional<ChangeRef> get_change_by_lamport_lte(PeerID peer, Lamport target);
  // Whether any of the names is a root container the stored history uses.
  bool has_any_root_name(const std::unordered_set<InternalString>& names);

  // Returns the timestamp of the stored change that now holds the change's
  // last atom; none when the change was split.
  std::optional<std::int64_t> insert_change(Change&& change, bool split_when_too_big, bool is_local);
  // The same for a change whose atom length the caller has at hand.
  std::optional<std::int64_t> insert_change(Change&& change, bool split_when_too_big, bool is_local, std::size_t len);
  // A local change of one op that depends only on its peer's previous op,
  // folded into the peer's last stored change without building a change;
  // the same result insert_change gives it. None, the op untouched, when
  // the change needs insert_change.
  std::optional<std::int64_t> append_local_op(Op& op, ID id, Lamport lamport, std::int64_t timestamp,
                                              const std::shared_ptr<const std::string>& commit_msg);

  void flush_to_kv(const VersionVector& vv, const Frontiers& frontiers);
  kestrane::base::Bytes encode_all(const VersionVector& vv, const Frontiers& frontiers);
  std::expected<ImportAllInfo, VornError> import_all(SharedBytes bytes);
  // The same with the bytes already imported (`import_external`), so that
  // what reads a history before it lands and the op log it lands in read
  // its tables once.
  std::expected<ImportAllInfo, VornError> import_all(std::unique_ptr<KvStore> imported);
  // A whole store's bytes as a store, every table checked; nothing decoded.
  static std::expected<std::unique_ptr<KvStore>, VornError> import_external(SharedBytes bytes);
  // The version a store's bytes reach and the one they start at (empty for
  // a whole history), read from the store alone: no change is decoded.
  static std::expected<std::pair<VersionVector, VersionVector>, VornError> stored_versions(const KvStore& store);
  // Reads blocks from the store (`load_blocks_in_range`, `blocks`) without
  // setting an op log up over it.
  void read_blocks_from(std::unique_ptr<KvStore> store);
  std::expected<kestrane::base::Bytes, VornError> export_from(const VersionVector& start_vv,
                                                              const Frontiers& start_frontiers,
                                                              const VersionVector& latest_vv,
                                                              const Frontiers& latest_frontiers);
  // [LEB128 length][block] per block, in key order.
  void write_store_blocks(kestrane::base::Bytes& out);

  // Import rollback: blocks changed in place are saved while a log is set.
  // The log is the caller's and must outlive the setting; null ends it.
  // Inline (change_store_shared.h): every import sets and ends it.
  inline void set_rollback_log(ChangeStoreRollbackLog* log);
  // Drops blocks above the log's version (up to `current`) and puts the
  // saved ones back.
  void rollback(const ChangeStoreRollbackLog& log, const VersionVector& current);

  const std::map<ID, ChangeBlockPtr>& blocks() const;
  const PersistentVersionVector& start_vv() const;
  const Frontiers& start_frontiers() const;
  KvStore& external_kv();

 private:
  struct Shared;
  using BlockMap = std::map<ID, ChangeBlockPtr>;
  void note_before_change(ID key, const ChangeBlockPtr& previous);
  // Before an append to a block the import found in place: the block's
  // mark, whose last change is kept only once an append grows it (see
  // keep_last_before_growing); null when the import needs none.
  BlockAppendMark* note_before_append(ID key, const ChangeBlockPtr& block);
  std::optional<ChangeBlockPtr> decode_external(ID key, const SharedBytes& value);
  void insert_split(Change change);
  void insert_piece(Change piece);
  void update_root_cache(const Change& change);
  void update_root_cache_for(const Op& op);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn
